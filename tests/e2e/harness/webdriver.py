"""WebDriver: WebKitWebDriver (which launches the program) and the W3C
WebDriver commands the tests use, over HTTP (standard library only).

Renderer: the program picks how its web view paints (CPU on a machine
without a GPU, like CI); OKNO_RENDERER=gpu|cpu in the environment overrides
it and reaches the program. Under CPU painting WebDriver's screenshot command
hangs and a click aimed during a CSS transition can miss, hence the X server
pictures and the wait for animations before every click.

Navigation hang: a navigation issued while the first page is still loading
can leave the new page stuck inside WebKit. The harness never navigates
before the current page has finished loading (wait_loaded, also done by App
before it returns), and its navigation helpers wait out a stalled load: the
program's own watchdog ends a web process whose load does not finish within
15 s and reloads the page. Under WebDriver a web process that crashes ends the
session, so crash tests run the program directly.
"""

import base64
import json
import re
import socket
import subprocess
import urllib.error
import urllib.request
from pathlib import Path

from .display import capture_window
from .home import program_env
from .paths import artifacts_dir, binary_path
from .process import descendant_pids, stop_process
from .wait import DEFAULT_TIMEOUT, LOAD_TIMEOUT, wait_until

ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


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
