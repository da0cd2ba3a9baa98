"""A backup renamed over timer.db while the program has it open: whatever
happens next, the file left at the path holds every row of the backup and
every write answered after the rename. The program refuses the calls for the
replaced file (a refusal is allowed; a lost or undone write is not), and the
next start works on the backup."""

import os
import sqlite3
import time
import unittest

import harness
import reliability as rel

EXAMPLES = [(1, 'Timer mini example', 10, 3, 15, 2), (2, 'Timer max example', 90, 10, 40, 8)]
FROM_BACKUP = ('Из копии', 33, 7, 21, 3)
REPLACED = ('the database file {} was replaced or removed while the program had it open; close the program '
            '(every window) and start it again to use the file now at that path')
SLOW_INSERT_SQL = ('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000000) '
                   'INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) '
                   "SELECT 'Первая страница', 25, 5, 15, 4 FROM (SELECT max(n) FROM c)")


class RestoreByRename(rel.ProgramCase):
    def setUp(self):
        super().setUp()
        self.refusals = []

    def insert(self, s, title):
        """Inserts a preset; its title when the insert was answered (a
        refusal is noted)."""
        answer = s.invoke('plugin:sql|execute', {'db': rel.store_key(self.home), 'query': rel.INSERT_TIMER_SQL,
                                                 'values': [title, 1, 1, 1, 1]})
        if 'ok' in answer:
            return title
        self.refusals.append(answer['error'])
        return None

    def started_with_rows_in_the_log(self, name, before_rows=lambda: None):
        program = self.start(name, rel.Closable)
        self.assertEqual(self.list_titles(program.session), ['Timer max example', 'Timer mini example'])
        before_rows()
        for title in ('В журнале 1', 'В журнале 2'):
            self.assertEqual(self.insert(program.session, title), title)
        self.assertGreater(os.path.getsize(f'{self.db_path}-wal'), 0)
        return program

    def rename_a_backup_over(self):
        """A consistent copy of timer.db (SQLite's backup) plus one row of
        its own, renamed over timer.db; the backup's rows."""
        backup = self.home.data_dir / 'backup.db'
        src, dst = sqlite3.connect(self.db_path), sqlite3.connect(backup)
        src.backup(dst)
        src.close()
        dst.execute(rel.INSERT_TIMER_SQL, FROM_BACKUP)
        dst.commit()
        rows = dst.execute('SELECT id, title, pomodoro_time, break_time, break_long_time, count_pomodoro '
                           'FROM timer ORDER BY id').fetchall()
        dst.close()
        os.rename(backup, self.db_path)
        return rows

    def assert_kept(self, backup_rows, answered):
        """Once every program has closed: the backup's rows and the answered
        inserts are in the file at the path."""
        rows = rel.db_rows(self.db_path)
        self.assertEqual(rel.integrity(self.db_path), 'ok')
        for row in backup_rows:
            self.assertIn(row, rows)
        titles = [r[1] for r in rows]
        for title in answered:
            if title is not None:
                self.assertIn(title, titles)
        # The calls refused say why.
        self.assertEqual(self.refusals, [REPLACED.format(self.db_path)] * len(self.refusals))

    def closed(self, program):
        program.close()
        self.assertEqual(program.exit_code(timeout=30), 0)
        self.assertLess(time.monotonic() - program.closed_at, 15)

    def test_idle_then_closed_the_next_start_shows_the_backup(self):
        program = self.started_with_rows_in_the_log('idle-closed')
        backup_rows = self.rename_a_backup_over()
        self.closed(program)
        self.assert_kept(backup_rows, [])
        again = self.start('idle-closed-again', rel.Closable)
        self.assertEqual(self.list_titles(again.session),
                         ['Из копии', 'В журнале 2', 'В журнале 1', 'Timer max example', 'Timer mini example'])
        self.closed(again)
        self.assertEqual(rel.db_rows(self.db_path), backup_rows)

    def test_idle_then_sql_close_and_a_reload(self):
        program = self.started_with_rows_in_the_log('idle-sql-close')
        s = program.session
        backup_rows = self.rename_a_backup_over()
        self.assertEqual(s.invoke('plugin:sql|close', {}), {'ok': True})
        s.refresh()
        s.wait_until(lambda: s.path() == '/timers' and not s.find_all(f'{rel.TOP} .loading'), timeout=30,
                     message='the list page')
        refused = s.find_all(f'{rel.TOP} .error-message')  # the page's load
        self.closed(program)
        self.assert_kept(backup_rows, [])
        self.assertTrue(refused)

    def test_idle_then_killed(self):
        program = self.started_with_rows_in_the_log('idle-killed')
        backup_rows = self.rename_a_backup_over()
        # The program learns of the rename from the folder and empties the
        # old file's log into it at once; killed after at most 5 s.
        until = time.monotonic() + 5
        while os.path.getsize(f'{self.db_path}-wal') > 0 and time.monotonic() < until:
            time.sleep(0.02)
        program.kill()
        self.assert_kept(backup_rows, [])

    def test_a_reload_while_a_statement_of_the_first_page_runs(self):
        program = self.started_with_rows_in_the_log('reload-running')
        s = program.session
        key = rel.store_key(self.home)
        # The first page's insert takes longer than the busy wait (counting to
        # a hundred million first, some 20 s), holding the write lock.
        s.execute(rel.START_CALL, 'slow', 'plugin:sql|execute', {'db': key, 'query': SLOW_INSERT_SQL, 'values': []})
        time.sleep(0.3)
        s.refresh()
        self.assertEqual(self.list_titles(s),
                         ['В журнале 2', 'В журнале 1', 'Timer max example', 'Timer mini example'])
        backup_rows = self.rename_a_backup_over()
        answered = [self.insert(s, f'После {i}') for i in range(20)]
        self.closed(program)
        self.assert_kept(backup_rows, answered)

    def test_two_instances(self):
        a = self.started_with_rows_in_the_log('instance-a')
        b = self.start('instance-b', rel.Closable)
        self.assertEqual(self.list_titles(b.session),
                         ['В журнале 2', 'В журнале 1', 'Timer max example', 'Timer mini example'])
        backup_rows = self.rename_a_backup_over()
        answered = [self.insert(a.session, f'Из A {i}') for i in range(10)]
        b.session.invoke('plugin:sql|select', {'db': rel.store_key(self.home), 'query': rel.LIST_TIMERS_SQL,
                                               'values': []})
        self.closed(a)
        self.closed(b)
        self.assert_kept(backup_rows, answered)

    def test_another_program_reading_the_old_file_over_the_rename(self):
        # Its snapshot predates the program's last rows: they cannot go into
        # the old file while it reads.
        readers = []

        def begin():
            readers.append(sqlite3.connect(self.db_path, isolation_level=None))
            self.addCleanup(readers[0].close)
            readers[0].execute('BEGIN')
            readers[0].execute('SELECT count(*) FROM timer').fetchall()

        program = self.started_with_rows_in_the_log('reader', before_rows=begin)
        reader = readers[0]
        backup_rows = self.rename_a_backup_over()
        answered = [self.insert(program.session, f'После {i}') for i in range(5)]
        reader.execute('COMMIT')
        reader.close()
        self.closed(program)
        self.assert_kept(backup_rows, answered)

    def test_an_endless_statement_on_the_replaced_pool(self):
        program = self.started_with_rows_in_the_log('endless')
        s = program.session
        s.execute(rel.START_CALL, 'endless', 'plugin:sql|select',
                  {'db': rel.store_key(self.home), 'query': rel.ENDLESS_SQL, 'values': []})
        s.refresh()
        self.assertEqual(len(self.list_titles(s)), 4)
        backup_rows = self.rename_a_backup_over()
        s.refresh()
        # The list does not wait for the old statement: the load is refused.
        s.wait_for(f'{rel.TOP} .error-message', timeout=30)
        self.closed(program)
        self.assert_kept(backup_rows, [])


if __name__ == '__main__':
    unittest.main()
