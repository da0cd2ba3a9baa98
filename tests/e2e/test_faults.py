"""Faults on disk: a timer.db that cannot be used, a configuration directory
that cannot be made, a config.toml that is a directory or a FIFO, a full disk,
a file-size limit, a configuration folder swapped for a link. Each gets its
page text or refusal, the program keeps answering, and nothing else on disk
changes."""

import ctypes
import os
import resource
import stat
import threading
import unittest
import urllib.parse

import harness
import reliability as rel

ENTER = '\ue007'
TOP = 'ion-router-outlet > .ion-page:not(.ion-page-hidden)'
UNABLE_TO_OPEN = 'error returned from database: (code: 14) unable to open database file'

# Writes arguments[0] bytes "x" to config.toml with the options header
# arguments[1]; answers {ok} or {error}.
WRITE_BYTES = '''
  const [size, options, done] = arguments;
  shellBridge.invoke('plugin:fs|write_text_file', new Uint8Array(size).fill(120),
                     {headers: {path: 'config.toml', options}})
    .then((v) => done({ok: v}), (e) => done({error: String(e)}));
'''

# Opens the run page of a preset inside the running client, recording the
# page's unhandled rejections first (that is where a failing alarm ends up).
OPEN_RUN_PAGE = '''
  window.__rejections = [];
  window.addEventListener('unhandledrejection', (e) => window.__rejections.push(String(e.reason)));
  document.querySelector('#app').__vue_app__.config.globalProperties.$router.push(arguments[0]);
'''
RUN_PAGE = '''
  const page = document.querySelector('.timer-page-container');
  if (!page) return null;
  const text = (css) => page.querySelector(css)?.textContent.trim() ?? null;
  return {time: text('.time-text'), labels: [text('.label-left'), text('.label-right')],
          error: text('.timer-error'),
          buttons: ['btn-stop', 'btn-start', 'btn-pause']
            .filter((id) => getComputedStyle(page.querySelector('#' + id)).display !== 'none'),
          rejections: window.__rejections};
'''


def start_without_dac_override(start):
    """Runs start() in a thread whose capability bounding set lacks
    CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH: the processes it starts (and
    theirs) are then refused files that their mode denies, even as root.
    Capabilities belong to the thread, so the test process keeps its own."""
    result = {}

    def run():
        libc = ctypes.CDLL(None, use_errno=True)
        for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if libc.prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                result['error'] = OSError(ctypes.get_errno(), 'PR_CAPBSET_DROP')
                return
        try:
            result['value'] = start()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            result['error'] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if 'error' in result:
        raise result['error']
    return result['value']


class Faults(unittest.TestCase):
    def setUp(self):
        self.display = harness.Display().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)

    def new_home(self):
        home = harness.Home().__enter__()
        self.addCleanup(home.__exit__, None, None, None)
        return home

    def start(self, home, name, launch=None):
        """The program on home; launch(fn), when given, runs its start."""
        program = rel.Running(self.display, home, name)
        (launch or (lambda fn: fn()))(program.__enter__)
        self.addCleanup(program.__exit__, None, None, None)
        return program

    def stop(self, program):
        program.__exit__(None, None, None)

    def list_failure(self, s):
        """Waits for the list page's load to fail; then starts the client
        afresh to see the console line of the failed opening. Returns the
        failure value written with it."""
        s.wait_until(lambda: [e.text for e in s.find_all(f'{TOP} .error-message')] == ['Ошибка загрузки таймеров'],
                     timeout=harness.LOAD_TIMEOUT, message='the list error')
        self.assertEqual(s.find_all(f'{TOP} .timer-card'), [])
        self.assertIs(s.execute_async(rel.RESTART_CLIENT_RECORDING_CONSOLE), True)
        s.wait_until(lambda: s.execute('return window.__consoleErrors.length') > 0
                     and s.find_all(f'{TOP} .error-message'), message='the console line')
        lines = s.execute('return window.__consoleErrors')
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0][0], 'Ошибка инициализации базы данных')
        return lines[0][1]

    def assert_still_answering(self, s, home):
        self.assertEqual(s.invoke('plugin:path|resolve_directory', {'directory': 15}), {'ok': str(home.data_dir)})

    def run_zero_phase(self, s, preset_id):
        """Opens the run page of a 0-minute preset and starts it; returns the
        page once the phase has ended."""
        s.execute(OPEN_RUN_PAGE, f'/timer/{preset_id}')
        s.wait_until(lambda: (s.execute(RUN_PAGE) or {}).get('buttons') == ['btn-start'],
                     message='the run page ready')
        # The page stack takes no click during its forward transition.
        s.wait_until(lambda: s.execute('''
            const page = document.querySelector('.timer-page-container').closest('.ion-page');
            return !page.classList.contains('ion-page-invisible') &&
              [...document.querySelectorAll('ion-router-outlet > .ion-page')]
                .every((p) => p === page || p.classList.contains('ion-page-hidden'));
        '''), message='the forward transition to end')
        s.find('.timer-page-container #btn-start').click()
        # A 0-minute phase runs out on the first tick; its end comes a second later.
        return s.wait_until(lambda: (lambda p: p if p['rejections'] else None)(s.execute(RUN_PAGE)),
                            message='the end of the phase')

    def assert_ends_silently(self, page, title, reason):
        self.assertEqual(page['time'], '00:00:00')
        self.assertEqual(page['labels'], [title, 'Помидор'])
        self.assertEqual(page['buttons'], ['btn-stop'])
        self.assertIsNone(page['error'])
        self.assertEqual(set(page['rejections']), {reason})

    # -- timer.db ---------------------------------------------------------------

    def test_a_database_that_cannot_be_used(self):
        def directory(home, path):
            path.mkdir()
            (path / 'keep').write_bytes(b'x')

        def not_a_database(home, path):
            path.write_bytes(b'this is not an SQLite database\n' * 64)

        def unreadable(home, path):
            rel.prepare_database(home, [('Скрытый', 25, 5, 15, 4)])
            path.chmod(0)

        cases = [
            ('directory', directory, UNABLE_TO_OPEN),
            ('unreadable', unreadable, UNABLE_TO_OPEN),
            ('not a database', not_a_database, 'error returned from database: (code: 26) file is not a database'),
        ]
        for name, make, failure in cases:
            with self.subTest(timer_db=name):
                home = self.new_home()
                home.config_dir.mkdir(parents=True)
                (home.config_dir / 'config.toml').write_bytes(rel.DEFAULT_CONFIG)
                home.data_dir.mkdir(parents=True, exist_ok=True)
                make(home, home.data_dir / 'timer.db')
                before = rel.snapshot(home)

                launch = start_without_dac_override if name == 'unreadable' and os.geteuid() == 0 else None
                program = self.start(home, f'fault-db-{name.replace(" ", "-")}', launch)
                s = program.session
                self.assertEqual(self.list_failure(s), failure)
                self.assertEqual(s.invoke('plugin:sql|load', {'db': rel.store_key(home)}),
                                 {'ok': rel.store_key(home)} if name == 'not a database' else
                                 {'error': failure, 'reason_type': 'string', 'is_error': False})
                self.assert_still_answering(s, home)
                self.stop(program)
                self.assertEqual(rel.snapshot(home), before)

    # -- the configuration ------------------------------------------------------

    def test_a_configuration_directory_that_cannot_be_made(self):
        home = self.new_home()
        home.config_home.rmdir()
        home.config_home.write_bytes(b'XDG_CONFIG_HOME is this file\n')
        home.data_dir.mkdir(parents=True)  # made by the program before its web view
        before = rel.snapshot(home)

        program = self.start(home, 'fault-config-dir')
        s = program.session
        failure = self.list_failure(s)
        self.assertEqual(failure, f'failed to create directory {home.config_dir}: Not a directory')
        config = home.config_dir / 'config.toml'
        read = s.invoke('plugin:fs|read_text_file', {'path': 'config.toml', 'options': {'baseDir': 13}})
        self.assertEqual(read['error'], f'failed to open file at path: {config} with error: Not a directory')
        write = s.invoke('plugin:fs|write_text_file', list(rel.DEFAULT_CONFIG),
                         {'headers': {'path': 'config.toml', 'options': '{"baseDir":13}'}}, raw=True)
        self.assertEqual(write['error'], f'failed to open file at path: {config} with error: Not a directory')
        self.assert_still_answering(s, home)
        self.stop(program)
        self.assertEqual(rel.snapshot(home), before)

    def test_a_config_file_that_is_a_directory(self):
        home = self.new_home()
        rel.prepare_database(home, [('Ноль', 0, 0, 0, 1)])
        config = home.config_dir / 'config.toml'
        config.mkdir(parents=True)
        before = rel.snapshot(home)

        program = self.start(home, 'fault-config-file')
        s = program.session
        s.wait_until(lambda: s.find_all('.timer-card'), message='the list')
        read = s.invoke('plugin:fs|read_text_file', {'path': 'config.toml', 'options': {'baseDir': 13}})
        self.assertEqual(read['error'],
                         f'failed to read file as text at path: {config} with error: Is a directory')
        write_failure = f'failed to open file at path: {config} with error: Is a directory'
        write = s.invoke('plugin:fs|write_text_file', list(rel.DEFAULT_CONFIG),
                         {'headers': {'path': 'config.toml', 'options': '{"baseDir":13}'}}, raw=True)
        self.assertEqual(write['error'], write_failure)
        # The run page cannot read the file, nor write the default over it.
        self.assert_ends_silently(self.run_zero_phase(s, 1), 'Ноль', write_failure)
        self.assert_still_answering(s, home)
        self.stop(program)
        self.assertEqual(rel.snapshot(home), before)
        self.assertEqual(rel.db_rows(home.data_dir / 'timer.db'), [(1, 'Ноль', 0, 0, 0, 1)])

    def test_a_config_file_that_is_a_fifo(self):
        home = self.new_home()
        rel.prepare_database(home, [('Ноль', 0, 0, 0, 1)])
        config = home.config_dir / 'config.toml'
        home.config_dir.mkdir(parents=True)
        os.mkfifo(config)
        before = rel.snapshot(home)

        program = self.start(home, 'fault-config-fifo')
        s = program.session
        s.wait_until(lambda: s.find_all(f'{TOP} .timer-card'), message='the list')
        refused = f'failed to open file at path: {config} with error: Not a regular file: a named pipe (FIFO)'
        # More reads at once than the shell has workers: none of them may wait
        # on the FIFO for a writer.
        reads = s.execute_async('''
            const done = arguments[0];
            const read = () => shellBridge.invoke('plugin:fs|read_text_file',
                                                  {path: 'config.toml', options: {baseDir: 13}});
            Promise.allSettled(Array.from({length: 24}, read))
              .then((all) => done(all.map((r) => r.status === 'rejected' ? r.reason : 'answered')));
        ''')
        self.assertEqual(reads, [refused] * 24)
        write = s.invoke('plugin:fs|write_text_file', list(rel.DEFAULT_CONFIG),
                         {'headers': {'path': 'config.toml', 'options': '{"baseDir":13}'}}, raw=True)
        self.assertEqual(write['error'], refused)
        # The run page cannot read the file, nor write the default over it.
        self.assert_ends_silently(self.run_zero_phase(s, 1), 'Ноль', refused)
        # The list page still loads.
        s.execute(OPEN_RUN_PAGE, '/timers')
        s.wait_until(lambda: s.path() == '/timers' and
                     [e.text for e in s.find_all(f'{TOP} .timer-card .timer-title')] == ['Ноль'],
                     message='the list page again')
        self.assert_still_answering(s, home)
        # Closing the window ends the program.
        pid = program.program_pid()
        s.close_window()
        harness.wait_until(lambda: not harness.pid_alive(pid), timeout=30, message='the program to end')
        self.stop(program)
        self.assertEqual(rel.snapshot(home), before)
        self.assertTrue(stat.S_ISFIFO(config.lstat().st_mode))

    # -- a full disk ------------------------------------------------------------

    def test_a_full_disk_during_a_write(self):
        if not rel.Tmpfs.available():
            self.skipTest('no tmpfs can be mounted here (needs root with mount rights)')
        home = self.new_home()
        data = rel.Tmpfs(home.data_dir, '4m').__enter__()
        self.addCleanup(data.__exit__, None, None, None)
        conf = rel.Tmpfs(home.config_dir, '64k').__enter__()
        self.addCleanup(conf.__exit__, None, None, None)

        program = self.start(home, 'fault-full-disk')  # ends before the unmounts
        s = program.session
        key = rel.store_key(home)
        s.wait_until(lambda: s.find_all('.timer-card'), message='the list')

        def execute(query, values):
            return s.invoke('plugin:sql|execute', {'db': key, 'query': query, 'values': values})

        self.assertEqual(execute(rel.INSERT_TIMER_SQL, ['Ноль', 0, 0, 0, 1]), {'ok': [1, 3]})
        stored = s.invoke('plugin:sql|select', {'db': key, 'query': rel.LIST_TIMERS_SQL, 'values': []})['ok']
        before = rel.snapshot(home)

        # The database's disk is full: the editor's save fails with its text,
        # a direct insert with SQLite's.
        fillers = [data.fill()]
        s.find(f'{TOP} .add-timer-button').click()
        s.wait_until(lambda: s.path() == '/timer-update/new' and s.find_all(f'{TOP} .title-input'),
                     message='the editor')
        s.find(f'{TOP} .title-input').send_keys('Не поместился' + ENTER)
        s.wait_until(lambda: [e.text for e in s.find_all(f'{TOP} .state-card.error')] == ['Ошибка сохранения таймера'],
                     message='the save error')
        full = {'error': 'error returned from database: (code: 13) database or disk is full',
                'reason_type': 'string', 'is_error': False}
        self.assertEqual(execute(rel.INSERT_TIMER_SQL, ['x' * 100_000, 1, 1, 1, 1]), full)
        self.assertEqual(s.invoke('plugin:sql|select', {'db': key, 'query': rel.LIST_TIMERS_SQL, 'values': []}),
                         {'ok': stored})

        # The configuration's disk is full: writing the default fails, and
        # the run page's alarm ends silently.
        fillers.append(conf.fill())
        config = home.config_dir / 'config.toml'
        no_space = f'failed to write bytes to file at path: {config} with error: No space left on device'
        self.assert_ends_silently(self.run_zero_phase(s, 3), 'Ноль', no_space)
        write = s.invoke('plugin:fs|write_text_file', list(rel.DEFAULT_CONFIG),
                         {'headers': {'path': 'config.toml', 'options': '{"baseDir":13}'}}, raw=True)
        self.assertEqual(write['error'], no_space)
        self.assertFalse(config.exists())

        # With room again, writes answer; the failed ones left nothing.
        for filler in fillers:
            filler.unlink()
        self.assertEqual(execute(rel.INSERT_TIMER_SQL, ['Поместился', 25, 5, 15, 4]), {'ok': [1, 4]})
        self.stop(program)
        after = rel.snapshot(home)
        after.pop(str((home.data_dir / 'timer.db').relative_to(home.root)))
        before.pop(str((home.data_dir / 'timer.db').relative_to(home.root)))
        self.assertEqual(after, before)
        db_file = home.data_dir / 'timer.db'
        self.assertEqual(rel.integrity(db_file), 'ok')
        self.assertEqual(rel.db_rows(db_file), [
            (1, 'Timer mini example', 10, 3, 15, 2), (2, 'Timer max example', 90, 10, 40, 8),
            (3, 'Ноль', 0, 0, 0, 1), (4, 'Поместился', 25, 5, 15, 4)])

    def test_a_failed_write_keeps_the_old_content(self):
        """A write of 1 MiB stopped by a full disk (a 64 KiB tmpfs as the
        configuration folder) or by a file-size limit set on the running
        program is refused with the system's text, replacing or appending;
        config.toml keeps its old content whole and the program goes on."""
        cases = [('full disk', 'No space left on device'), ('file-size limit', 'File too large')]
        for fault, reason in cases:
            with self.subTest(fault=fault):
                home = self.new_home()
                if fault == 'full disk':
                    if not rel.Tmpfs.available():
                        self.skipTest('no tmpfs can be mounted here (needs root with mount rights)')
                    disk = rel.Tmpfs(home.config_dir, '64k').__enter__()
                    self.addCleanup(disk.__exit__, None, None, None)
                else:
                    home.config_dir.mkdir(parents=True)
                config = home.config_dir / 'config.toml'
                config.write_bytes(rel.DEFAULT_CONFIG)
                program = self.start(home, f'fault-keep-{fault.replace(" ", "-")}')
                s = program.session
                s.wait_until(lambda: s.find_all(f'{TOP} .timer-card'), message='the list')
                if fault == 'file-size limit':
                    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
                    resource.prlimit(program.program_pid(), resource.RLIMIT_FSIZE, (64 * 1024, hard))

                refused = {'error': f'failed to write bytes to file at path: {config} with error: {reason}'}
                for options in ('{"baseDir":13}', '{"baseDir":13,"append":true}'):
                    self.assertEqual(s.execute_async(WRITE_BYTES, 1 << 20, options), refused, options)
                    self.assertEqual(config.read_bytes(), rel.DEFAULT_CONFIG, options)
                self.assertEqual(os.listdir(home.config_dir), ['config.toml'])
                self.assert_still_answering(s, home)
                self.assertEqual(s.invoke('plugin:fs|read_text_file', {'path': 'config.toml', 'options': {'baseDir': 13}}),
                                 {'ok': {'bytes': list(rel.DEFAULT_CONFIG)}})
                self.assertEqual(s.execute_async(WRITE_BYTES, 1024, '{"baseDir":13}'), {'ok': None})
                self.assertEqual(config.read_bytes(), b'x' * 1024)
                self.stop(program)

    # -- the configuration folder swapped ---------------------------------------

    def test_a_configuration_folder_swapped_for_a_link(self):
        """The configuration folder is a link to a folder elsewhere at the
        first file call, then a real folder: from then on the folder
        elsewhere is out of reach, and the real folder is the one written."""
        home = self.new_home()
        elsewhere = home.root / 'out'
        elsewhere.mkdir()
        (elsewhere / 'config.toml').write_bytes(rel.DEFAULT_CONFIG)
        home.config_dir.symlink_to(elsewhere, target_is_directory=True)

        program = self.start(home, 'fault-config-swapped')
        s = program.session
        read_config = {'path': 'config.toml', 'options': {'baseDir': 13}}
        self.assertEqual(s.invoke('plugin:fs|read_text_file', read_config),
                         {'ok': {'bytes': list(rel.DEFAULT_CONFIG)}})

        home.config_dir.unlink()
        home.config_dir.mkdir()
        pwn = elsewhere / 'pwn.txt'
        write = s.invoke('plugin:fs|write_text_file', list(b'pwned'),
                         {'headers': {'path': urllib.parse.quote(str(pwn), safe=''), 'options': '{}'}}, raw=True)
        self.assertEqual(write['error'], f'forbidden path: {pwn}')
        read = s.invoke('plugin:fs|read_text_file', {'path': str(elsewhere / 'config.toml')})
        self.assertEqual(read['error'], f'forbidden path: {elsewhere / "config.toml"}')
        self.assertEqual(sorted(os.listdir(elsewhere)), ['config.toml'])

        self.assertEqual(s.invoke('plugin:fs|read_text_file', read_config)['error'],
                         f'failed to open file at path: {home.config_dir / "config.toml"} '
                         'with error: No such file or directory')
        write = s.invoke('plugin:fs|write_text_file', list(b'[sound]\n'),
                         {'headers': {'path': 'config.toml', 'options': '{"baseDir":13}'}}, raw=True)
        self.assertEqual(write, {'ok': None})
        self.assertEqual((home.config_dir / 'config.toml').read_bytes(), b'[sound]\n')
        self.assertEqual((elsewhere / 'config.toml').read_bytes(), rel.DEFAULT_CONFIG)
        self.assert_still_answering(s, home)


if __name__ == '__main__':
    unittest.main()
