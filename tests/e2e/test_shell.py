"""The window shell end to end: start-up, window, page origin, bridge, exit."""

import json
import os
import subprocess
import time
import unittest
from pathlib import Path

import harness

LAUNCH_NOTICE = 'Запуск приложения Okno...\n'.encode('utf-8')
CONTEXT_FAILURE_LINE = 'the generated Okno `Context` panicked during creation'


class WindowAndStartPage(harness.SharedAppTestCase):
    def test_window_title_size_and_icon(self):
        display = self.app.display.name
        windows = harness.wait_until(lambda: harness.find_windows(display, 'Тикора'),
                                     message='the window "Тикора"')
        self.assertEqual(len(windows), 1)
        wid = windows[0][0]
        self.assertEqual(harness.window_geometry(display, wid), (800, 600))
        self.assertIn((32, 32), harness.window_icon_sizes(display, wid))

    def test_start_page_is_the_timer_list_in_md_mode(self):
        s = self.session
        self.assertEqual(s.url(), 'okno://localhost/timers')
        s.wait_for_text('.page-header h1', 'Таймеры')
        self.assertEqual(s.execute('return document.documentElement.getAttribute("mode")'), 'md')

    def test_back_does_not_return_to_root(self):
        s = self.session
        # "/" was replaced by "/timers": no entry to go back to.
        self.assertEqual(s.execute('return history.length'), 1)
        s.back()
        time.sleep(0.5)  # a history step, if any, would have happened by now
        self.assertEqual(s.path(), '/timers')
        s.wait_for_text('.page-header h1', 'Таймеры')

    def test_reload_at_timers_shows_the_same_page(self):
        s = self.session
        s.refresh()
        self.assertEqual(s.path(), '/timers')
        s.wait_for_text('.page-header h1', 'Таймеры')
        self.assertEqual(s.execute('return document.documentElement.getAttribute("mode")'), 'md')

    def test_screenshot(self):
        path = self.session.screenshot('shell-timers')
        data = path.read_bytes()
        self.assertTrue(data.startswith(b'\x89PNG\r\n\x1a\n'))
        width = int.from_bytes(data[16:20], 'big')
        height = int.from_bytes(data[20:24], 'big')
        self.assertEqual((width, height), (800, 600))


class Bridge(harness.SharedAppTestCase):
    def fetch(self, path, headers, body='{}'):
        """A raw bridge request from the page, bypassing shellBridge."""
        return self.session.execute_async('''
            const [path, headers, body, done] = arguments;
            const url = path.includes('://') ? path : 'ipc://localhost/' + path;
            fetch(url, {method: 'POST', headers, body}).then(
              async (r) => done({status: r.status, type: r.headers.get('Content-Type'), body: await r.text()}),
              (e) => done({failed: String(e)}));
        ''', path, headers, body)

    def test_call_without_the_invoke_key_is_refused(self):
        path = 'plugin%3Apath%7Cresolve_directory'
        for headers in ({'Content-Type': 'application/json'},
                        {'Content-Type': 'application/json', 'Okno-Invoke-Key': 'x' * 20}):
            with self.subTest(headers=headers):
                answer = self.fetch(path, headers, '{"directory":15}')
                self.assertEqual(answer['status'], 400)
                self.assertEqual(json.loads(answer['body']), 'invalid invoke key')
        other = 'ipc://elsewhere/' + path
        answer = self.fetch(other, {'Content-Type': 'application/json'})
        self.assertEqual((answer['status'], json.loads(answer['body'])), (400, 'unknown bridge address ' + other))

    def test_granted_and_refused_commands(self):
        s = self.session
        data_dir = str(self.app.home.data_dir)
        self.assertEqual(s.invoke('plugin:path|resolve_directory', {'directory': 15})['ok'], data_dir)
        for cmd in ('plugin:window|set_title', 'plugin:log|log', 'plugin:sql|loadd', 'plugin:nope|x'):
            with self.subTest(cmd=cmd):
                answer = s.invoke(cmd, {'title': 'x'})
                self.assertEqual(answer['error'], f'Command {cmd} not allowed by ACL')
                self.assertEqual(answer['reason_type'], 'string')
        self.assertEqual(s.invoke('plugin:path|resolve_directory', {'directory': 99})['reason_type'], 'string')

    def test_api_scripts_are_installed_in_order(self):
        names = self.session.execute('return Object.keys(window.okno).filter((k) => !k.startsWith("__"))')
        self.assertEqual(names, ['core', 'app', 'event', 'image', 'menu', 'path', 'tray', 'webview', 'window',
                                 'fs', 'log', 'sql'])
        answer = self.session.execute_async(
            'const done = arguments[0]; okno.log.info("x").then((v) => done({ok: v}), (e) => done({error: e}))')
        self.assertEqual(answer, {'error': 'Command plugin:log|log not allowed by ACL'})

    def test_bridge_global_cannot_be_replaced(self):
        result = self.session.execute('''
            try { window.shellBridge = null; } catch (e) {}
            try { shellBridge.invoke = null; } catch (e) {}
            return [typeof shellBridge.invoke, Object.getOwnPropertyNames(shellBridge)];
        ''')
        self.assertEqual(result, ['function', ['invoke']])

    def test_argument_objects_are_serialised_with_maps_bytes_and_nan(self):
        s = self.session
        db = 'sqlite:' + str(self.app.home.data_dir) + '/bridge.db'
        self.assertEqual(s.invoke('plugin:sql|load', {'db': db}), {'ok': db})
        answer = s.execute_async('''
            const [db, done] = arguments;
            shellBridge.invoke('plugin:sql|select', {
              db,
              query: 'SELECT ? AS nan, ? AS bytes, ? AS buffer, ? AS map, ? AS nested, ? AS inf',
              values: [NaN, new Uint8Array([1, 2, 255]), new Uint8Array([7]).buffer,
                       new Map([['a', 1], ['b', new Map([['c', true]])]]),
                       {keep: 1, drop: undefined}, -Infinity],
              ignored: undefined,
            }).then((v) => done({ok: v}), (e) => done({error: e}));
        ''', db)
        self.assertEqual(answer, {'ok': [{'nan': None, 'bytes': '[1,2,255]', 'buffer': '[7]',
                                          'map': '{"a":1,"b":{"c":true}}', 'nested': '{"keep":1}',
                                          'inf': None}]})
        self.assertEqual(s.invoke('plugin:sql|close', {'db': db}), {'ok': True})

    def test_raw_bytes_travel_both_ways_and_blobs_do_not_crash(self):
        s = self.session
        config_dir = self.app.home.config_dir
        config_dir.mkdir(parents=True, exist_ok=True)
        target = config_dir / 'bridge.txt'
        content = 'Тикора\x00\xff'.encode('utf-8') + bytes([0, 255, 128])
        options = {'headers': {'path': str(target).replace('/', '%2F'), 'options': '{}'}}
        answer = s.invoke('plugin:fs|write_text_file', list(content), options, raw=True)
        self.assertEqual(answer, {'ok': None})
        self.assertEqual(target.read_bytes(), content)
        read = s.invoke('plugin:fs|read_text_file', {'path': str(target)})
        self.assertEqual(read, {'ok': {'bytes': list(content)}})

        blob = s.execute_async('''
            const [path, done] = arguments;
            const blob = new Blob([new Uint8Array([104, 105])]);
            shellBridge.invoke('plugin:fs|write_text_file', blob,
                               {headers: {path: encodeURIComponent(path), options: '{}'}})
              .then((v) => done({ok: v}), (e) => done({error: e}));
        ''', str(target))
        self.assertEqual(blob, {'ok': None})
        self.assertEqual(target.read_bytes(), b'hi')

        refused = s.execute_async('''
            const done = arguments[0];
            const form = new FormData();
            form.append('file', new Blob(['x']));
            shellBridge.invoke('plugin:fs|write_text_file', form)
              .then((v) => done({ok: v}), (e) => done({error: e, type: typeof e}));
        ''')
        self.assertEqual(refused['type'], 'string')
        self.assertIn('unsupported invoke payload', refused['error'])
        # The program is still alive and answering.
        self.assertIn('ok', s.invoke('plugin:path|resolve_directory', {'directory': 13}))


def screen_pixels(display):
    """The 800x600 top-left area of the screen as RGB bytes."""
    xwd = subprocess.run(['xwd', '-root', '-silent'], env={**os.environ, 'DISPLAY': display},
                         capture_output=True, check=True).stdout
    return subprocess.run(['convert', 'xwd:-', '-crop', '800x600+0+0', 'rgb:-'], input=xwd,
                          capture_output=True, check=True).stdout


def stable_screen(display):
    """The screen once two captures a second apart are equal."""
    shots = [screen_pixels(display)]

    def settled():
        time.sleep(1)
        shots.append(screen_pixels(display))
        return shots[-1] == shots[-2]
    harness.wait_until(settled, timeout=60, interval=0, message='the screen to settle')
    return shots[-1]


def differing_share(a, b):
    if len(a) != len(b):
        return 1.0
    differing = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
    return differing / (len(a) // 3)


def probe_path():
    return os.environ.get('TIKORA_STARTUP_PROBE') or str(Path(harness.binary_path()).parent / 'tests' / 'e2e' /
                                                         'tikora_startup_probe')


class StartupAndExit(unittest.TestCase):
    """The program started directly, without WebDriver."""

    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.display.__exit__(None, None, None)

    def setUp(self):
        self.home = harness.Home().__enter__()
        self.addCleanup(self.home.__exit__, None, None, None)
        self.out = harness.artifacts_dir() / self.id().split('.')[-1]

    def start(self, argv, display=True):
        program = harness.run_program(argv, self.display.name if display else None, self.home, self.out)
        self.addCleanup(program.stop)
        return program

    def test_normal_run_closes_pools_and_exits_zero(self):
        # Arguments have no effect, whatever they are.
        program = self.start([harness.binary_path(), '--help', '--version', '--display=:999', 'x'])
        display = self.display.name
        windows = harness.wait_until(lambda: harness.find_windows(display, 'Тикора'), timeout=60,
                                     message='the window')
        wal = self.home.data_dir / 'timer.db-wal'
        harness.wait_until(wal.exists, timeout=60, message='the client to open timer.db')
        time.sleep(0.5)
        program.remember_helpers()
        harness.close_window_x11(display, windows[0][0])
        self.assertEqual(program.wait(timeout=60), 0)
        self.assertEqual(program.stdout, LAUNCH_NOTICE)
        self.assertEqual(program.stderr, '')
        # Every pool was closed before the process ended: SQLite removes the
        # log files only when the last connection closes.
        self.assertTrue((self.home.data_dir / 'timer.db').exists())
        self.assertFalse(wal.exists())
        self.assertFalse((self.home.data_dir / 'timer.db-shm').exists())
        self.assertEqual(harness.find_windows(display, 'Тикора'), [])

    def test_a_killed_web_process_is_replaced_and_the_page_reloaded(self):
        # (Under WebDriver a dead web process ends the session, so this runs
        # the program directly and compares screen pixels.)
        harness.require_tools('xwd', 'convert')
        program = self.start([harness.binary_path()])
        display = self.display.name
        harness.wait_until(lambda: harness.find_windows(display, 'Тикора'), timeout=60, message='the window')
        harness.wait_until((self.home.data_dir / 'timer.db-wal').exists, timeout=60, message='the list to load')
        before = stable_screen(display)

        def web_processes():
            return [pid for pid in harness.descendant_pids(program.proc.pid)
                    if Path(f'/proc/{pid}/comm').read_text().startswith('WebKitWebProces')]
        old = web_processes()
        self.assertEqual(len(old), 1)
        os.kill(old[0], 9)
        harness.wait_until(lambda: web_processes() not in ([], old), timeout=30, message='a new web process')
        program.remember_helpers()
        harness.wait_until(lambda: differing_share(before, screen_pixels(display)) < 0.01, timeout=30,
                           interval=0.5, message='the list page to be painted again')
        self.assertIsNone(program.proc.poll())

    def test_renderer_choice_is_said_only_when_asked(self):
        cases = [
            ({'OKNO_RENDERER': 'cpu'}, 'okno: renderer cpu (OKNO_RENDERER=cpu)\n'),
            ({'OKNO_RENDERER': 'gpu', 'LIBGL_ALWAYS_SOFTWARE': '1'}, 'okno: renderer gpu (OKNO_RENDERER=gpu)\n'),
            ({'LIBGL_ALWAYS_SOFTWARE': 'true'},
             'okno: renderer cpu (LIBGL_ALWAYS_SOFTWARE asks Mesa for software rendering)\n'),
            ({'GALLIUM_DRIVER': 'llvmpipe'}, 'okno: renderer cpu (GALLIUM_DRIVER=llvmpipe is a software rasterizer)\n'),
            ({'OKNO_RENDERER': 'fast', 'LIBGL_ALWAYS_SOFTWARE': '1'},
             'okno: OKNO_RENDERER="fast" is neither "gpu" nor "cpu"; ignored\n'
             'okno: renderer cpu (LIBGL_ALWAYS_SOFTWARE asks Mesa for software rendering)\n'),
        ]
        quiet = {k: '' for k in ('OKNO_RENDERER', 'LIBGL_ALWAYS_SOFTWARE', 'GALLIUM_DRIVER')}
        for i, (env, expected) in enumerate(cases):
            with self.subTest(env=env):
                program = harness.run_program([harness.binary_path()], self.display.name, self.home,
                                              self.out / str(i), extra_env={**quiet, 'OKNO_DEBUG': '1', **env})
                self.addCleanup(program.stop)
                harness.wait_until(lambda: program.stderr.count('okno: renderer') == 1, timeout=60,
                                   message='the renderer line')
                harness.wait_until(lambda: harness.find_windows(self.display.name, 'Тикора'), timeout=60,
                                   message='the window')
                program.remember_helpers()
                self.assertEqual(program.stderr, expected)
                program.stop()
        # Unasked, nothing is said (stderr stays empty; see the normal run).
        program = harness.run_program([harness.binary_path()], self.display.name, self.home, self.out / 'quiet',
                                      extra_env={**quiet, 'OKNO_RENDERER': 'cpu', 'OKNO_DEBUG': '0'})
        self.addCleanup(program.stop)
        harness.wait_until(lambda: harness.find_windows(self.display.name, 'Тикора'), timeout=60,
                           message='the window')
        harness.wait_until((self.home.data_dir / 'timer.db-wal').exists, timeout=60, message='the list to load')
        program.remember_helpers()
        self.assertEqual(program.stderr, '')

    def test_startup_trace_has_the_steps_bench_run_reads(self):
        program = harness.run_program([harness.binary_path()], self.display.name, self.home, self.out,
                                      extra_env={'OKNO_TRACE_STARTUP': '1'})
        self.addCleanup(program.stop)
        expected = {'backend running', 'window shown', 'entry page served', 'entry page committed',
                    'page script running', 'main module evaluated (app mounted)', 'first command',
                    'list rendered', 'first contentful paint'}

        def steps():
            lines = [line.rpartition(' ') for line in program.stderr.splitlines()]
            for event, _, _ in lines:
                self.assertTrue(event.startswith('okno-trace '), event)
            self.assertEqual(len({event for event, _, _ in lines}), len(lines))  # each step once
            return {event[len('okno-trace '):]: float(ms) for event, _, ms in lines}
        harness.wait_until(lambda: expected <= set(steps()), timeout=60, message='the start-up steps')
        program.remember_helpers()
        # The page's steps in their order, the last two marked by the page itself.
        order = ['backend running', 'page script running', 'main module evaluated (app mounted)', 'list rendered']
        self.assertEqual(sorted(order, key=steps().get), order)

    def test_no_display_fails_with_101(self):
        program = self.start([harness.binary_path()], display=False)
        self.assertEqual(program.wait(timeout=60), 101)
        self.assertEqual(program.stdout, LAUNCH_NOTICE)
        self.assertRegex(program.stderr, r"thread 'main' panicked at src/lib\.cpp:\d+:\d+:\n"
                                         r"Ошибка при запуске приложения Okno\.: Display\(\"cannot open display")

    def test_context_failure_fails_with_101_before_any_window(self):
        program = self.start([probe_path(), 'context-fails'])
        self.assertEqual(program.wait(timeout=60), 101)
        self.assertEqual(program.stdout, LAUNCH_NOTICE)
        err = program.stderr
        self.assertRegex(err, r"thread 'generated okno context creation' panicked at [\w/.]+\.cpp:\d+:\d+:\n"
                              r"called `Result::unwrap\(\)` on an `Err` value: \"invalid version \\\"0\.3\\\"")
        self.assertEqual(err.rstrip('\n').split('\n')[-1], CONTEXT_FAILURE_LINE)
        self.assertTrue(err.endswith(CONTEXT_FAILURE_LINE + '\n'))
        self.assertEqual(harness.find_windows(self.display.name, 'Тикора'), [])

    def test_thread_creation_failure_fails_with_101(self):
        program = self.start([probe_path(), 'thread-fails'])
        self.assertEqual(program.wait(timeout=60), 101)
        self.assertEqual(program.stdout, LAUNCH_NOTICE)
        self.assertRegex(program.stderr, r"^thread 'main' panicked at src/lib\.cpp:\d+:\d+:\n"
                                         r"unable to create thread with 8MiB stack: Os \{ code: \d+, ")

    def test_context_thread_name_and_stack(self):
        program = self.start([probe_path(), 'inspect'])
        self.assertEqual(program.wait(timeout=60), 101)
        lines = program.stdout.decode().splitlines()
        self.assertEqual(lines[1:], ['thread-name=generated okno ', f'stack-size={8 * 1024 * 1024}'])
        self.assertIn("thread 'generated okno context creation' panicked at", program.stderr)


if __name__ == '__main__':
    unittest.main()
