import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A fake shell bridge over an in-memory table. Each call is answered after a
// macrotask, so that calls made in the same moment really overlap.
function fakeShell({ rows = [], failOn = null } = {}) {
  const calls = [];
  let nextId = rows.reduce((max, row) => Math.max(max, row.id), 0) + 1;
  const answer = (cmd, payload) => {
    if (failOn && failOn(cmd, payload)) throw `refused ${cmd}`;
    switch (cmd) {
      case 'plugin:path|resolve_directory':
        return '/home/u/.local/share/org.tikora.app';
      case 'plugin:sql|load':
        return payload.db;
      case 'plugin:sql|select':
        if (payload.query.startsWith('SELECT COUNT(*)')) return [{ cnt: rows.length }];
        if (payload.query.includes('WHERE id = ?')) return rows.filter((row) => row.id === payload.values[0]);
        return [...rows].sort((a, b) => b.id - a.id);
      case 'plugin:sql|execute':
        if (payload.query.includes("'Timer mini example'")) {
          rows.push({ id: nextId++, title: 'Timer mini example' }, { id: nextId++, title: 'Timer max example' });
          return [2, nextId - 1];
        }
        return [1, 0];
      default:
        throw `unexpected ${cmd}`;
    }
  };
  window.shellBridge = {
    invoke: vi.fn((cmd, payload) => {
      calls.push([cmd, payload]);
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(answer(cmd, payload));
          } catch (failure) {
            reject(failure);
          }
        }, 0);
      });
    }),
  };
  return { calls, rows, commands: () => calls.map(([cmd]) => cmd) };
}

let store;
beforeEach(async () => {
  vi.resetModules();
  store = await import('../src/stores/timerStore.js');
});
afterEach(() => {
  vi.restoreAllMocks();
  delete window.shellBridge;
});

describe('opening', () => {
  it('shares one opening and one seeding between concurrent first calls', async () => {
    const shell = fakeShell();
    const [listed, first] = await Promise.all([store.listTimers(), store.getTimer(1)]);
    expect(listed.map((row) => row.id)).toEqual([2, 1]);
    expect(first.title).toBe('Timer mini example');
    const count = (cmd) => shell.commands().filter((c) => c === cmd).length;
    expect(count('plugin:path|resolve_directory')).toBe(1);
    expect(count('plugin:sql|load')).toBe(1);
    expect(shell.calls.filter(([, p]) => p.query === store.SCHEMA_SQL)).toHaveLength(1);
    expect(shell.calls.filter(([, p]) => p.query === store.SEED_SQL)).toHaveLength(1);
    expect(shell.commands().slice(0, 4)).toEqual([
      'plugin:path|resolve_directory', 'plugin:sql|load', 'plugin:sql|execute', 'plugin:sql|select',
    ]);
    expect(shell.calls[1][1]).toEqual({ db: 'sqlite:/home/u/.local/share/org.tikora.app/timer.db' });
  });

  it('seeds only a table whose count is exactly the number 0', async () => {
    const shell = fakeShell({ rows: [{ id: 4, title: 'mine' }] });
    await store.listTimers();
    expect(shell.calls.some(([, p]) => p.query === store.SEED_SQL)).toBe(false);
  });

  it.each([
    ['no row', []],
    ['no cnt', [{}]],
    ['cnt text "0" is not zero', [{ cnt: '0' }]],
  ])('count answer with %s', async (name, answerRows) => {
    const shell = fakeShell();
    const invoke = window.shellBridge.invoke;
    window.shellBridge.invoke = vi.fn((cmd, payload) =>
      payload?.query === 'SELECT COUNT(*) as cnt FROM timer' ? Promise.resolve(answerRows) : invoke(cmd, payload));
    await store.getDatabase();
    const seeded = shell.calls.some(([, p]) => p.query === store.SEED_SQL);
    expect(seeded).toBe(name !== 'cnt text "0" is not zero');
  });

  it('keeps a failed opening: one console line, the same failure for every later call', async () => {
    const shell = fakeShell({ failOn: (cmd) => cmd === 'plugin:sql|load' });
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const results = await Promise.allSettled([store.listTimers(), store.getTimer(1)]);
    const later = await Promise.allSettled([store.deleteTimer(1), store.createTimer('a', 10, 3, 15, 2)]);
    for (const result of [...results, ...later]) {
      expect(result).toEqual({ status: 'rejected', reason: 'refused plugin:sql|load' });
    }
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledWith('Ошибка инициализации базы данных', 'refused plugin:sql|load');
    expect(shell.commands().filter((c) => c === 'plugin:sql|load')).toHaveLength(1);
  });
});

describe('operations', () => {
  it('binds the values in statement order', async () => {
    const shell = fakeShell({ rows: [{ id: 1, title: 'x' }] });
    await store.createTimer('t', 25, 5, 20, 4);
    await store.updateTimer(7, 'u', 30, 6, 25, 3);
    await store.deleteTimer(7);
    const executes = shell.calls.filter(([cmd]) => cmd === 'plugin:sql|execute').slice(1).map(([, p]) => p);
    expect(executes).toEqual([
      { db: expect.any(String), query: store.INSERT_TIMER_SQL, values: ['t', 25, 5, 20, 4] },
      { db: expect.any(String), query: store.UPDATE_TIMER_SQL, values: ['u', 30, 6, 25, 3, 7] },
      { db: expect.any(String), query: store.DELETE_TIMER_SQL, values: [7] },
    ]);
  });

  it.each([[99], [NaN]])('getTimer(%j) fails with the Error "Таймер не найден"', async (id) => {
    fakeShell({ rows: [{ id: 1, title: 'x' }] });
    const failure = await store.getTimer(id).catch((f) => f);
    expect(failure).toBeInstanceOf(Error);
    expect(failure.message).toBe('Таймер не найден');
  });

  it('passes a refusal of an operation on unchanged', async () => {
    fakeShell({ failOn: (cmd, p) => p?.query === 'DELETE FROM timer WHERE id = ?' });
    await expect(store.deleteTimer(1)).rejects.toBe('refused plugin:sql|execute');
  });
});

describe('SQL texts', () => {
  it('match the stored table definition line for line', () => {
    expect(store.SCHEMA_SQL).toBe(
      '\n  PRAGMA foreign_keys=ON;\n  CREATE TABLE IF NOT EXISTS timer (\n    title VARCHAR(200) NOT NULL,\n'
      + '    pomodoro_time INTEGER NOT NULL,\n    break_time INTEGER NOT NULL,\n    break_long_time INTEGER NOT NULL,\n'
      + '    count_pomodoro INTEGER NOT NULL,\n    id INTEGER NOT NULL,\n    PRIMARY KEY (id)\n  );',
    );
    expect(store.SEED_SQL).toBe(
      '\n  INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) VALUES\n'
      + "  ('Timer mini example', 10, 3, 15, 2), ('Timer max example', 90, 10, 40, 8)\n",
    );
  });
});
