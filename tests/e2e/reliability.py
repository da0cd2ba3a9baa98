"""Helpers shared by the end-to-end tests: the program under
WebDriver on a home folder the test prepares, its PID, the store's SQL texts,
snapshots of the home folder and a tmpfs mount."""

import os
import re
import shlex
import shutil
import signal
import sqlite3
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness

# The timer store's statements, read from the client's store module (where
# they are plain string literals), so that they are exactly what it sends.
STORE_MODULE = Path(__file__).resolve().parents[2] / 'client' / 'src' / 'stores' / 'timerStore.js'
_SQL_CONSTANT = re.compile(r"""(?:export\s+)?const\s+([A-Z_]+_SQL)\s*=\s*(`[^`$]*`|'[^'\\\n]*')\s*;""")


def store_sql_texts(source=None):
    """{name: text} of every *_SQL string constant of the store module."""
    source = STORE_MODULE.read_text(encoding='utf-8') if source is None else source
    return {m.group(1): m.group(2)[1:-1] for m in _SQL_CONSTANT.finditer(source)}


def _store_sql(name):
    texts = store_sql_texts()
    if name not in texts:
        raise RuntimeError(f'{STORE_MODULE} has no plain string constant {name}')
    return texts[name]


INSERT_TIMER_SQL = _store_sql('INSERT_TIMER_SQL')
UPDATE_TIMER_SQL = _store_sql('UPDATE_TIMER_SQL')
DELETE_TIMER_SQL = _store_sql('DELETE_TIMER_SQL')
GET_TIMER_SQL = _store_sql('GET_TIMER_SQL')
LIST_TIMERS_SQL = _store_sql('LIST_TIMERS_SQL')
SCHEMA_SQL = _store_sql('SCHEMA_SQL')

DEFAULT_CONFIG = '# Конфиг таймера\n\n[sound]\nsound_id = "alarm_beep"\n'.encode('utf-8')

# A statement that never ends.
ENDLESS_SQL = 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) AS n FROM c'

# Starts a call without waiting for it; its outcome lands in window[name].
START_CALL = '''
  const [name, cmd, payload] = arguments;
  window[name] = null;
  shellBridge.invoke(cmd, payload).then((v) => { window[name] = {ok: v}; },
                                        (e) => { window[name] = {error: String(e)}; });
'''

# Starts the client's main module afresh inside the current document with
# console.error recorded first (the page's own start runs before any
# WebDriver script could listen). The lines land in window.__consoleErrors.
RESTART_CLIENT_RECORDING_CONSOLE = '''
  const done = arguments[0];
  const lines = [];
  const original = console.error;
  console.error = (...args) => { lines.push(args.map(String)); original.apply(console, args); };
  document.querySelector('#app').__vue_app__.unmount();
  window.__consoleErrors = lines;
  const main = document.querySelector('script[type=module]').src;
  import(main + '?restart').then(() => done(true), (e) => done(String(e)));
'''


def store_key(home):
    """The database URL (and connection key) the store uses."""
    return f'sqlite:{home.data_dir}/timer.db'


def db_rows(path):
    """Every row of the timer table, ordered by id, id first. (Closed at
    once: a connection left open keeps its inode's log index in this process,
    which a file renamed over that path later would share.)"""
    db = sqlite3.connect(path)
    try:
        return db.execute('SELECT id, title, pomodoro_time, break_time, break_long_time, count_pomodoro '
                          'FROM timer ORDER BY id').fetchall()
    finally:
        db.close()


def integrity(path):
    """PRAGMA integrity_check of a database file, as one text ("ok")."""
    db = sqlite3.connect(path)
    try:
        return '\n'.join(r[0] for r in db.execute('PRAGMA integrity_check'))
    finally:
        db.close()


def prepare_database(home, presets=()):
    """timer.db with the store's table and the given presets (title and the
    four numbers) before the program starts."""
    home.data_dir.mkdir(parents=True, exist_ok=True)
    db = sqlite3.connect(home.data_dir / 'timer.db')
    try:
        db.execute('PRAGMA journal_mode = WAL')
        db.executescript(SCHEMA_SQL)
        db.executemany(INSERT_TIMER_SQL, presets)
        db.commit()
    finally:
        db.close()


class Running:
    """The program under WebDriver on a display and a home folder that the
    caller owns; the first page has loaded. Leaving it ends the program and
    every process below the driver."""

    def __init__(self, display, home, name, binary=None):
        self.display = display
        self.home = home
        self.name = name
        self.binary = binary  # the program to start (default: the built one)
        self.driver = None
        self.session = None

    def __enter__(self):
        self.driver = harness.Driver(self.display.name, self.home,
                                     log_path=harness.artifacts_dir() / f'{self.name}.log').__enter__()
        try:
            self.session = harness.Session(self.driver, binary=self.binary)
            self.session.wait_loaded()
            self.session.wait_for('.page-header h1', timeout=harness.LOAD_TIMEOUT)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def program_pid(self):
        """The program itself: the process below the driver running the
        binary (its child, or its grandchild under a wrapper)."""
        binary = harness.binary_path()
        for pid in harness.descendant_pids(self.driver.proc.pid):
            try:
                if os.readlink(f'/proc/{pid}/exe') == binary:
                    return pid
            except OSError:
                continue
        raise AssertionError('the program is not running')

    def kill(self):
        """SIGKILL to the program alone, at once; then waits until it and its
        helper processes are gone. The WebDriver session dies with it."""
        helpers = self.driver.program_pids()
        os.kill(self.program_pid(), signal.SIGKILL)
        harness.end_pids(helpers, timeout=10)

    def __exit__(self, *exc):
        if self.driver is None:
            return
        pids = self.driver.program_pids()
        if self.session is not None:
            self.session.quit()
        harness.end_pids(pids, timeout=10)
        self.driver.__exit__(None, None, None)
        self.driver = None


WINDOW_TITLE = 'Тикора'


class Closable(Running):
    """The program under WebDriver through a wrapper that records its exit
    code in a file (the driver is its parent and keeps the code to itself)."""

    def __init__(self, display, home, name):
        self.folder = Path(tempfile.mkdtemp(prefix='tikora-closable-'))
        self.exit_file = self.folder / 'exit-code'
        wrapper = self.folder / 'tikora'
        wrapper.write_text(f'#!/bin/sh\n{shlex.quote(harness.binary_path())} "$@"\n'
                           f'echo $? > {shlex.quote(str(self.exit_file))}\n')
        wrapper.chmod(stat.S_IRWXU)
        self.closed_at = None
        self.window = None
        super().__init__(display, home, name, binary=str(wrapper))

    def find_window(self):
        """The program's window (by its _NET_WM_PID)."""
        if self.window is None:
            pid = self.program_pid()
            expected = f'_NET_WM_PID(CARDINAL) = {pid}'
            windows = [wid for wid, _ in harness.find_windows(self.display.name, WINDOW_TITLE)
                       if harness.window_property(self.display.name, wid, '_NET_WM_PID') == expected]
            if len(windows) != 1:
                raise AssertionError(f'windows of the program {pid}: {windows}')
            self.window = windows[0]
        return self.window

    def close(self):
        """Closes the program's window as a window manager does and returns
        at once (WebDriver's close waits for the program); closed_at: when,
        on the monotonic clock."""
        window = self.find_window()
        self.closed_at = time.monotonic()
        harness.close_window_x11(self.display.name, window)

    def exit_code(self, timeout=60):
        """Waits for the program to end; its exit code."""
        code = harness.wait_until(lambda: self.exit_file.read_text().strip() if self.exit_file.exists() else None,
                                  timeout=timeout, interval=0.05, message='the program to exit')
        return int(code)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        shutil.rmtree(self.folder, ignore_errors=True)


# The page on top of the outlet.
TOP = 'ion-router-outlet > .ion-page:not(.ion-page-hidden)'


class ProgramCase(unittest.TestCase):
    """A display and a home folder per test, programs started on them in
    turn (start), and the list page's titles (list_titles)."""

    def setUp(self):
        self.display = harness.Display().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        self.home = harness.Home().__enter__()
        self.addCleanup(self.home.__exit__, None, None, None)
        self.db_path = self.home.data_dir / 'timer.db'

    def start(self, name, kind=Running):
        program = kind(self.display, self.home, name).__enter__()
        self.addCleanup(program.__exit__, None, None, None)
        return program

    def list_titles(self, s):
        s.wait_until(lambda: s.path() == '/timers' and not s.find_all(f'{TOP} .loading'),
                     timeout=harness.LOAD_TIMEOUT, message='the list to load')
        self.assertEqual(s.find_all(f'{TOP} .error-message'), [])
        return s.execute('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())',
                         f'{TOP} .timer-title')


def snapshot(home):
    """Every entry under the temp home: type, and for files size and
    modification time. Left out: what the web view keeps in its data folder
    (the local-data directory, except timer.db), the cache and runtime
    folders, and the database's log and shared-memory files, which SQLite
    rewrites on every access (the database's content is checked by SQL)."""
    root = home.root
    skip_trees = {home.cache_home, home.runtime_dir}
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        here = Path(dirpath)
        dirnames[:] = [d for d in dirnames if here / d not in skip_trees]
        for name in dirnames + filenames:
            path = here / name
            if here == home.data_dir and not name.startswith('timer.db'):
                if name in dirnames:
                    dirnames.remove(name)
                continue
            if name.endswith(('timer.db-wal', 'timer.db-shm')):
                continue
            st = path.lstat()
            rel = str(path.relative_to(root))
            if path.is_symlink():
                entries[rel] = ('link', os.readlink(path))
            elif path.is_dir():
                entries[rel] = ('dir', st.st_mode & 0o7777)
            else:
                entries[rel] = ('file', st.st_size, st.st_mtime_ns, st.st_mode & 0o7777)
    return entries


class Tmpfs:
    """A small tmpfs mounted on a folder (root with mount rights only); the
    folder is made when missing. Unmounted on leaving."""

    def __init__(self, path, size):
        self.path = Path(path)
        self.size = size
        self.mounted = False

    @staticmethod
    def available():
        if os.geteuid() != 0 or not shutil.which('mount'):
            return False
        probe = Path(tempfile.mkdtemp(prefix='tikora-mount-'))
        try:
            ok = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', str(probe)],
                                capture_output=True).returncode == 0
            if ok:
                subprocess.run(['umount', str(probe)], check=True)
            return ok
        finally:
            probe.rmdir()

    def __enter__(self):
        self.path.mkdir(parents=True, exist_ok=True)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={self.size},mode=0755', 'tmpfs', str(self.path)],
                       check=True, capture_output=True)
        self.mounted = True
        return self

    def fill(self, name='filler'):
        """Writes a file of zeros until the folder's file system is full;
        returns its path."""
        path = self.path / name
        with open(path, 'wb', buffering=0) as f:
            chunk = b'\0' * 4096
            try:
                while True:
                    f.write(chunk)
            except OSError as e:
                if e.errno != 28:  # ENOSPC
                    raise
        return path

    def __exit__(self, *exc):
        if self.mounted:
            if subprocess.run(['umount', str(self.path)], capture_output=True).returncode != 0:
                subprocess.run(['umount', '-l', str(self.path)], capture_output=True)
            self.mounted = False
