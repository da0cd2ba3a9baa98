"""Answered writes stay: two instances of the program on one home, and
statements still running when the window closes."""

import sqlite3
import time
import unittest

import harness
import reliability as rel

# A write that takes a while once it has the lock: one row, after counting
# to four million (about 1.5 s here).
SLOW_INSERT_SQL = ('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 4000000) '
                   'INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) '
                   "SELECT 'Перед закрытием', 25, 5, 15, 4 FROM (SELECT max(n) FROM c)")


def outcome(s, name):
    return s.execute('return window[arguments[0]]', name)


class TwoInstances(rel.ProgramCase):
    def test_a_save_waiting_for_the_other_instance_is_kept_after_it_closes(self):
        a = self.start('instance-a', rel.Closable)
        b = self.start('instance-b', rel.Closable)
        key = rel.store_key(self.home)
        for program in (a, b):
            self.assertEqual(self.list_titles(program.session), ['Timer max example', 'Timer mini example'])

        # A: a big transaction, left open on its connection (the pool hands
        # the connection given back last to the next call).
        big = ('BEGIN IMMEDIATE; '
               'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 8000) '
               'INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) '
               'SELECT hex(randomblob(300)), 1, 1, 1, 1 FROM c')
        self.assertEqual(a.session.invoke('plugin:sql|execute', {'db': key, 'query': big, 'values': []}),
                         {'ok': [8000, 8002]})
        # B: a preset saved meanwhile waits for A's lock.
        b.session.execute(rel.START_CALL, 'save', 'plugin:sql|execute',
                          {'db': key, 'query': rel.INSERT_TIMER_SQL, 'values': ['Из второго', 20, 4, 12, 3]})
        time.sleep(0.5)
        self.assertIsNone(outcome(b.session, 'save'))
        # A commits (its log passes the automatic checkpoint's mark); B's save is answered.
        self.assertEqual(a.session.invoke('plugin:sql|execute', {'db': key, 'query': 'COMMIT', 'values': []}),
                         {'ok': [0, 8002]})
        saved = b.session.wait_until(lambda: outcome(b.session, 'save'), message="B's save to answer")
        self.assertEqual(saved, {'ok': [1, 8003]})

        a.close()
        self.assertEqual(a.exit_code(), 0)
        # B's next statement (the list of 8,003 presets would take long to show).
        last = b.session.invoke('plugin:sql|select', {
            'db': key, 'query': 'SELECT count(*) AS n, max(id) AS id, (SELECT title FROM timer WHERE id = 8003) AS title '
                                'FROM timer', 'values': []})
        self.assertEqual(last, {'ok': [{'n': 8003, 'id': 8003, 'title': 'Из второго'}]})
        b.close()
        self.assertEqual(b.exit_code(), 0)
        self.assertEqual(rel.integrity(self.db_path), 'ok')
        self.assertEqual(rel.db_rows(self.db_path)[-1], (8003, 'Из второго', 20, 4, 12, 3))


class ClosingWhileStatementsRun(rel.ProgramCase):
    def test_a_write_started_just_before_the_close_is_stored(self):
        program = self.start('exit-finite', rel.Closable)
        s = program.session
        key = rel.store_key(self.home)
        self.assertEqual(self.list_titles(s), ['Timer max example', 'Timer mini example'])
        # Another program holds the write lock: the page's write waits for
        # it, then does its own work (about 6 s in all).
        other = sqlite3.connect(self.db_path, isolation_level=None)
        self.addCleanup(other.close)
        other.execute('BEGIN IMMEDIATE')
        program.find_window()
        started = time.monotonic()
        s.execute(rel.START_CALL, 'write', 'plugin:sql|execute', {'db': key, 'query': SLOW_INSERT_SQL, 'values': []})
        time.sleep(1)
        program.close()
        # Released 4 s after the write started (its busy handler waits 5 s),
        # about 3 s after the close.
        time.sleep(max(0.0, started + 4 - time.monotonic()))
        other.execute('ROLLBACK')
        other.close()
        self.assertEqual(program.exit_code(), 0)
        self.assertLess(time.monotonic() - program.closed_at, 15)
        self.assertEqual(rel.integrity(self.db_path), 'ok')
        self.assertEqual(rel.db_rows(self.db_path)[-1], (3, 'Перед закрытием', 25, 5, 15, 4))

    def test_an_endless_statement_still_lets_the_program_end(self):
        program = self.start('exit-endless', rel.Closable)
        s = program.session
        self.assertEqual(self.list_titles(s), ['Timer max example', 'Timer mini example'])
        s.execute(rel.START_CALL, 'endless', 'plugin:sql|select',
                  {'db': rel.store_key(self.home), 'query': rel.ENDLESS_SQL, 'values': []})
        time.sleep(0.5)
        self.assertIsNone(outcome(s, 'endless'))
        program.close()
        self.assertEqual(program.exit_code(timeout=30), 0)
        self.assertLess(time.monotonic() - program.closed_at, 15)
        self.assertEqual(rel.integrity(self.db_path), 'ok')


if __name__ == '__main__':
    unittest.main()
