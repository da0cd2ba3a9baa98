"""Durability of timer.db: the program killed with SIGKILL right after a save,
and in the middle of a burst of writes, loses no answered write and leaves a
sound database, which the next start opens as it is. A file write cut off by
a kill leaves the old content or the new one, and nothing beside it."""

import hashlib
import os
import time
import unittest

import harness
import reliability as rel

ENTER = '\ue007'
TOP = rel.TOP

# Writers in the page, each running its own fixed sequence of store
# statements on the store's connection key until the program dies. Writer w's
# step n (its title: tag + w + "-" + n):
#   n % 4 == 0, 1: insert the title with (n, n+1, n+2, n+3)
#   n % 4 == 2:    update the row of step n-2 to (n, n, n, n)
#   n % 4 == 3:    delete the row of step n-2
# A step counts as answered (window.__burst.answered[w]) only once its answer
# has arrived; inserted ids are kept by title.
START_WRITERS = '''
  const [db, tag, writers, insertSql, updateSql, deleteSql] = arguments;
  const state = window.__burst = {answered: new Array(writers).fill(0), ids: {}, errors: []};
  const call = (query, values) => shellBridge.invoke('plugin:sql|execute', {db, query, values});
  async function writer(w) {
    const ids = {};
    for (let n = 0; ; n++) {
      const title = tag + w + '-' + n;
      try {
        switch (n % 4) {
          case 0:
          case 1: {
            const [affected, id] = await call(insertSql, [title, n, n + 1, n + 2, n + 3]);
            if (affected !== 1) throw new Error('insert changed ' + affected + ' rows');
            ids[n] = id;
            state.ids[title] = id;
            break;
          }
          case 2: {
            const [affected] = await call(updateSql, [tag + w + '-' + (n - 2), n, n, n, n, ids[n - 2]]);
            if (affected !== 1) throw new Error('update changed ' + affected + ' rows');
            break;
          }
          default: {
            const [affected] = await call(deleteSql, [ids[n - 2]]);
            if (affected !== 1) throw new Error('delete changed ' + affected + ' rows');
          }
        }
      } catch (e) {
        state.errors.push(String(e));
        return;
      }
      state.answered[w] = n + 1;
    }
  }
  for (let w = 0; w < writers; w++) writer(w);
  return true;
'''
WRITERS = 4


def writer_states(tag, w):
    """Yields (m, rows by title) after each of writer w's first m steps,
    m = 0, 1, 2, ..."""
    rows = {}
    n = 0
    while True:
        yield n, rows
        title = f'{tag}{w}-{n}'
        if n % 4 in (0, 1):
            rows[title] = (n, n + 1, n + 2, n + 3)
        elif n % 4 == 2:
            rows[f'{tag}{w}-{n - 2}'] = (n, n, n, n)
        else:
            del rows[f'{tag}{w}-{n - 2}']
        n += 1


class KilledProgram(rel.ProgramCase):
    def test_a_preset_saved_in_the_editor_survives_sigkill(self):
        program = self.start('durability-editor')
        s = program.session
        self.assertEqual(self.list_titles(s), ['Timer max example', 'Timer mini example'])
        s.find(f'{TOP} .add-timer-button').click()
        s.wait_until(lambda: s.path() == '/timer-update/new' and s.find_all(f'{TOP} .title-input'),
                     message='the editor')
        s.find(f'{TOP} .title-input').send_keys('Сохранён до сбоя' + ENTER)
        # The editor opens the run page of the new preset once the insert has
        # answered: kill the program at that moment.
        s.wait_until(lambda: s.path() == '/timer/3', message='the save to answer')
        program.kill()

        self.assertEqual(rel.integrity(self.db_path), 'ok')
        self.assertEqual(rel.db_rows(self.db_path)[-1], (3, 'Сохранён до сбоя', 10, 3, 15, 2))

        # The next start opens the database as the kill left it.
        again = self.start('durability-editor-restart')
        self.assertEqual(self.list_titles(again.session),
                         ['Сохранён до сбоя', 'Timer max example', 'Timer mini example'])

    def burst_then_kill(self, program, tag, at_least):
        """Starts the writers, waits until at least `at_least` steps have
        answered, reads what has answered and kills the program at once.
        Returns (answered steps per writer, inserted ids by title)."""
        s = program.session
        self.assertIs(s.execute(START_WRITERS, rel.store_key(self.home), tag, WRITERS, rel.INSERT_TIMER_SQL,
                                rel.UPDATE_TIMER_SQL, rel.DELETE_TIMER_SQL), True)
        s.wait_until(lambda: sum(s.execute('return window.__burst.answered')) >= at_least,
                     timeout=120, message=f'{at_least} answered writes')
        seen = s.execute('return window.__burst')
        program.kill()
        self.assertEqual(seen['errors'], [])
        return seen['answered'], seen['ids']

    def check_writers(self, tag, answered, ids, rows):
        """Each writer's rows must be exactly the state after some prefix of
        its steps that holds every step seen answered: nothing answered is
        lost, nothing is half applied, no inserted id moved."""
        for w, seen in enumerate(answered):
            prefix = f'{tag}{w}-'
            mine = {title: tuple(values) for _id, title, *values in rows if title.startswith(prefix)}
            found = None
            for m, state in writer_states(tag, w):
                if m > seen + 100_000:
                    break
                if m >= seen and state == mine:
                    found = m
                    break
            self.assertIsNotNone(found, f'writer {w}: the rows match no sequence of its first {seen}+ steps')
            by_title = {title: row_id for row_id, title, *_ in rows}
            for title in mine:
                if title in ids:
                    self.assertEqual(by_title[title], ids[title], title)

    def test_writes_answered_before_a_kill_in_a_burst_are_all_there(self):
        first = self.start('durability-burst-1')
        self.list_titles(first.session)
        answered_a, ids_a = self.burst_then_kill(first, 'a', at_least=1500)

        # The next start opens the killed program's database (its log and
        # shared-memory files left behind) and takes another burst and kill.
        second = self.start('durability-burst-2')
        self.list_titles(second.session)
        answered_b, ids_b = self.burst_then_kill(second, 'b', at_least=500)

        self.assertEqual(rel.integrity(self.db_path), 'ok')
        rows = rel.db_rows(self.db_path)
        self.check_writers('a', answered_a, ids_a, rows)
        self.check_writers('b', answered_b, ids_b, rows)
        self.assertEqual([r[1] for r in rows[:2]], ['Timer mini example', 'Timer max example'])
        self.assertEqual(len(rows), len({r[0] for r in rows}))


MIB = 1024 * 1024

# Starts a write of size bytes (all 0x5A) to path without waiting for it.
START_FILE_WRITE = '''
  const [size, path] = arguments;
  shellBridge.invoke('plugin:fs|write_text_file', new Uint8Array(size).fill(0x5A),
                     {headers: {path: encodeURIComponent(path), options: '{}'}});
'''


def new_file_open(pid, folder, target):
    """Whether the process has a file of the folder open other than target:
    a write's new file, named or not."""
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            opened = os.readlink(f'/proc/{pid}/fd/{fd}')
        except OSError:
            continue
        if opened.startswith(f'{folder}/') and opened != str(target):
            return True
    return False


class KilledDuringAFileWrite(rel.ProgramCase):
    def test_kills_during_large_file_writes_leave_nothing_behind(self):
        folder = self.home.config_dir
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / 'large.bin'
        old = b'[sound]\nsound_id = "alarm_beep"\n'
        target.write_bytes(old)
        new_digest = hashlib.sha256(b'\x5a' * (48 * MIB)).hexdigest()
        # Killed while the new file is being written, and a little later.
        for n, delay in enumerate((0, 0.02, 0.1)):
            program = self.start(f'file-write-kill-{n}')
            pid = program.program_pid()
            program.session.execute(START_FILE_WRITE, 48 * MIB, str(target))
            harness.wait_until(lambda: new_file_open(pid, folder, target), timeout=60, interval=0.002,
                               message='the write to open its new file')
            time.sleep(delay)
            program.kill()
            content = target.read_bytes()
            self.assertTrue(content == old or hashlib.sha256(content).hexdigest() == new_digest,
                            f'after kill {n}: {len(content)} bytes, neither the old content nor the new')
            self.assertEqual(sorted(os.listdir(folder)), ['large.bin'], f'after kill {n}')
        # A start removes what an older program's kill left (the form of its names).
        (folder / '.okno-write-2147483646-3').write_bytes(b'left behind')
        again = self.start('file-write-kill-restart')
        self.list_titles(again.session)
        harness.wait_until(lambda: sorted(os.listdir(folder)) == ['large.bin'], timeout=10,
                           message='the leftover to be removed')


if __name__ == '__main__':
    unittest.main()
