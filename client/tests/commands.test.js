import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { failureText } from '../src/errors.js';

import {
  BaseDir,
  DatabaseHandle,
  databaseUrl,
  invoke,
  readFileText,
  resolveAppLocalDataDir,
  writeFileText,
} from '../src/api/commands.js';

let answer;
let bridge;

beforeEach(() => {
  answer = () => null;
  bridge = { invoke: vi.fn((cmd, payload, options) => Promise.resolve(answer(cmd, payload, options))) };
  window.shellBridge = bridge;
});

afterEach(() => {
  delete window.shellBridge;
});

describe('invoke', () => {
  it('hands the payload to the bridge as it is: bytes stay bytes, no payload is an empty object', async () => {
    const payload = new Uint8Array([1, 2]);
    const options = { headers: { a: 'b' } };
    answer = () => 'ok';
    await expect(invoke('plugin:x|y', payload, options)).resolves.toBe('ok');
    expect(bridge.invoke.mock.calls[0][1]).toBe(payload);
    expect(bridge.invoke.mock.calls[0][2]).toBe(options);
    await invoke('plugin:x|y');
    expect(bridge.invoke).toHaveBeenLastCalledWith('plugin:x|y', {}, undefined);
  });

  it('rejects with the refusal as a plain text, which pages show as their fixed text', async () => {
    bridge.invoke.mockReturnValueOnce(Promise.reject('Command plugin:x|y not allowed by ACL'));
    const refusal = await invoke('plugin:x|y').catch((failure) => failure);
    expect(refusal).toBe('Command plugin:x|y not allowed by ACL');
    expect(failureText(refusal, 'Ошибка загрузки таймеров')).toBe('Ошибка загрузки таймеров');
    expect(failureText(new Error('Таймер не найден'), 'Ошибка загрузки таймеров')).toBe('Таймер не найден');
  });
});

describe('BaseDir', () => {
  // The shell's own table of codes (C++): the client must send the same
  // number for each name, or the shell resolves another directory.
  function nativeCodes() {
    const shell = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'shell');
    const header = readdirSync(shell, { recursive: true })
      .filter((file) => file.endsWith('.hpp'))
      .map((file) => readFileSync(join(shell, file), 'utf8'))
      .find((text) => /enum class BaseDir\b/.test(text));
    const body = header.match(/enum class BaseDir[^{]*\{([^}]*)\}/)[1];
    const codes = {};
    let next = 0;
    for (const item of body.split(',').map((entry) => entry.trim()).filter(Boolean)) {
      const [name, value] = item.split('=').map((part) => part.trim());
      next = value === undefined ? next + 1 : Number(value);
      codes[name] = next;
    }
    return codes;
  }

  it('gives every directory the code the shell resolves it by, both ways', () => {
    const codes = nativeCodes();
    expect(codes.AppConfig).toBe(13);
    expect(codes.AppLocalData).toBe(15);
    for (const [name, code] of Object.entries(codes)) {
      expect([name, BaseDir[name], BaseDir[code]]).toEqual([name, code, name]);
    }
    expect(Object.keys(BaseDir)).toHaveLength(2 * Object.keys(codes).length);
  });
});

describe('DatabaseHandle', () => {
  it('load yields a handle named by the answer', async () => {
    answer = () => 'sqlite:/data/timer.db';
    const db = await DatabaseHandle.load('sqlite:/data/timer.db');
    expect(db.path).toBe('sqlite:/data/timer.db');
    expect(bridge.invoke).toHaveBeenCalledWith('plugin:sql|load', { db: 'sqlite:/data/timer.db' }, undefined);
  });

  it('load makes no handle when refused', async () => {
    bridge.invoke.mockReturnValueOnce(Promise.reject('invalid connection url: timer.db'));
    await expect(DatabaseHandle.load('timer.db')).rejects.toBe('invalid connection url: timer.db');
  });

  it('get makes no call', () => {
    expect(DatabaseHandle.get('sqlite:/a').path).toBe('sqlite:/a');
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it('execute sends values (an empty array when absent) and turns the pair around', async () => {
    answer = () => [3, 17];
    const db = DatabaseHandle.get('sqlite:/a');
    await expect(db.execute('DELETE FROM t')).resolves.toEqual({ lastInsertId: 17, rowsAffected: 3 });
    await db.execute('DELETE FROM t', null);
    await db.execute('DELETE FROM t WHERE id = ?', [5]);
    expect(bridge.invoke.mock.calls.map((call) => call[1])).toEqual([
      { db: 'sqlite:/a', query: 'DELETE FROM t', values: [] },
      { db: 'sqlite:/a', query: 'DELETE FROM t', values: [] },
      { db: 'sqlite:/a', query: 'DELETE FROM t WHERE id = ?', values: [5] },
    ]);
    expect(bridge.invoke.mock.calls.every((call) => call[0] === 'plugin:sql|execute')).toBe(true);
  });

  it('select yields the rows unchanged', async () => {
    const rows = [{ id: 2, title: 'b' }];
    answer = () => rows;
    const db = DatabaseHandle.get('sqlite:/a');
    await expect(db.select('SELECT 1')).resolves.toBe(rows);
    expect(bridge.invoke).toHaveBeenCalledWith(
      'plugin:sql|select', { db: 'sqlite:/a', query: 'SELECT 1', values: [] }, undefined);
  });

  it('close sends its own argument, not the handle path', async () => {
    answer = () => true;
    const db = DatabaseHandle.get('sqlite:/a');
    await expect(db.close('sqlite:/b')).resolves.toBe(true);
    await db.close();
    expect(bridge.invoke.mock.calls[0][1]).toEqual({ db: 'sqlite:/b' });
    const second = bridge.invoke.mock.calls[1][1];
    expect('db' in second ? second.db : undefined).toBeUndefined();
    // JSON form: the member is left out, which closes every database.
    expect(JSON.stringify(second)).toBe('{}');
  });
});

describe('directories', () => {
  it('resolves the local-data directory and builds the database URL', async () => {
    answer = () => '/home/u/.local/share/org.tikora.app';
    await expect(resolveAppLocalDataDir()).resolves.toBe('/home/u/.local/share/org.tikora.app');
    await expect(databaseUrl()).resolves.toBe('sqlite:/home/u/.local/share/org.tikora.app/timer.db');
    expect(bridge.invoke).toHaveBeenCalledWith('plugin:path|resolve_directory', { directory: 15 }, undefined);
  });
});

describe('readFileText', () => {
  const bytes = (...values) => new Uint8Array(values).buffer;

  it.each([
    ['ArrayBuffer', bytes(0x61, 0xd0, 0xb1), 'aб'],
    ['array of byte values', [0x61, 0xd0, 0xb1], 'aб'],
    ['byte-order mark dropped', bytes(0xef, 0xbb, 0xbf, 0x78), 'x'],
    ['only a byte-order mark', bytes(0xef, 0xbb, 0xbf), ''],
    ['invalid bytes', bytes(0x61, 0xff, 0x62), 'a\uFFFDb'],
    ['empty', bytes(), ''],
  ])('decodes %s', async (_name, raw, text) => {
    answer = () => raw;
    await expect(readFileText('config.toml', { baseDir: BaseDir.AppConfig })).resolves.toBe(text);
    expect(bridge.invoke).toHaveBeenCalledWith(
      'plugin:fs|read_text_file', { path: 'config.toml', options: { baseDir: 13 } }, undefined);
  });

  it('uses the encoding option', async () => {
    answer = () => bytes(0xe9);
    await expect(readFileText('a', { baseDir: 13, encoding: 'windows-1252' })).resolves.toBe('é');
  });

  it('refuses URL objects of another protocol before any call', async () => {
    await expect(readFileText(new URL('https://example.org/a'), { baseDir: 13 }))
      .rejects.toThrow(new TypeError('Must be a file URL.'));
    await expect(writeFileText(new URL('okno://localhost/a'), 'x', { baseDir: 13 }))
      .rejects.toBeInstanceOf(TypeError);
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it('sends a file URL object as its text', async () => {
    answer = () => bytes();
    await readFileText(new URL('file:///tmp/a%20b.toml'), {});
    expect(bridge.invoke.mock.calls[0][1].path).toBe('file:///tmp/a%20b.toml');
  });

  it('passes a refusal on and decodes nothing', async () => {
    bridge.invoke.mockReturnValueOnce(Promise.reject('forbidden path: /etc/passwd'));
    await expect(readFileText('/etc/passwd', {})).rejects.toBe('forbidden path: /etc/passwd');
  });
});

describe('writeFileText', () => {
  it('sends UTF-8 bytes with the path percent-encoded and the options as JSON', async () => {
    await expect(writeFileText('папка/config 1.toml', '# Конфиг\n', { baseDir: BaseDir.AppConfig }))
      .resolves.toBeUndefined();
    const [cmd, payload, options] = bridge.invoke.mock.calls[0];
    expect(cmd).toBe('plugin:fs|write_text_file');
    expect(payload).toBeInstanceOf(Uint8Array);
    expect(Array.from(payload)).toEqual(Array.from(new TextEncoder().encode('# Конфиг\n')));
    expect(payload[0]).toBe(0x23); // no byte-order mark
    expect(options).toEqual({
      headers: {
        path: '%D0%BF%D0%B0%D0%BF%D0%BA%D0%B0%2Fconfig%201.toml',
        options: '{"baseDir":13}',
      },
    });
  });

  it('encodes a file URL object by its text', async () => {
    await writeFileText(new URL('file:///tmp/x.toml'), '', {});
    expect(bridge.invoke.mock.calls[0][2].headers.path).toBe(encodeURIComponent('file:///tmp/x.toml'));
  });
});
