"""Command execution under slow and endless statements: the pool fills to its
ten connections, other calls keep answering, and closing the window ends
the program whatever the page left running."""

import os
import sqlite3
import time
import unittest
from pathlib import Path

import harness

# A select that never ends (counts an endless series).
ENDLESS = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) AS n FROM c'


def program_pid(driver):
    for pid in driver.program_pids():
        try:
            if Path(f'/proc/{pid}/comm').read_text().strip() == 'tikora':
                return pid
        except OSError:
            pass
    raise AssertionError('no tikora process')


class SlowStatements(harness.AppTestCase):
    def test_twelve_slow_selects_fill_the_pool_while_other_calls_answer(self):
        s = self.session
        home = self.app.home
        slow = home.data_dir / 'slow.db'
        # A database in rollback-journal mode, held under an exclusive lock by
        # another program: every select waits in SQLite's busy handler.
        with sqlite3.connect(slow) as db:
            db.execute('CREATE TABLE t (x)')
        locker = sqlite3.connect(slow, isolation_level=None)
        self.addCleanup(locker.close)
        db_url = f'sqlite:{slow}'
        self.assertEqual(s.invoke('plugin:sql|load', {'db': db_url}), {'ok': db_url})
        config = str(home.config_dir / 'config.toml')
        self.assertEqual(s.invoke('plugin:fs|write_text_file', list(b'[sound]\nsound_id = "alarm_beep"\n'),
                                  {'headers': {'path': config}}, raw=True), {'ok': None})
        locker.execute('BEGIN EXCLUSIVE')
        s.execute('''
            const [db] = arguments;
            window.__slow = {answered: 0, errors: []};
            for (let i = 0; i < 12; i++)
              shellBridge.invoke('plugin:sql|select', {db, query: 'SELECT count(*) AS n FROM t', values: []})
                .then(() => window.__slow.answered++, (e) => { window.__slow.answered++; window.__slow.errors.push(e); });
        ''', db_url)

        pid = program_pid(self.app.driver)
        harness.wait_until(lambda: harness.descriptors_on(pid, slow) >= 10, timeout=4, message='ten connections on slow.db')
        self.assertEqual(harness.descriptors_on(pid, slow), 10)
        self.assertEqual(s.execute('return window.__slow.answered'), 0)

        # Meanwhile a configuration read and a select on another database answer.
        for call, payload in [('plugin:fs|read_text_file', {'path': config}),
                              ('plugin:sql|select', {'db': f'sqlite:{home.data_dir / "timer.db"}',
                                                     'query': 'SELECT COUNT(*) AS cnt FROM timer', 'values': []})]:
            started = time.monotonic()
            answer = s.invoke(call, payload)
            self.assertIn('ok', answer, call)
            self.assertLess(time.monotonic() - started, 3, call)
        self.assertEqual(harness.descriptors_on(pid, slow), 10)
        self.assertEqual(s.execute('return window.__slow.answered'), 0)

        # Once the lock goes, every select answers, none lost.
        locker.execute('COMMIT')
        s.wait_until(lambda: s.execute('return window.__slow.answered') == 12, timeout=30,
                     message='all twelve selects to answer')
        self.assertEqual(s.execute('return window.__slow.errors'), [])


class ExitWithEndlessStatements(unittest.TestCase):
    def setUp(self):
        self.display = harness.Display().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        self.home = harness.Home().__enter__()
        self.addCleanup(self.home.__exit__, None, None, None)

    def test_closing_the_window_ends_the_program_with_zero(self):
        # The list page's first statements read `timer`; here it is a view
        # over an endless series, so the page's count never finishes.
        self.home.data_dir.mkdir(parents=True, exist_ok=True)
        with sqlite3.connect(self.home.data_dir / 'timer.db') as db:
            db.execute('CREATE VIEW timer AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) '
                       "SELECT n AS id, 'x' AS title, 1 AS pomodoro_time, 1 AS break_time, "
                       '1 AS break_long_time, 1 AS count_pomodoro FROM c')
        program = harness.run_program([harness.binary_path()], self.display.name, self.home,
                                      harness.artifacts_dir() / 'exit_with_endless_statements')
        self.addCleanup(program.stop)
        display = self.display.name
        windows = harness.wait_until(lambda: harness.find_windows(display, 'Тикора'), timeout=60,
                                     message='the window')

        def busy():  # a thread other than the main one has burnt a second on the count
            pid = program.proc.pid
            return any(int(Path(f'/proc/{pid}/task/{t}/stat').read_text().rsplit(')', 1)[1].split()[11]) > 100
                       for t in os.listdir(f'/proc/{pid}/task') if int(t) != pid)
        harness.wait_until(busy, timeout=60, interval=0.2, message='the endless statement to run')
        program.remember_helpers()
        closed_at = time.monotonic()
        harness.close_window_x11(display, windows[0][0])
        self.assertEqual(program.wait(timeout=60), 0)
        # Two seconds of grace, then the statement is interrupted.
        self.assertLess(time.monotonic() - closed_at, 15)
        self.assertEqual(program.stderr, '')
        self.assertEqual(harness.find_windows(display, 'Тикора'), [])


if __name__ == '__main__':
    unittest.main()
