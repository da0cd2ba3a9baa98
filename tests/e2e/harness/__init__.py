"""End-to-end harness: the real program under Xvfb, driven over WebDriver.

Python 3 standard library only. A test module in tests/e2e imports the
package (CTest runs every tests/e2e/test_*.py as one test, label "e2e"):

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

Every name below is also harness.<name>. Context managers clean up what they
started, by PID.

  app        App(name, wait_css): display + home + driver + session, first page
             loaded; .log_text(), .web_process_pids(). AppTestCase,
             SharedAppTestCase. run_program(argv, display, home, out_dir)
             -> Program: the binary without WebDriver, for exit codes and
             output (.wait(), .stdout, .stderr, .remember_helpers(), .stop()).
  webdriver  Driver(display, home): WebKitWebDriver on a free port, which
             launches the program (.program_pids(), .renderer() "cpu"/"gpu").
             Session(driver): navigate, find/wait_for, execute(_async),
             invoke(cmd, payload) -> {'ok': ...} or {'error': ...},
             wait_animations, screenshot(name). Element, WebDriverError,
             ELEMENT_KEY, free_port. Renderer and navigation notes there.
  display    Display(): Xvfb (.name ":N"). find_windows, window_property,
             window_geometry, window_icon_sizes (xwininfo, xprop);
             close_window_x11 (WM_DELETE_WINDOW); Screen(display): grab(rect),
             shown_windows() (Xlib); capture_window(display, path).
  home       Home(): temp HOME and XDG folders; .config_dir (config.toml),
             .data_dir (timer.db). program_env(display, home). IDENTIFIER.
  process    stop_process, end_pids, child_pids, descendant_pids, pid_alive,
             descriptors_on(pid, path).
  inotify    FileWatch(folder): .saw(name, IN_CLOSE_NOWRITE), .events(); IN_*.
  png        write_png(path, bgrx, width, height).
  paths      binary_path() (TIKORA_BINARY), artifacts_dir()
             (TIKORA_E2E_ARTIFACTS: screenshots and logs), require_tools().
  wait       wait_until(fn, timeout), DEFAULT_TIMEOUT, LOAD_TIMEOUT.
"""

from .app import App, AppTestCase, Program, SharedAppTestCase, run_program
from .display import (Display, Screen, capture_window, close_window_x11, find_windows, set_window_mapped,
                      window_geometry, window_icon_sizes, window_property)
from .home import IDENTIFIER, Home, program_env
from .inotify import IN_CLOSE_NOWRITE, IN_CLOSE_WRITE, IN_CREATE, IN_DELETE, IN_MODIFY, IN_MOVED_TO, FileWatch
from .paths import artifacts_dir, binary_path, require_tools
from .png import write_png
from .process import child_pids, descendant_pids, descriptors_on, end_pids, pid_alive, stop_process
from .wait import DEFAULT_TIMEOUT, LOAD_TIMEOUT, wait_until
from .webdriver import ELEMENT_KEY, Driver, Element, Session, WebDriverError, free_port

__all__ = [
    'App', 'AppTestCase', 'Program', 'SharedAppTestCase', 'run_program',
    'Display', 'Screen', 'capture_window', 'close_window_x11', 'find_windows', 'set_window_mapped',
    'window_geometry',
    'window_icon_sizes', 'window_property',
    'IDENTIFIER', 'Home', 'program_env',
    'IN_CLOSE_NOWRITE', 'IN_CLOSE_WRITE', 'IN_CREATE', 'IN_DELETE', 'IN_MODIFY', 'IN_MOVED_TO', 'FileWatch',
    'artifacts_dir', 'binary_path', 'require_tools',
    'write_png',
    'child_pids', 'descendant_pids', 'descriptors_on', 'end_pids', 'pid_alive', 'stop_process',
    'DEFAULT_TIMEOUT', 'LOAD_TIMEOUT', 'wait_until',
    'ELEMENT_KEY', 'Driver', 'Element', 'Session', 'WebDriverError', 'free_port',
]
