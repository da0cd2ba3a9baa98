"""The window recovers its page: a web process that hangs before or after its
load is replaced, and a page that keeps failing gives way to the failure
message, which needs no web process to show.

The program is started directly: under WebDriver a dead web process ends the
session. Only the web processes of the program each test started are
signalled, by PID."""

import os
import signal
import sqlite3
import subprocess
import time
import unittest
from pathlib import Path

import harness
from test_shell import differing_share, screen_pixels, stable_screen

FAILURE_BACKGROUND = bytes((0xfd, 0xec, 0xea))
FAILURE_TITLE = 'Ошибка при работе приложения Okno.'
GIVEN_UP = ' 4 раза подряд; перезапуск страницы не помог.\n'
# The watchdog gives a load or an unresponsive web process 15 s; a ping comes
# every 5 s; the new web process needs its own start.
REPLACED_WITHIN = 60


def failure_share(pixels):
    """The part of the window painted in the failure message's background."""
    count = len(pixels) // 3
    return sum(1 for i in range(0, len(pixels), 3) if pixels[i:i + 3] == FAILURE_BACKGROUND) / count


def save_screen(display, path):
    xwd = subprocess.run(['xwd', '-root', '-silent'], env={**os.environ, 'DISPLAY': display},
                         capture_output=True, check=True).stdout
    subprocess.run(['convert', 'xwd:-', '-crop', '800x600+0+0', f'png:{path}'], input=xwd, check=True)


def start_time(pid):
    """The process's start time in clock ticks (tells a PID's reuse apart)."""
    return int(Path(f'/proc/{pid}/stat').read_text().rsplit(')', 1)[1].split()[19])


class Recovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_tools('xwd', 'convert')
        cls.display = harness.Display().__enter__()
        cls.listed = None  # the list page as painted, taken once

    @classmethod
    def tearDownClass(cls):
        cls.display.__exit__(None, None, None)

    def start(self, name):
        home = harness.Home().__enter__()
        self.addCleanup(home.__exit__, None, None, None)
        program = harness.run_program([harness.binary_path()], self.display.name, home,
                                      harness.artifacts_dir() / name)
        self.addCleanup(program.stop)
        self.stopped = []  # (pid, start time) of the web processes this test stopped
        self.addCleanup(self.end_stopped)
        return home, program

    def web_processes(self, program):
        found = []
        for pid in harness.descendant_pids(program.proc.pid):
            try:
                if Path(f'/proc/{pid}/comm').read_text().startswith('WebKitWebProces') and harness.pid_alive(pid):
                    found.append(pid)
            except OSError:
                pass
        return found

    def stop_web_process(self, pid):
        self.stopped.append((pid, start_time(pid)))
        os.kill(pid, signal.SIGSTOP)

    def end_stopped(self):
        """Kills what this test stopped and WebKit left behind (a web process
        stopped before its start was complete is not ended by WebKit)."""
        for pid, started in self.stopped:
            try:
                if start_time(pid) == started:
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def presets(self, home, sql):
        with sqlite3.connect(home.data_dir / 'timer.db', timeout=30) as db:
            return db.execute(sql).fetchall()

    def wait_listed(self, home, what):
        """Waits for the list page of the two example presets to be painted."""
        harness.wait_until(lambda: (home.data_dir / 'timer.db-wal').exists() and
                           self.presets(home, 'SELECT COUNT(*) FROM timer') == [(2,)],
                           timeout=REPLACED_WITHIN, interval=0.2, message=f'the page to load ({what})')
        if self.listed is None:
            type(self).listed = stable_screen(self.display.name)
        harness.wait_until(lambda: differing_share(self.listed, screen_pixels(self.display.name)) < 0.01,
                           timeout=30, interval=0.5, message=f'the list to be painted ({what})')

    def wait_replaced(self, program, old, what):
        harness.wait_until(lambda: [p for p in self.web_processes(program) if p not in old],
                           timeout=REPLACED_WITHIN, interval=0.1, message=f'a new web process ({what})')
        program.remember_helpers()

    def test_a_web_process_that_hangs_is_replaced(self):
        def after_load(home, program):
            self.wait_listed(home, 'first')
            pid, = self.web_processes(program)
            return pid

        def before_load(home, program):
            pid, = harness.wait_until(lambda: self.web_processes(program), timeout=30, interval=0.001,
                                      message='the first web process')
            return pid

        for name, until in (('after its load', after_load), ('before its load', before_load)):
            with self.subTest(stopped=name):
                home, program = self.start('recovery-hang-' + name.replace(' ', '-'))
                pid = until(home, program)
                self.stop_web_process(pid)
                if until is before_load:  # the page's store has not started
                    self.assertFalse((home.data_dir / 'timer.db').exists())
                self.wait_replaced(program, [pid], name)
                self.wait_listed(home, name)
                self.assertIsNone(program.proc.poll())
                self.assertEqual(program.stderr, '')

    def test_the_failure_message_needs_no_web_process(self):
        home, program = self.start('recovery-failure-message')
        self.wait_listed(home, 'first')
        # Each end comes right after the page has loaded again: its store has
        # put the example presets back into the emptied table. (Ending a web
        # process whose start WebKit has not finished makes WebKit abort the
        # whole program.)
        for round in range(4):
            old = self.web_processes(program)
            self.assertEqual(len(old), 1)
            self.presets(home, 'DELETE FROM timer')
            os.kill(old[0], signal.SIGKILL)
            if round < 3:
                self.wait_replaced(program, old, f'round {round}')
                self.wait_listed(home, f'round {round}')
        # A web process for the message, if one comes, is stopped at once, so
        # that it paints nothing, then killed.
        try:
            pid, = harness.wait_until(lambda: [p for p in self.web_processes(program) if p not in old],
                                      timeout=3, interval=0.001, message='a web process for the failure message')
            self.stop_web_process(pid)
            time.sleep(1)
            os.kill(pid, signal.SIGKILL)
        except TimeoutError:
            pass

        harness.wait_until(lambda: failure_share(screen_pixels(self.display.name)) > 0.8, timeout=30,
                           interval=0.5, message='the failure message')
        save_screen(self.display.name, harness.artifacts_dir() / 'recovery-failure-message.png')
        self.assertEqual(program.stderr, f'{FAILURE_TITLE}: okno://localhost/timers: процесс страницы аварийно'
                                         ' завершился' + GIVEN_UP)
        # It stays, and no web process runs for it.
        time.sleep(2)
        self.assertGreater(failure_share(screen_pixels(self.display.name)), 0.8)
        self.assertEqual(self.web_processes(program), [])
        self.assertIsNone(program.proc.poll())

    def test_a_page_that_never_loads_is_named(self):
        home, program = self.start('recovery-never-loads')
        seen = []
        for round in range(4):
            pid, = harness.wait_until(lambda: [p for p in self.web_processes(program) if p not in seen],
                                      timeout=REPLACED_WITHIN, interval=0.001, message=f'web process {round}')
            self.stop_web_process(pid)
            seen.append(pid)
            program.remember_helpers()
        harness.wait_until(lambda: failure_share(screen_pixels(self.display.name)) > 0.8,
                           timeout=REPLACED_WITHIN, interval=0.5, message='the failure message')
        self.assertEqual(program.stderr, f'{FAILURE_TITLE}: okno://localhost/: страница не загружалась'
                                         ' дольше 15 секунд' + GIVEN_UP)
        self.assertFalse((home.data_dir / 'timer.db').exists())
        self.assertIsNone(program.proc.poll())


if __name__ == '__main__':
    unittest.main()
