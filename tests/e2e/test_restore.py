"""A backup renamed over timer.db while the program runs (a new file at the
path): the program works on the backup from the next page load on, and what
it had in its write-ahead log for the old file does not end up in it."""

import os
import shutil
import sqlite3
import unittest
from pathlib import Path

import harness
import reliability as rel

ENTER = '\ue007'
TOP = rel.TOP
EXAMPLES = [(1, 'Timer mini example', 10, 3, 15, 2), (2, 'Timer max example', 90, 10, 40, 8)]
FROM_BACKUP = (3, 'Из копии', 33, 7, 21, 3)


class RestoreByRename(rel.ProgramCase):
    def test_a_backup_renamed_over_the_file_is_what_the_program_uses_next(self):
        first = self.start('restore-first', rel.Closable)
        self.assertEqual(self.list_titles(first.session), ['Timer max example', 'Timer mini example'])
        first.close()
        self.assertEqual(first.exit_code(), 0)

        # The backup: the closed program's file plus one row of its own.
        backup = self.home.data_dir / 'backup.db'
        shutil.copyfile(self.db_path, backup)
        db = sqlite3.connect(backup)
        db.execute(rel.INSERT_TIMER_SQL, FROM_BACKUP[1:])
        db.commit()
        db.close()
        self.assertFalse(Path(f'{backup}-wal').exists())
        self.assertEqual(rel.db_rows(backup), EXAMPLES + [FROM_BACKUP])

        # The program's own row sits in the log, not yet in the file.
        second = self.start('restore-second', rel.Closable)
        s = second.session
        key = rel.store_key(self.home)
        self.assertEqual(self.list_titles(s), ['Timer max example', 'Timer mini example'])
        self.assertEqual(s.invoke('plugin:sql|execute', {'db': key, 'query': rel.INSERT_TIMER_SQL,
                                                         'values': ['В журнале', 1, 1, 1, 1]}), {'ok': [1, 3]})
        self.assertGreater(Path(f'{self.db_path}-wal').stat().st_size, 0)

        inode = self.db_path.stat().st_ino
        os.rename(backup, self.db_path)
        self.assertNotEqual(self.db_path.stat().st_ino, inode)

        s.refresh()
        self.assertEqual(self.list_titles(s), ['Из копии', 'Timer max example', 'Timer mini example'])

        # A preset saved in the editor lands in the restored file.
        s.find(f'{TOP} .add-timer-button').click()
        s.wait_until(lambda: s.path() == '/timer-update/new' and s.find_all(f'{TOP} .title-input'),
                     message='the editor')
        s.find(f'{TOP} .title-input').send_keys('После восстановления' + ENTER)
        s.wait_until(lambda: s.path() == '/timer/4', message='the save to answer')
        s.execute("document.querySelector('#app').__vue_app__.config.globalProperties.$router.push('/timers')")
        after = ['После восстановления', 'Из копии', 'Timer max example', 'Timer mini example']
        s.wait_until(lambda: self.list_titles(s) == after, message='the list with the new preset')

        second.close()
        self.assertEqual(second.exit_code(), 0)
        self.assertEqual(rel.integrity(self.db_path), 'ok')
        self.assertEqual(rel.db_rows(self.db_path),
                         EXAMPLES + [FROM_BACKUP, (4, 'После восстановления', 10, 3, 15, 2)])


if __name__ == '__main__':
    unittest.main()
