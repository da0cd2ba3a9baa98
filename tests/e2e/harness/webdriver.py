"""End-to-end harness: the real program under Xvfb, driven over WebDriver.

Python 3 standard library only. Import it from a test module in this folder
(CTest runs every tests/e2e/test_*.py as one test, label "e2e"):

    import harness

    class MyTest(harness.AppTestCase):     # a fresh program per test method
        def test_something(self):          # (SharedAppTestCase: one per class)
            s = self.session               # harness.Session, first page loaded
            s.wait_for_text('.page-header h1', 'Таймеры')
            s.find('.btn-create').click()
            s.wait_until(lambda: s.path() == '/timer-update/new')
            answer = s.invoke('plugin:path|resolve_directory', {'directory': 15})
            self.assertEqual(answer, {'ok': str(self.app.home.data_dir)})
            s.screenshot('editor')         # PNG under the artifacts folder

Or without the test case classes:

    with harness.App(wait_css='.page-header h1') as app:   # Xvfb + driver + session
        app.session.find('h1').text

Building blocks (context managers; each cleans up what it started, by PID):
    Display()               Xvfb on a display it picks itself (-displayfd);
                            .name is ":N".
    Home(root=None)         temp HOME and XDG_* folders; .config_dir (AppConfig,
                            config.toml) and .data_dir (AppLocalData, timer.db);
                            .env() gives the variables.
    Driver(display, home, log_path=None, extra_env=None)
                            WebKitWebDriver on a free port with OKNO_AUTOMATION=1
                            and OKNO_DEBUG=1 in its environment (the program
                            inherits it); .program_pids() the program and its
                            helpers; .renderer() "cpu" or "gpu".
    Session(driver)         one WebDriver session; creating it launches the
                            program. url(), path(), title(), wait_loaded(),
                            navigate(path_or_url), back(), refresh(), find(css),
                            find_all(css), wait_for(css), wait_for_text(css, text),
                            wait_until(fn), execute(js, *args),
                            execute_async(js, *args) (last argument: callback),
                            invoke(cmd, payload, options, raw=False)
                              -> {'ok': answer} or {'error': reason, 'reason_type': ...},
                            wait_animations(), screenshot(name) -> path
                            (the window's pixels from the X server),
                            close_window(), quit().
    Element                 click() (after wait_animations), text, attribute(n), prop(n), css(n), rect(),
                            displayed(), send_keys(s), clear().
    App(name, wait_css)     all of the above; .display, .home, .driver, .session,
                            .log_text() (driver + program stderr),
                            .web_process_pids().
    run_program(argv, display, home, out_dir) -> Program
                            the binary started directly (no WebDriver) for exit
                            codes and output: .wait(), .stdout (bytes), .stderr,
                            .remember_helpers(), .stop().
    X11 helpers             find_windows(display, title), window_property(),
                            window_geometry(), window_icon_sizes(),
                            close_window_x11(display, id) (WM_DELETE_WINDOW).
    Screen(display)         X server pixels: grab(rect), shown_windows();
                            write_png(path, bgrx, w, h), capture_window(display, path).
    FileWatch(folder)       inotify: .saw(name, IN_CLOSE_NOWRITE) once the file was
                            read, .events() every (name, mask) seen.
    wait_until(fn, timeout) polls; descendant_pids(pid), end_pids(pids),
    descriptors_on(pid, path) (open descriptors naming the file).

Renderer: the program picks how its web view paints (CPU on a machine
without a GPU, like CI); OKNO_RENDERER=gpu|cpu in the environment overrides
it and reaches the program. Under CPU painting WebDriver's screenshot command
hangs and a click aimed during a CSS transition can miss, hence the X server
pictures and the wait for animations before every click.

Configuration (environment, set by CTest): TIKORA_BINARY (absolute path of
build/tikora), TIKORA_STARTUP_PROBE (the start-up test program),
TIKORA_E2E_ARTIFACTS (screenshots and logs; build/e2e-artifacts). Timeouts
are generous because CI machines are slow; nothing here measures speed.

Navigation hang: a navigation issued while the first page is still loading
can leave the new page stuck inside WebKit. The harness never navigates
before the current page has finished loading (wait_loaded, also done by App
before it returns), and its navigation helpers wait out a stalled load: the
program's own watchdog ends a web process whose load does not finish within
15 s and reloads the page. Under WebDriver a web process that crashes ends the
session, so crash tests run the program directly.
"""

import base64
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib
from pathlib import Path

IDENTIFIER = 'org.tikora.app'
ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'
DEFAULT_TIMEOUT = 30.0
# The program's watchdog gives a load 15 s; a stalled navigation may take that
# plus a reload.
LOAD_TIMEOUT = 60.0


def binary_path():
    path = os.environ.get('TIKORA_BINARY')
    if not path:
        path = str(Path(__file__).resolve().parents[3] / 'build' / 'tikora')
    return str(Path(path).resolve())


def artifacts_dir():
    path = Path(os.environ.get('TIKORA_E2E_ARTIFACTS') or Path(tempfile.gettempdir()) / 'tikora-e2e-artifacts')
    path.mkdir(parents=True, exist_ok=True)
    return path


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, message='condition'):
    """Calls predicate until it returns a truthy value, which is returned.
    Exceptions from predicate count as "not yet"; the last one is reported."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - retried until the deadline
            last_error = e
        if time.monotonic() >= deadline:
            detail = f' (last error: {last_error!r})' if last_error else ''
            raise TimeoutError(f'timed out after {timeout:.0f}s waiting for {message}{detail}')
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def stop_process(proc, timeout=10):
    """Ends a process this harness started: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


class Display:
    """Xvfb on a display number it picks itself (-displayfd)."""

    def __init__(self, size='1280x1024x24'):
        self.size = size
        self.proc = None
        self.name = None

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ['Xvfb', '-displayfd', str(write_fd), '-screen', '0', self.size, '-nolisten', 'tcp'],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        try:
            data = b''
            deadline = time.monotonic() + DEFAULT_TIMEOUT
            with os.fdopen(read_fd, 'rb') as r:
                while not data.endswith(b'\n'):
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        raise RuntimeError('Xvfb did not start')
                    chunk = r.read(1)
                    if not chunk:
                        raise RuntimeError('Xvfb did not report its display')
                    data += chunk
            self.name = ':' + data.decode().strip()
        except BaseException:
            stop_process(self.proc)
            raise
        return self

    def __exit__(self, *exc):
        stop_process(self.proc)


class Home:
    """A temporary HOME with its own XDG folders."""

    def __init__(self, root=None):
        self._owned = root is None
        self.root = Path(root) if root else None

    def __enter__(self):
        if self.root is None:
            self.root = Path(tempfile.mkdtemp(prefix='tikora-e2e-'))
        self.home = self.root / 'home'
        self.config_home = self.home / '.config'
        self.data_home = self.home / '.local' / 'share'
        self.cache_home = self.home / '.cache'
        self.runtime_dir = self.root / 'runtime'
        for d in (self.home, self.config_home, self.data_home, self.cache_home):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        return self

    @property
    def config_dir(self):
        """AppConfig: where config.toml lives."""
        return self.config_home / IDENTIFIER

    @property
    def data_dir(self):
        """AppLocalData: timer.db and the web view's data."""
        return self.data_home / IDENTIFIER

    def env(self):
        return {
            'HOME': str(self.home),
            'XDG_CONFIG_HOME': str(self.config_home),
            'XDG_DATA_HOME': str(self.data_home),
            'XDG_CACHE_HOME': str(self.cache_home),
            'XDG_RUNTIME_DIR': str(self.runtime_dir),
        }

    def __exit__(self, *exc):
        if not self._owned:
            return
        # The web view's helper processes may still be writing caches for a
        # moment after the program has ended.
        for _ in range(20):
            shutil.rmtree(self.root, ignore_errors=True)
            if not self.root.exists():
                return
            time.sleep(0.25)


def program_env(display, home, automation=False, extra=None):
    """Environment for the program: the caller's, minus any display or
    automation settings, plus the given display and home."""
    env = {k: v for k, v in os.environ.items()
           if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'OKNO_AUTOMATION', 'XDG_SESSION_TYPE')}
    env.update(home.env())
    env['LANG'] = env.get('LANG') or 'C.UTF-8'
    env['NO_AT_BRIDGE'] = '1'  # no accessibility bus under Xvfb
    env['GDK_BACKEND'] = 'x11'
    if display is not None:
        env['DISPLAY'] = display
    if automation:
        env['OKNO_AUTOMATION'] = '1'
    env.update(extra or {})
    return env


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f'{error}: {message} (HTTP {status})')
        self.status = status
        self.error = error
        self.message = message


class Driver:
    """WebKitWebDriver on a free port; the program it launches inherits its
    environment (display, temp home, OKNO_AUTOMATION=1)."""

    def __init__(self, display, home, log_path=None, extra_env=None):
        self.display = display
        self.home = home
        self.log_path = Path(log_path) if log_path else artifacts_dir() / 'webdriver.log'
        self.extra_env = extra_env
        self.proc = None
        self.port = None

    def __enter__(self):
        self.log_path.write_bytes(b'')
        for _ in range(5):
            self.port = free_port()
            self._log = open(self.log_path, 'ab')
            self.proc = subprocess.Popen(
                ['WebKitWebDriver', f'--port={self.port}', '--host=127.0.0.1'],
                env=program_env(self.display, self.home, automation=True,
                                extra={'OKNO_DEBUG': '1', **(self.extra_env or {})}),
                stdout=self._log, stderr=subprocess.STDOUT)
            try:
                wait_until(lambda: self.proc.poll() is not None or self._ready(), timeout=DEFAULT_TIMEOUT,
                           message='WebKitWebDriver to listen')
            except TimeoutError:
                stop_process(self.proc)
                self._log.close()
                raise
            if self.proc.poll() is None:
                return self
            self._log.close()  # port taken meanwhile: try another
        raise RuntimeError('WebKitWebDriver did not start')

    def _ready(self):
        try:
            with urllib.request.urlopen(f'http://127.0.0.1:{self.port}/status', timeout=2) as r:
                return json.load(r).get('value', {}).get('ready', False)
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=DEFAULT_TIMEOUT * 2):
        data = None if body is None else json.dumps(body).encode()
        if method == 'POST' and data is None:
            data = b'{}'
        req = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', data=data, method=method,
                                     headers={'Content-Type': 'application/json; charset=utf-8'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b'{}').get('value')
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get('value', {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get('error', 'unknown error'), value.get('message', '')) from None

    def renderer(self):
        """"cpu" or "gpu": how the program paints, from the line it writes
        with OKNO_DEBUG=1 (set here); None before the program has said."""
        try:
            text = self.log_path.read_text(errors='replace')
        except OSError:
            return None
        m = re.search(r'^okno: renderer (cpu|gpu)\b', text, flags=re.M)
        return m.group(1) if m else None

    def program_pids(self):
        """PIDs of the processes below the driver (the program and the web
        view's helper processes)."""
        return descendant_pids(self.proc.pid) if self.proc else []

    def __exit__(self, *exc):
        stop_process(self.proc)
        self._log.close()


def descendant_pids(root):
    """PIDs of every living process below root (children, their children...)."""
    found, queue = [], [root]
    while queue:
        for pid in child_pids(queue.pop()):
            found.append(pid)
            queue.append(pid)
    return found


def child_pids(parent):
    pids = []
    for status in Path('/proc').glob('[0-9]*/status'):
        try:
            text = status.read_text()
        except OSError:
            continue
        m = re.search(r'^PPid:\s+(\d+)$', text, flags=re.M)
        if m and int(m.group(1)) == parent:
            pids.append(int(status.parent.name))
    return pids


def pid_alive(pid):
    try:
        text = Path(f'/proc/{pid}/status').read_text()
    except OSError:
        return False
    return not re.search(r'^State:\s+Z', text, flags=re.M)


def descriptors_on(pid, path):
    """How many of the process's open descriptors name the file."""
    count = 0
    for fd in Path(f'/proc/{pid}/fd').iterdir():
        try:
            if os.readlink(fd) == str(path):
                count += 1
        except OSError:
            pass
    return count


def end_pids(pids, timeout=DEFAULT_TIMEOUT):
    """Waits for the given processes to end; SIGTERM/SIGKILL leftovers."""
    try:
        wait_until(lambda: not any(pid_alive(p) for p in pids), timeout=timeout, message='processes to end')
        return
    except TimeoutError:
        pass
    for sig in (15, 9):
        for pid in pids:
            if pid_alive(pid):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        try:
            wait_until(lambda: not any(pid_alive(p) for p in pids), timeout=5, message='processes to end')
            return
        except TimeoutError:
            continue


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _cmd(self, method, suffix, body=None):
        return self.session.cmd(method, f'/element/{self.id}{suffix}', body)

    def click(self, settle=True):
        """Clicks the element's centre. First waits until the page's finite
        animations have ended (settle=False: at once): under CPU painting a
        click aimed while a transition still moves the element can miss."""
        if settle:
            self.session.wait_animations()
        self._cmd('POST', '/click')
        return self

    @property
    def text(self):
        return self._cmd('GET', '/text')

    def attribute(self, name):
        return self._cmd('GET', f'/attribute/{name}')

    def prop(self, name):
        return self._cmd('GET', f'/property/{name}')

    def css(self, name):
        return self._cmd('GET', f'/css/{name}')

    def rect(self):
        return self._cmd('GET', '/rect')

    def displayed(self):
        return self._cmd('GET', '/displayed')

    def send_keys(self, text):
        self._cmd('POST', '/value', {'text': text})
        return self

    def clear(self):
        self._cmd('POST', '/clear')
        return self


class Session:
    """One WebDriver session; creating it launches the program."""

    def __init__(self, driver, binary=None, args=None):
        self.driver = driver
        caps = {'capabilities': {'alwaysMatch': {
            'webkitgtk:browserOptions': {'binary': binary or binary_path(), 'args': list(args or [])},
            'timeouts': {'pageLoad': int(LOAD_TIMEOUT * 1000), 'script': int(DEFAULT_TIMEOUT * 1000),
                         'implicit': 0},
        }}}
        value = driver.request('POST', '/session', caps)
        self.id = value['sessionId']
        self.capabilities = value.get('capabilities', {})

    def cmd(self, method, suffix, body=None, timeout=DEFAULT_TIMEOUT * 2):
        return self.driver.request(method, f'/session/{self.id}{suffix}', body, timeout=timeout)

    # -- page state --------------------------------------------------------
    def url(self):
        return self.cmd('GET', '/url')

    def path(self):
        """The page's path, e.g. "/timers" (the origin is okno://localhost)."""
        return self.execute('return location.pathname')

    def title(self):
        return self.cmd('GET', '/title')

    def ready_state(self):
        return self.execute('return document.readyState')

    def wait_loaded(self, timeout=LOAD_TIMEOUT):
        """Waits until the current document has finished loading."""
        return wait_until(lambda: self.ready_state() == 'complete', timeout=timeout, interval=0.1,
                          message='the page to finish loading')

    # -- navigation (each waits for the current load first) -----------------
    def _navigating(self, method, suffix, body=None):
        self.wait_loaded()
        try:
            self.cmd(method, suffix, body, timeout=LOAD_TIMEOUT + 10)
        except (WebDriverError, TimeoutError, OSError) as e:
            # A stalled load: the program's watchdog reloads; wait it out.
            if isinstance(e, WebDriverError) and e.error not in ('timeout', 'unknown error'):
                raise
        self.wait_loaded()

    def navigate(self, target):
        url = target if re.match(r'[A-Za-z][A-Za-z0-9+.-]*:', target) else 'okno://localhost' + target
        self._navigating('POST', '/url', {'url': url})

    def back(self):
        self._navigating('POST', '/back')

    def refresh(self):
        self._navigating('POST', '/refresh')

    # -- elements -----------------------------------------------------------
    def find(self, css):
        value = self.cmd('POST', '/element', {'using': 'css selector', 'value': css})
        return Element(self, value[ELEMENT_KEY])

    def find_all(self, css):
        values = self.cmd('POST', '/elements', {'using': 'css selector', 'value': css})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    def wait_for(self, css, timeout=DEFAULT_TIMEOUT, visible=False):
        def found():
            for el in self.find_all(css):
                if not visible or el.displayed():
                    return el
            return None
        return wait_until(found, timeout=timeout, message=f'element {css!r}')

    def wait_for_text(self, css, text, timeout=DEFAULT_TIMEOUT):
        def found():
            for el in self.find_all(css):
                if el.text.strip() == text:
                    return el
            return None
        return wait_until(found, timeout=timeout, message=f'{css!r} with text {text!r}')

    def wait_until(self, predicate, timeout=DEFAULT_TIMEOUT, message='condition'):
        return wait_until(predicate, timeout=timeout, message=message)

    # -- scripts ------------------------------------------------------------
    def execute(self, script, *args):
        """Runs script as a function body; returns what it returns."""
        return self.cmd('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def execute_async(self, script, *args):
        """Runs script as a function body whose last argument is a callback;
        returns the value passed to the callback."""
        return self.cmd('POST', '/execute/async', {'script': script, 'args': list(args)})

    def invoke(self, cmd, payload=None, options=None, raw=False):
        """Calls shellBridge.invoke from the page. Returns {'ok': answer} or
        {'error': reason}; reason_type tells the rejection's type ("string"
        for the bridge's plain-text refusals). raw=True sends payload (a list
        of byte values) as a Uint8Array; an ArrayBuffer answer comes back as
        {'ok': {'bytes': [...]}}."""
        script = '''
            const [cmd, payload, options, raw, done] = arguments;
            const body = raw ? new Uint8Array(payload) : (payload === null ? undefined : payload);
            shellBridge.invoke(cmd, body, options === null ? undefined : options).then(
              (v) => done({ok: v instanceof ArrayBuffer ? {bytes: Array.from(new Uint8Array(v))} : v}),
              (e) => done({error: (e instanceof Error) ? String(e) : e, reason_type: typeof e,
                           is_error: e instanceof Error}));
        '''
        return self.execute_async(script, cmd, payload, options, raw)

    def wait_animations(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the page's finite animations and transitions running
        now (Ionic's page transitions, the confirmation dialog) have ended and
        no page of the router outlet ignores the pointer. Endless animations
        do not count."""
        return wait_until(lambda: self.execute_async(_SETTLED_SCRIPT), timeout=timeout, interval=0.05,
                          message='animations to end')

    # -- artifacts and end ----------------------------------------------------
    def screenshot(self, name, settle=True):
        """Saves a PNG of the program's window (800x600) into the artifacts
        folder; returns its path. When the web view paints on the CPU the
        picture comes from the X server (WebDriver's screenshot command then
        hangs); with GL, from WebDriver. First waits for animations to end
        (settle=False: at once)."""
        if settle:
            self.wait_animations()
        path = artifacts_dir() / f'{name}.png'
        if self.driver.renderer() == 'gpu':
            # GL compositing (llvmpipe without a GPU) can leave the window's
            # pixels seconds behind the page; WebKit's own snapshot is not.
            path.write_bytes(base64.b64decode(self.cmd('GET', '/screenshot')))
        else:
            capture_window(self.driver.display, path)
        return path

    def close_window(self):
        """Closes the program's window (the program then exits)."""
        try:
            self.cmd('DELETE', '/window')
        except (WebDriverError, OSError):
            pass

    def quit(self):
        try:
            self.cmd('DELETE', '', timeout=DEFAULT_TIMEOUT)
        except (WebDriverError, OSError):
            pass


# Waits for the finite animations running now to finish (not for ones that
# start meanwhile: the run page's progress bar starts a new transition every
# second), then for two frames; answers whether no page of the router outlet
# ignores the pointer any more.
_SETTLED_SCRIPT = '''
    const done = arguments[arguments.length - 1];
    const running = document.getAnimations().filter((a) => {
        if (a.playState !== 'running') return false;
        const timing = a.effect && a.effect.getComputedTiming ? a.effect.getComputedTiming() : {};
        return timing.iterations !== Infinity;
      });
    const pagesFree = () => ![...document.querySelectorAll('ion-router-outlet > .ion-page')]
        .some((p) => getComputedStyle(p).pointerEvents === 'none');
    const cap = new Promise((resolve) => setTimeout(resolve, 10000));
    Promise.race([Promise.all(running.map((a) => a.finished.catch(() => null))), cap]).then(() => {
      let answered = false;
      const answer = () => { if (!answered) { answered = true; done(pagesFree()); } };
      requestAnimationFrame(() => requestAnimationFrame(answer));
      setTimeout(answer, 250);  // no frames come while nothing changes
    });
'''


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


# -- X11 helpers ----------------------------------------------------------------

def _x_env(display):
    return {**os.environ, 'DISPLAY': display, 'LANG': 'C.UTF-8', 'LC_ALL': 'C.UTF-8'}


def _unescape(text):
    """Undoes xprop's octal escapes of non-ASCII bytes, if any."""
    if '\\' not in text:
        return text
    raw = re.sub(rb'\\([0-7]{3})', lambda m: bytes([int(m.group(1), 8)]), text.encode('utf-8'))
    return raw.decode('utf-8', errors='replace')


def find_windows(display, title=None):
    """Top-level windows as (id, name) pairs, optionally only those whose
    _NET_WM_NAME equals title."""
    out = subprocess.run(['xwininfo', '-root', '-children'], env=_x_env(display), capture_output=True,
                         text=True, check=True).stdout
    ids = re.findall(r'^\s+(0x[0-9a-f]+) ', out, flags=re.M)
    result = []
    for wid in ids:
        name = window_property(display, wid, '_NET_WM_NAME')
        if title is None or name == title:
            result.append((wid, name))
    return result


def window_property(display, wid, prop):
    """A text property's value (first string), or the raw xprop line for
    other types; None when the window has no such property."""
    r = subprocess.run(['xprop', '-id', wid, prop], env=_x_env(display), capture_output=True, text=True)
    line = r.stdout.strip()
    if r.returncode != 0 or 'not found' in line or 'no such atom' in line:
        return None
    m = re.match(r'^[^=]*= "(.*)"$', line, flags=re.S)
    return _unescape(m.group(1)) if m else line


def window_icon_sizes(display, wid):
    """The (width, height) of each image of _NET_WM_ICON."""
    r = subprocess.run(['xprop', '-id', wid, '-notype', '32c', '_NET_WM_ICON'], env=_x_env(display),
                       capture_output=True, text=True)
    if '=' not in r.stdout:
        return []
    values = [int(v) for v in r.stdout.split('=', 1)[1].replace('\n', ' ').split(',') if v.strip()]
    sizes, i = [], 0
    while i + 2 <= len(values):
        w, h = values[i], values[i + 1]
        sizes.append((w, h))
        i += 2 + w * h
    return sizes


def window_geometry(display, wid):
    """(width, height) of a window."""
    out = subprocess.run(['xwininfo', '-id', wid], env=_x_env(display), capture_output=True, text=True,
                         check=True).stdout
    width = int(re.search(r'Width: (\d+)', out).group(1))
    height = int(re.search(r'Height: (\d+)', out).group(1))
    return width, height


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [('xclient', _XClientMessageEvent), ('pad', ctypes.c_long * 24)]


def close_window_x11(display, wid):
    """Asks a window to close as a window manager does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f'cannot open display {display}')
    try:
        window = int(wid, 16)
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b'WM_DELETE_WINDOW', 0)
        ev.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


# -- file events ------------------------------------------------------------------

IN_MODIFY, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE = 0x2, 0x8, 0x10
IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x80, 0x100, 0x200
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC


class FileWatch:
    """inotify on one folder: what the program did to the files in it (a
    positive sign that a read or a write happened, where the content alone
    cannot tell). events() returns the (name, mask) pairs seen so far."""

    MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE

    def __init__(self, folder):
        self.folder = Path(folder)
        self._libc = ctypes.CDLL(ctypes.util.find_library('c') or 'libc.so.6', use_errno=True)
        self._fd = -1
        self._seen = []

    def __enter__(self):
        self._fd = self._libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), 'inotify_init1')
        if self._libc.inotify_add_watch(self._fd, str(self.folder).encode(), self.MASK) < 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, f'inotify_add_watch {self.folder}')
        return self

    def events(self):
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return list(self._seen)
            offset = 0
            while offset + 16 <= len(data):
                _wd, mask, _cookie, length = struct.unpack_from('iIII', data, offset)
                name = data[offset + 16:offset + 16 + length].split(b'\0', 1)[0].decode(errors='replace')
                self._seen.append((name, mask))
                offset += 16 + length

    def saw(self, name, mask):
        """True once an event of mask (any of its bits) happened to name."""
        return any(n == name and m & mask for n, m in self.events())

    def __exit__(self, *exc):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


# -- pictures from the X server -------------------------------------------------

class _XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int),
                ('red_mask', ctypes.c_ulong), ('green_mask', ctypes.c_ulong), ('blue_mask', ctypes.c_ulong),
                ('obdata', ctypes.c_void_p), ('create_image', ctypes.c_void_p),
                ('destroy_image', ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', ctypes.c_ulong), ('class', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int),
                ('backing_planes', ctypes.c_ulong), ('backing_pixel', ctypes.c_ulong),
                ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong), ('map_installed', ctypes.c_int),
                ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


_IS_VIEWABLE = 2
_Z_PIXMAP = 2


def _xlib():
    x = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.POINTER(_XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


class Screen:
    """A connection to the X server that reads pixels (XGetImage, ZPixmap,
    BGRX rows): the whole screen or a rectangle of it."""

    def __init__(self, display):
        self.x11 = _xlib()
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f'cannot open display {display}')
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def size(self):
        attrs = _XWindowAttributes()
        self.x11.XGetWindowAttributes(self.dpy, self.root, ctypes.byref(attrs))
        return attrs.width, attrs.height

    def shown_windows(self):
        """(x, y, width, height) of each top-level window that is mapped."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        out = []
        try:
            for i in range(count.value):
                attrs = _XWindowAttributes()
                if (self.x11.XGetWindowAttributes(self.dpy, children[i], ctypes.byref(attrs))
                        and attrs.map_state == _IS_VIEWABLE and attrs.width > 1 and attrs.height > 1):
                    out.append((attrs.x, attrs.y, attrs.width, attrs.height))
        finally:
            if children:
                self.x11.XFree(children)
        return out

    def grab(self, rect=None):
        """The pixels of rect (x, y, width, height; default the screen) as
        BGRX bytes, 4 per pixel, rows without padding."""
        x, y, w, h = rect or (0, 0, *self.size())
        image = self.x11.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, _Z_PIXMAP)
        if not image:
            raise RuntimeError('XGetImage failed')
        img = image.contents
        try:
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        finally:
            img.destroy_image(ctypes.cast(image, ctypes.c_void_p))
        if img.bytes_per_line != w * 4:
            data = b''.join(data[r * img.bytes_per_line:r * img.bytes_per_line + w * 4] for r in range(h))
        return data

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_png(path, bgrx, width, height):
    """Writes BGRX pixels as an RGB PNG (standard library only)."""
    rows = bytearray()
    for y in range(height):
        row = bgrx[y * width * 4:(y + 1) * width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3] = row[2::4]
        rgb[1::3] = row[1::4]
        rgb[2::3] = row[0::4]
        rows += b'\0' + rgb

    def chunk(kind, payload):
        return struct.pack('>I', len(payload)) + kind + payload + struct.pack('>I', zlib.crc32(kind + payload))

    Path(path).write_bytes(b'\x89PNG\r\n\x1a\n'
                           + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
                           + chunk(b'IDAT', zlib.compress(bytes(rows), 6)) + chunk(b'IEND', b''))


def capture_window(display, path, stable=0.3, limit=3.0):
    """Saves the largest shown top-level window (the program's, under Xvfb
    without a window manager) as a PNG; returns (width, height). The pixels
    are those that stayed unchanged for `stable` seconds (the window may show
    a frame the page has already left while compositing catches up), or the
    last ones after `limit` seconds (a page that keeps moving)."""
    with Screen(display) as screen:
        windows = wait_until(screen.shown_windows, timeout=DEFAULT_TIMEOUT, message='a shown window')
        x, y, w, h = max(windows, key=lambda r: r[2] * r[3])
        sw, sh = screen.size()
        x, y = max(0, x), max(0, y)
        w, h = min(w, sw - x), min(h, sh - y)
        start = time.monotonic()
        pixels = screen.grab((x, y, w, h))
        since = start
        while time.monotonic() - since < stable and time.monotonic() - start < limit:
            time.sleep(0.05)
            now_pixels = screen.grab((x, y, w, h))
            if now_pixels != pixels:
                pixels, since = now_pixels, time.monotonic()
        write_png(path, pixels, w, h)
        return w, h


def require_tools(*names):
    """Skips the calling test when a tool is missing."""
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise unittest.SkipTest('missing tools: ' + ', '.join(missing))


__all__ = [
    'App', 'AppTestCase', 'SharedAppTestCase', 'Display', 'Driver', 'Element', 'Home', 'Program', 'Session', 'WebDriverError',
    'FileWatch', 'Screen', 'artifacts_dir', 'binary_path', 'capture_window', 'write_png', 'close_window_x11', 'find_windows', 'free_port', 'program_env',
    'require_tools', 'run_program', 'stop_process', 'wait_until', 'window_geometry', 'window_icon_sizes',
    'window_property', 'IDENTIFIER', 'DEFAULT_TIMEOUT', 'LOAD_TIMEOUT',
]
