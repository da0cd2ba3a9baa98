"""The program under test: under WebDriver with its first page loaded (App
and the test case classes), or started directly for its exit code and
output (Program)."""

import subprocess
import unittest
from pathlib import Path

from .display import Display
from .home import Home, program_env
from .paths import artifacts_dir, binary_path
from .process import descendant_pids, end_pids, stop_process
from .wait import DEFAULT_TIMEOUT, LOAD_TIMEOUT
from .webdriver import Driver, Session


class App:
    """Display + home + driver + session: the program running under
    automation, with its first page loaded."""

    def __init__(self, name='app', binary=None, wait_css=None):
        self.name = name
        self.binary = binary or binary_path()
        self.wait_css = wait_css
        self._stack = []

    def __enter__(self):
        try:
            self.display = self._push(Display())
            self.home = self._push(Home())
            self.driver = self._push(Driver(self.display.name, self.home,
                                            log_path=artifacts_dir() / f'{self.name}.log'))
            self.session = Session(self.driver, self.binary)
            self._stack.append(_Closer(self._quit))
            self.session.wait_loaded()
            if self.wait_css:
                self.session.wait_for(self.wait_css, timeout=LOAD_TIMEOUT)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _quit(self):
        pids = self.driver.program_pids()
        self.session.quit()
        end_pids(pids, timeout=10)

    def _push(self, cm):
        value = cm.__enter__()
        self._stack.append(cm)
        return value

    def web_process_pids(self):
        """PIDs of the program's web content processes."""
        out = []
        for pid in self.driver.program_pids():
            try:
                if Path(f'/proc/{pid}/comm').read_text().startswith('WebKitWebProces'):
                    out.append(pid)
            except OSError:
                pass
        return out

    def log_text(self):
        """What the driver and the program wrote (the program's stderr)."""
        return self.driver.log_path.read_text(errors='replace')

    def __exit__(self, *exc):
        while self._stack:
            try:
                self._stack.pop().__exit__(None, None, None)
            except Exception:  # noqa: BLE001 - clean up the rest regardless
                pass


class _Closer:
    def __init__(self, fn):
        self.fn = fn

    def __exit__(self, *exc):
        self.fn()


class AppTestCase(unittest.TestCase):
    """A test case whose every test method gets a fresh program (self.app,
    self.session) with the list page's heading shown."""

    wait_css = '.page-header h1'

    def setUp(self):
        self.app = App(name=self.id().split('.')[-1], wait_css=self.wait_css).__enter__()
        self.addCleanup(self.app.__exit__, None, None, None)
        self.session = self.app.session


class SharedAppTestCase(unittest.TestCase):
    """A test case whose test methods share one program (cls.app,
    cls.session), started once for the class. Tests must leave the page as
    they found it (or not depend on each other's state)."""

    wait_css = '.page-header h1'

    @classmethod
    def setUpClass(cls):
        cls.app = App(name=cls.__name__, wait_css=cls.wait_css).__enter__()
        cls.session = cls.app.session

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)


# -- running the program directly ---------------------------------------------

class Program:
    """The binary started directly (no WebDriver), its output in files."""

    def __init__(self, argv, env, out_dir):
        out_dir = Path(out_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
        self.stdout_path = out_dir / 'stdout.txt'
        self.stderr_path = out_dir / 'stderr.txt'
        with open(self.stdout_path, 'wb') as out, open(self.stderr_path, 'wb') as err:
            self.proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end; returns its exit code."""
        return self.proc.wait(timeout=timeout)

    def remember_helpers(self):
        """Notes the program's helper processes (the web view's), so that
        stop() also waits for them."""
        self.helpers = sorted(set(getattr(self, 'helpers', [])) | set(descendant_pids(self.proc.pid)))

    @property
    def stdout(self):
        return self.stdout_path.read_bytes()

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors='replace')

    def stop(self):
        stop_process(self.proc)
        end_pids(getattr(self, 'helpers', []), timeout=10)


def run_program(argv, display, home, out_dir, extra_env=None):
    """Starts argv (the binary and its arguments) with the temp home and the
    display (None: no display at all)."""
    return Program(argv, program_env(display, home, extra=extra_env), out_dir)
