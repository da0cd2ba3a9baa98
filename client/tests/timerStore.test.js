import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import initSqlJs from 'sql.js';

// The store against a real SQLite engine (sql.js) behind a fake shell that
// answers the SQL commands as the shell's plugin does: one connection per
// database URL, `execute` yields [rowsAffected, lastInsertId], `select` rows
// keyed by column name in column order, a refusal is SQLite's message text.
// Values travel as JSON, as over the bridge (NaN arrives as null).
const require = createRequire(import.meta.url);
let SQL;
beforeAll(async () => {
  SQL = await initSqlJs({ wasmBinary: readFileSync(require.resolve('sql.js/dist/sql-wasm.wasm')) });
});

const DIR = '/home/u/.local/share/org.tikora.app';
const URL = `sqlite:${DIR}/timer.db`;

function fakeShell(db = new SQL.Database(), { failOn = null } = {}) {
  const calls = [];
  const run = (cmd, payload) => {
    if (failOn && failOn(cmd, payload)) throw `refused ${cmd}`;
    const values = JSON.parse(JSON.stringify(payload?.values ?? []));
    try {
      switch (cmd) {
        case 'plugin:path|resolve_directory':
          return DIR;
        case 'plugin:sql|load':
          return payload.db;
        case 'plugin:sql|execute':
          if (values.length === 0) db.exec(payload.query);
          else db.run(payload.query, values);
          return [db.getRowsModified(), db.exec('SELECT last_insert_rowid()')[0].values[0][0]];
        case 'plugin:sql|select': {
          const statement = db.prepare(payload.query, values);
          const rows = [];
          while (statement.step()) rows.push(statement.getAsObject());
          statement.free();
          return rows;
        }
        default:
          throw `unexpected ${cmd}`;
      }
    } catch (failure) {
      throw typeof failure === 'string' ? failure : failure.message;
    }
  };
  window.shellBridge = {
    // Answered after a macrotask, so that calls made in the same moment overlap.
    invoke: vi.fn((cmd, payload) => {
      calls.push([cmd, payload]);
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(run(cmd, payload));
          } catch (failure) {
            reject(failure);
          }
        }, 0);
      });
    }),
  };
  const count = (cmd) => calls.filter(([c]) => c === cmd).length;
  const rows = (sql) => {
    const [result] = db.exec(sql);
    return result ? result.values : [];
  };
  return { db, calls, count, rows };
}

const EXAMPLES = [
  [1, 'Timer mini example', 10, 3, 15, 2],
  [2, 'Timer max example', 90, 10, 40, 8],
];
const ALL = 'SELECT id, title, pomodoro_time, break_time, break_long_time, count_pomodoro FROM timer ORDER BY id';

let store;
// A fresh client run: the store module with no database opened yet.
async function startClient() {
  vi.resetModules();
  store = await import('../src/stores/timerStore.js');
}
beforeEach(startClient);
afterEach(() => {
  vi.restoreAllMocks();
  delete window.shellBridge;
});

describe('opening', () => {
  it('creates the table and the two examples on a first start, newest listed first', async () => {
    const shell = fakeShell();
    const listed = await store.listTimers();
    expect(listed).toEqual([
      { id: 2, title: 'Timer max example', pomodoro_time: 90, count_pomodoro: 8 },
      { id: 1, title: 'Timer mini example', pomodoro_time: 10, count_pomodoro: 2 },
    ]);
    expect(Object.keys(listed[0])).toEqual(['id', 'title', 'pomodoro_time', 'count_pomodoro']);
    expect(shell.rows(ALL)).toEqual(EXAMPLES);
    expect(shell.calls[1][1]).toEqual({ db: URL });
  });

  it('declares the columns that presets are read and written by, id last as the row id', async () => {
    const shell = fakeShell();
    await store.getDatabase();
    // cid, name, type, notnull, default, pk
    expect(shell.rows('PRAGMA table_info(timer)')).toEqual([
      [0, 'title', 'VARCHAR(200)', 1, null, 0],
      [1, 'pomodoro_time', 'INTEGER', 1, null, 0],
      [2, 'break_time', 'INTEGER', 1, null, 0],
      [3, 'break_long_time', 'INTEGER', 1, null, 0],
      [4, 'count_pomodoro', 'INTEGER', 1, null, 0],
      [5, 'id', 'INTEGER', 1, null, 1],
    ]);
    // The schema statement switches foreign keys on for its connection.
    expect(shell.rows('PRAGMA foreign_keys')).toEqual([[1]]);
  });

  it('shares one opening and one seeding between concurrent first calls', async () => {
    const shell = fakeShell();
    const [listed, first] = await Promise.all([store.listTimers(), store.getTimer(1), store.getDatabase()]);
    expect(listed.map((row) => row.id)).toEqual([2, 1]);
    expect(first.title).toBe('Timer mini example');
    expect(shell.count('plugin:path|resolve_directory')).toBe(1);
    expect(shell.count('plugin:sql|load')).toBe(1);
    expect(shell.rows(ALL)).toEqual(EXAMPLES); // seeded once, not twice
  });

  it('seeds again only at the next start, and never a table that has presets', async () => {
    const shell = fakeShell();
    await store.createTimer('mine', 25, 5, 20, 4);
    await store.deleteTimer(1);
    await store.deleteTimer(2);
    await startClient();
    await store.listTimers();
    expect(shell.rows(ALL)).toEqual([[3, 'mine', 25, 5, 20, 4]]);

    await store.deleteTimer(3);
    await expect(store.listTimers()).resolves.toEqual([]); // emptied while running: stays empty
    await startClient();
    await store.listTimers();
    expect(shell.rows(ALL)).toEqual(EXAMPLES);
  });

  it.each([
    ['no row', [], true],
    ['no cnt', [{}], true],
    ['cnt text "0" is not zero', [{ cnt: '0' }], false],
  ])('count answer with %s', async (_name, answerRows, seeded) => {
    const shell = fakeShell();
    const invoke = window.shellBridge.invoke;
    window.shellBridge.invoke = vi.fn((cmd, payload) =>
      /COUNT\(\*\)/.test(payload?.query) ? Promise.resolve(answerRows) : invoke(cmd, payload));
    await store.getDatabase();
    expect(shell.rows('SELECT COUNT(*) FROM timer')).toEqual([[seeded ? 2 : 0]]);
  });

  it('keeps a failed opening: one console line, the same failure for every later call', async () => {
    const shell = fakeShell(undefined, { failOn: (cmd) => cmd === 'plugin:sql|load' });
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const results = await Promise.allSettled([store.listTimers(), store.getTimer(1)]);
    const later = await Promise.allSettled([store.deleteTimer(1), store.createTimer('a', 10, 3, 15, 2)]);
    for (const result of [...results, ...later]) {
      expect(result).toEqual({ status: 'rejected', reason: 'refused plugin:sql|load' });
    }
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledWith('Ошибка инициализации базы данных', 'refused plugin:sql|load');
    expect(shell.count('plugin:sql|load')).toBe(1);
  });
});

describe('operations', () => {
  it('getTimer yields every column in column order', async () => {
    fakeShell();
    const preset = await store.getTimer(2);
    expect(preset).toEqual({
      title: 'Timer max example', pomodoro_time: 90, break_time: 10, break_long_time: 40, count_pomodoro: 8, id: 2,
    });
    expect(Object.keys(preset)).toEqual(['title', 'pomodoro_time', 'break_time', 'break_long_time',
      'count_pomodoro', 'id']);
  });

  it.each([[99], [NaN]])('getTimer(%j) fails with the Error "Таймер не найден"', async (id) => {
    fakeShell();
    const failure = await store.getTimer(id).catch((f) => f);
    expect(failure).toBeInstanceOf(Error);
    expect(failure.message).toBe('Таймер не найден');
  });

  it('createTimer stores each value in its column and yields the new id', async () => {
    const shell = fakeShell();
    const title = 'д'.repeat(300);
    await expect(store.createTimer(title, 25.5, 5, 20, 4)).resolves.toEqual({ lastInsertId: 3, rowsAffected: 1 });
    expect(shell.rows(ALL)[2]).toEqual([3, title, 25.5, 5, 20, 4]);
    // No AUTOINCREMENT: the largest id, once deleted, is given again.
    await store.deleteTimer(3);
    await expect(store.createTimer('again', 10, 3, 15, 2)).resolves.toEqual({ lastInsertId: 3, rowsAffected: 1 });
  });

  it('updateTimer changes the preset named by its first argument only', async () => {
    const shell = fakeShell();
    await store.listTimers();
    await expect(store.updateTimer(1, 'u', 30, 6, 25, 3)).resolves.toMatchObject({ rowsAffected: 1 });
    expect(shell.rows(ALL)).toEqual([[1, 'u', 30, 6, 25, 3], EXAMPLES[1]]);
    await expect(store.updateTimer(7, 'x', 10, 3, 15, 2)).resolves.toMatchObject({ rowsAffected: 0 });
    expect(shell.rows(ALL)).toEqual([[1, 'u', 30, 6, 25, 3], EXAMPLES[1]]);
  });

  it('deleteTimer removes that preset only; an unknown id is no failure', async () => {
    const shell = fakeShell();
    await expect(store.deleteTimer(2)).resolves.toMatchObject({ rowsAffected: 1 });
    await expect(store.deleteTimer(2)).resolves.toMatchObject({ rowsAffected: 0 });
    expect(shell.rows(ALL)).toEqual([EXAMPLES[0]]);
  });

  it('passes refusals on unchanged: a NOT NULL column, a refused command', async () => {
    const shell = fakeShell();
    await expect(store.createTimer(null, 10, 3, 15, 2)).rejects.toBe('NOT NULL constraint failed: timer.title');
    await expect(store.createTimer('t', NaN, 3, 15, 2))
      .rejects.toBe('NOT NULL constraint failed: timer.pomodoro_time');
    expect(shell.rows('SELECT COUNT(*) FROM timer')).toEqual([[2]]);

    fakeShell(shell.db, { failOn: (cmd, p) => /^DELETE/.test(p?.query ?? '') });
    await expect(store.deleteTimer(1)).rejects.toBe('refused plugin:sql|execute');
  });
});
