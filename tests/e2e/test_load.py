"""Load on the bridge: many concurrent command calls from the page, and two
program instances writing the same timer.db at once."""

import sqlite3
import threading
import unittest
from pathlib import Path

import harness
import reliability as rel

CALLERS = 10
LANES = 2        # calls a caller keeps in flight at once
CYCLES = 50      # per lane; a cycle is 10 calls, so a caller makes 1,000

# Ten callers in the page, each running two lanes of store statements and
# configuration reads through shellBridge, awaiting each call before its
# lane's next one. Every answer is checked against what its own call asked;
# a mismatch is recorded, never thrown, so that every call still runs.
START_LOAD = '''
  const [db, sql, callers, lanes, cycles, config] = arguments;
  const state = window.__load = {calls: 0, answered: 0, lanesDone: 0, errors: [], mismatches: []};
  const invoke = (cmd, args, label) => {
    state.calls++;
    return shellBridge.invoke(cmd, args).then(
      (value) => { state.answered++; return value; },
      (reason) => { state.answered++; state.errors.push(label + ': ' + String(reason)); return undefined; });
  };
  const exec = (query, values, label) => invoke('plugin:sql|execute', {db, query, values}, label);
  const select = (query, values, label) => invoke('plugin:sql|select', {db, query, values}, label);
  const expect = (ok, label, detail) => { if (!ok) state.mismatches.push(label + ': ' + JSON.stringify(detail)); };
  const isRow = (row, id, title, count) => row && row.id === id && row.title === title && row.count_pomodoro === count;

  async function lane(caller, laneNo) {
    for (let c = 0; c < cycles; c++) {
      const title = `load ${caller}.${laneNo}.${c}`;
      const at = title + ' ';
      const a = await exec(sql.insert, [title, caller, laneNo, c, 1], at + 'insert');
      expect(Array.isArray(a) && a[0] === 1 && Number.isInteger(a[1]), at + 'insert', a);
      const id = a?.[1];
      let rows = await select(sql.get, [id], at + 'get');
      expect(rows?.length === 1 && isRow(rows[0], id, title, 1) && rows[0].pomodoro_time === caller, at + 'get', rows);
      const u = await exec(sql.update, [title, caller, laneNo, c, 2, id], at + 'update');
      expect(u?.[0] === 1, at + 'update', u);
      rows = await select(sql.get, [id], at + 'get updated');
      expect(rows?.length === 1 && isRow(rows[0], id, title, 2), at + 'get updated', rows);
      const list = await select(sql.list, [], at + 'list');
      expect(Array.isArray(list) && list.every((r) => Object.keys(r).join() === 'id,title,pomodoro_time,count_pomodoro')
             && list.some((r) => r.id === id && r.title === title), at + 'list', list?.length);
      const text = new TextDecoder().decode(
        await invoke('plugin:fs|read_text_file', {path: 'config.toml', options: {baseDir: 13}}, at + 'read'));
      expect(text === config, at + 'read', text);
      const b = await exec(sql.insert, [title + ' b', caller, laneNo, c, 3], at + 'insert b');
      expect(b?.[0] === 1 && Number.isInteger(b?.[1]) && b?.[1] !== id, at + 'insert b', b);
      const d = await exec(sql.remove, [b?.[1]], at + 'delete b');
      expect(d?.[0] === 1, at + 'delete b', d);
      rows = await select(sql.get, [b?.[1]], at + 'get deleted');
      // The id may already be another lane's new row (ids are reused), never this one.
      expect(Array.isArray(rows) && rows.every((r) => r.title !== title + ' b'), at + 'get deleted', rows);
      const e = await exec(sql.remove, [id], at + 'delete');
      expect(e?.[0] === 1, at + 'delete', e);
    }
    state.lanesDone++;
  }
  for (let caller = 0; caller < callers; caller++)
    for (let laneNo = 0; laneNo < lanes; laneNo++) lane(caller, laneNo);
  return true;
'''

# Inserts from one program instance: `callers` sequential callers, each with
# its own unique titles; answered inserts are kept as [title, id]. Beside
# them, fresh database files are loaded twice at once and written to, while
# the other instance does the same with the same files.
START_INSERTS = '''
  const [db, tag, callers, count, insertSql, freshDir, freshCount] = arguments;
  const state = window.__inserts = {answered: [], errors: [], done: 0};
  async function caller(i) {
    for (let j = 0; j < count; j++) {
      const title = `${tag} ${i}.${j}`;
      try {
        const [affected, id] = await shellBridge.invoke('plugin:sql|execute',
          {db, query: insertSql, values: [title, i, j, 0, 1]});
        if (affected === 1) state.answered.push([title, id]);
        else state.errors.push(title + ': rows affected ' + affected);
      } catch (e) {
        state.errors.push(title + ': ' + String(e));
      }
    }
    state.done++;
  }
  async function fresh(k) {
    const url = `sqlite:${freshDir}/fresh-${k}.db`;
    const load = () => shellBridge.invoke('plugin:sql|load', {db: url});
    try {
      // Two loads at once (a load replaces the pool of its key, so the
      // statements come after both).
      await Promise.all([load(), load()]);
      const execute = (query, values) => shellBridge.invoke('plugin:sql|execute', {db: url, query, values});
      await execute('CREATE TABLE IF NOT EXISTS t (who)', []);
      await execute('INSERT INTO t VALUES (?)', [tag]);
    } catch (e) {
      state.errors.push(url + ': ' + String(e));
    }
  }
  for (let i = 0; i < callers; i++) caller(i);
  (async () => {
    for (let k = 0; k < freshCount; k++) await fresh(k);
    state.done++;
  })();
  return true;
'''


def rss_kib(pid):
    for line in Path(f'/proc/{pid}/status').read_text().splitlines():
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
    raise AssertionError('no VmRSS')


class Load(rel.ProgramCase):
    def start(self, name):
        program = super().start(name)
        s = program.session
        s.wait_until(lambda: s.find_all('.timer-card'), timeout=harness.LOAD_TIMEOUT, message='the list')
        return program

    def test_ten_callers_of_a_thousand_mixed_calls(self):
        program = self.start('load-callers')
        s = program.session
        pid = program.program_pid()
        db_file = self.home.data_dir / 'timer.db'
        config = rel.DEFAULT_CONFIG
        (self.home.config_dir / 'config.toml').write_bytes(config)  # the store's load made the folder
        sql = {'insert': rel.INSERT_TIMER_SQL, 'get': rel.GET_TIMER_SQL, 'update': rel.UPDATE_TIMER_SQL,
               'remove': rel.DELETE_TIMER_SQL, 'list': rel.LIST_TIMERS_SQL}
        total = CALLERS * LANES * CYCLES * 10
        self.assertIs(s.execute(START_LOAD, rel.store_key(self.home), sql, CALLERS, LANES, CYCLES,
                                config.decode()), True)

        # Sample the program while the calls run: its descriptors on timer.db
        # and its resident memory after a warm-up tenth, at the middle, at the end.
        descriptors, rss = [], {}

        def sample():
            state = s.execute('return window.__load')
            descriptors.append(harness.descriptors_on(pid, db_file))
            for mark, share in (('warm', 0.1), ('middle', 0.5)):
                if mark not in rss and state['answered'] >= total * share:
                    rss[mark] = rss_kib(pid)
            return state if state['lanesDone'] == CALLERS * LANES else None

        state = harness.wait_until(sample, timeout=300, interval=0.1, message='every call to be answered')
        rss['end'] = rss_kib(pid)

        self.assertEqual(state['errors'], [])
        self.assertEqual(state['mismatches'], [])
        self.assertEqual((state['calls'], state['answered']), (total, total))
        self.assertGreater(max(descriptors), 0)
        self.assertLessEqual(max(descriptors), 10, descriptors)
        # Memory stays flat once warm (generous slack: this is no measurement).
        self.assertLess(rss['end'], rss['warm'] * 1.3, rss)
        # Every row of the run was deleted again; the examples remain.
        self.assertEqual([r[1] for r in rel.db_rows(db_file)], ['Timer mini example', 'Timer max example'])
        self.assertEqual(rel.integrity(db_file), 'ok')

    def test_two_instances_write_the_same_database(self):
        first = self.start('load-instance-1')
        second = self.start('load-instance-2')
        self.assertNotEqual(first.program_pid(), second.program_pid())
        fresh_dir = self.home.root / 'fresh'
        fresh_dir.mkdir()
        results = {}

        def run(program, tag):
            s = program.session
            s.execute(START_INSERTS, rel.store_key(self.home), tag, CALLERS, 150, rel.INSERT_TIMER_SQL,
                      str(fresh_dir), 40)
            results[tag] = s.wait_until(lambda: (lambda st: st if st['done'] == CALLERS + 1 else None)(
                s.execute('return window.__inserts')), timeout=180, message=f'the inserts of {tag}')

        threads = [threading.Thread(target=run, args=(p, t)) for p, t in ((first, 'first'), (second, 'second'))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        db_file = self.home.data_dir / 'timer.db'
        self.assertEqual(rel.integrity(db_file), 'ok')
        stored = {title: row_id for row_id, title, *_ in rel.db_rows(db_file)}
        for tag in ('first', 'second'):
            with self.subTest(instance=tag):
                self.assertIn(tag, results)
                self.assertEqual(results[tag]['errors'], [])
                self.assertEqual(len(results[tag]['answered']), CALLERS * 150)
                self.assertEqual({t: stored.get(t) for t, _ in results[tag]['answered']},
                                 dict(results[tag]['answered']))
        for k in range(40):
            with sqlite3.connect(fresh_dir / f'fresh-{k}.db') as db:
                self.assertEqual(sorted(r[0] for r in db.execute('SELECT who FROM t')), ['first', 'second'])
                self.assertEqual(db.execute('PRAGMA journal_mode').fetchone()[0], 'wal')


if __name__ == '__main__':
    unittest.main()
