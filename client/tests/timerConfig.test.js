import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { loadTimerConfig } from '../src/config/timerConfig.js';

const DEFAULT_TEXT = '# Конфиг таймера\n\n[sound]\nsound_id = "alarm_beep"\n';

// A stand-in for the shell: one configuration directory (base dir 13) held
// as a map of file name -> bytes, answering the two fs commands.
function installShell(files) {
  const calls = [];
  window.shellBridge = {
    invoke: vi.fn(async (cmd, payload, options) => {
      calls.push(cmd);
      if (cmd === 'plugin:fs|read_text_file') {
        expect(payload).toEqual({ path: 'config.toml', options: { baseDir: 13 } });
        if (!files.has(payload.path)) {
          throw 'failed to open file at path: /cfg/config.toml with error: No such file or directory (os error 2)';
        }
        return files.get(payload.path).slice().buffer;
      }
      if (cmd === 'plugin:fs|write_text_file') {
        expect(JSON.parse(options.headers.options)).toEqual({ baseDir: 13 });
        files.set(decodeURIComponent(options.headers.path), new Uint8Array(payload));
        return null;
      }
      throw `unexpected command ${cmd}`;
    }),
  };
  return calls;
}

function bytes(text) {
  return new TextEncoder().encode(text);
}

function served(body, status = 200) {
  return vi.fn(async () => new Response(body, { status }));
}

describe('loadTimerConfig', () => {
  let files;
  let calls;

  beforeEach(() => {
    files = new Map();
    calls = installShell(files);
    vi.stubGlobal('fetch', served(DEFAULT_TEXT));
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    delete window.shellBridge;
  });

  it('the served default is the 63-byte text', () => {
    const shipped = readFileSync(join(import.meta.dirname, '../public/config.toml'));
    expect(shipped.length).toBe(63);
    expect(shipped.toString('utf8')).toBe(DEFAULT_TEXT);
  });

  it.each([
    ['a missing', null],
    ['an empty', new Uint8Array()],
    ['a byte-order-mark-only', new Uint8Array([0xef, 0xbb, 0xbf])],
  ])('%s file is replaced by the served default', async (_, content) => {
    if (content) files.set('config.toml', content);
    const config = await loadTimerConfig();
    expect(config).toEqual({ sound: { sound_id: 'alarm_beep' } });
    expect(fetch).toHaveBeenCalledWith('/config.toml');
    expect(files.get('config.toml')).toEqual(bytes(DEFAULT_TEXT));
    expect(calls).toEqual(['plugin:fs|read_text_file', 'plugin:fs|write_text_file']);
  });

  it('takes the served body whatever its status', async () => {
    vi.stubGlobal('fetch', served('[sound]\nsound_id = "x"\n', 404));
    await expect(loadTimerConfig()).resolves.toEqual({ sound: { sound_id: 'x' } });
    expect(new TextDecoder().decode(files.get('config.toml'))).toBe('[sound]\nsound_id = "x"\n');
  });

  it.each([
    ['a comment only', '# nothing here\n', {}],
    ['blanks only', '  \n\n', {}],
    ['another sound', '[sound]\nsound_id = "bell"\n', { sound: { sound_id: 'bell' } }],
    ['extra tables', '[ui]\ntheme = 1\n[sound]\nsound_id = "alarm_beep"\n', {
      ui: { theme: 1 },
      sound: { sound_id: 'alarm_beep' },
    }],
  ])('a file with %s is used and never rewritten', async (_, text, expected) => {
    files.set('config.toml', bytes(text));
    await expect(loadTimerConfig()).resolves.toEqual(expected);
    expect(fetch).not.toHaveBeenCalled();
    expect(calls).toEqual(['plugin:fs|read_text_file']);
    expect(files.get('config.toml')).toEqual(bytes(text));
  });

  it('invalid TOML rejects and leaves the file untouched', async () => {
    files.set('config.toml', bytes('[sound\nsound_id = alarm_beep\n'));
    await expect(loadTimerConfig()).rejects.toThrow();
    expect(calls).toEqual(['plugin:fs|read_text_file']);
    expect(new TextDecoder().decode(files.get('config.toml'))).toBe('[sound\nsound_id = alarm_beep\n');
  });

  it('rejects when the default cannot be written or fetched', async () => {
    window.shellBridge.invoke.mockImplementation(async (cmd) => {
      throw cmd === 'plugin:fs|write_text_file'
        ? 'failed to open file at path: /cfg/config.toml with error: No such file or directory (os error 2)'
        : 'forbidden path: /cfg/config.toml';
    });
    await expect(loadTimerConfig()).rejects.toMatch(/^failed to open file/);

    vi.stubGlobal('fetch', vi.fn(async () => {
      throw new TypeError('Load failed');
    }));
    await expect(loadTimerConfig()).rejects.toThrow('Load failed');
  });
});
