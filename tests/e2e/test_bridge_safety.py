"""The bridge against hostile pages: request bodies WebKit cannot hand over,
calls from other origins, and a web process that keeps dying."""

import base64
import json
import os
import sqlite3
import subprocess
import time
import unittest
import urllib.parse
from pathlib import Path

import harness
from test_shell import differing_share, screen_pixels, stable_screen

# Runs in the app page: learns the run's invoke key the way a hostile script
# in the page could (the bridge sets it on a Headers object), then restores
# the page as it was.
STEAL_KEY = '''
    const done = arguments[arguments.length - 1];
    const original = Headers.prototype.set;
    let key = null;
    Headers.prototype.set = function (name, value) {
      if (String(name).toLowerCase() === 'okno-invoke-key') key = value;
      return original.call(this, name, value);
    };
    shellBridge.invoke('plugin:path|resolve_directory', {directory: 15}).finally(() => {
      Headers.prototype.set = original;
      done(key);
    });
'''

# Fetches with bodies built from Blobs, each answered or failed, never
# crashing the program. Defines send(key) resolving to the list of outcomes.
SENDERS = '''
    async function attempt(what, url, init) {
      try {
        const r = await fetch(url, init);
        const text = r.type === 'opaque' ? null : await r.text();
        return {what, status: r.status, body: text === null ? null : JSON.parse(text)};
      } catch (e) {
        return {what, failed: String(e)};
      }
    }
    function formWithBlob() {
      const form = new FormData();
      form.append('file', new Blob(['a']));
      return form;
    }
    async function send(key, path) {
      const url = 'ipc://localhost/plugin%3Afs%7Cwrite_text_file';
      const headers = key ? {'Okno-Invoke-Key': key, 'path': encodeURIComponent(path), 'options': '{}'} : {};
      const typed = {...headers, 'Content-Type': 'application/octet-stream'};
      return [
        await attempt('no-cors blob', 'ipc://localhost/x', {method: 'POST', mode: 'no-cors', body: new Blob(['a'])}),
        await attempt('blob', url, {method: 'POST', headers, body: new Blob(['a'])}),
        await attempt('typed blob', url, {method: 'POST', headers: typed,
                                          body: new Blob(['a'], {type: 'application/octet-stream'})}),
        await attempt('form with blob', url, {method: 'POST', headers, body: formWithBlob()}),
        await attempt('empty blob', url, {method: 'POST', headers: typed, body: new Blob([])}),
      ];
    }
'''


def data_page(html):
    return 'data:text/html;charset=utf-8,' + urllib.parse.quote(html)


def outcomes(results):
    return {r['what']: r for r in results}


class HostileBodies(harness.SharedAppTestCase):
    """Bodies from Blobs and FormData, with and without the run's key."""

    def steal_key(self):
        key = self.session.execute_async(STEAL_KEY)
        self.assertIsInstance(key, str)
        return key

    def assert_alive(self):
        answer = self.session.invoke('plugin:path|resolve_directory', {'directory': 15})
        self.assertEqual(answer, {'ok': str(self.app.home.data_dir)})

    def test_blob_bodies_from_the_app_page(self):
        s = self.session
        target = self.app.home.config_dir / 'blob.txt'
        self.app.home.config_dir.mkdir(parents=True, exist_ok=True)
        script = SENDERS + 'const [key, path, done] = arguments; send(key, path).then(done);'

        without_key = outcomes(s.execute_async(script, None, str(target)))
        self.assertEqual(without_key['no-cors blob']['status'], 0)  # opaque, but answered
        for what in ('blob', 'typed blob', 'form with blob', 'empty blob'):
            with self.subTest(what=what, key=False):
                self.assertEqual((without_key[what]['status'], without_key[what]['body']),
                                 (400, 'invalid invoke key'))
        self.assert_alive()

        # A script that got hold of the key still cannot crash the program,
        # and a body the shell cannot read writes nothing.
        with_key = outcomes(s.execute_async(script, self.steal_key(), str(target)))
        missing = 'missing invoke payload for plugin:fs|write_text_file'
        expected = {
            'blob': 'unsupported content type "" for plugin:fs|write_text_file',
            'typed blob': missing,
            'form with blob': 'unsupported content type "multipart/form-data" for plugin:fs|write_text_file',
            'empty blob': missing,
        }
        for what, text in expected.items():
            with self.subTest(what=what, key=True):
                self.assertEqual((with_key[what]['status'], with_key[what]['body']), (400, text))
        self.assertFalse(target.exists())
        self.assert_alive()

    def test_a_payload_that_is_not_whole_writes_nothing(self):
        target = self.app.home.config_dir / 'whole.txt'
        self.app.home.config_dir.mkdir(parents=True, exist_ok=True)
        target.write_text('kept')
        payload = base64.b64encode('new content'.encode()).decode()
        answers = self.session.execute_async('''
            const [key, path, payloads, done] = arguments;
            Promise.all(payloads.map((payload) => fetch('ipc://localhost/plugin%3Afs%7Cwrite_text_file', {
              method: 'POST',
              headers: {'Okno-Invoke-Key': key, 'Content-Type': 'application/octet-stream',
                        'path': encodeURIComponent(path), 'options': '{}', 'Okno-Payload': payload},
            }).then(async (r) => [r.status, await r.json()]))).then(done);
        ''', self.steal_key(), str(target), [payload[:-1], payload[:-4] + '@' + payload[-3:]])
        text = 'invalid invoke payload for plugin:fs|write_text_file: not whole base64 text ({} characters)'
        self.assertEqual(answers, [[400, text.format(len(payload) - 1)], [400, text.format(len(payload))]])
        self.assertEqual(target.read_text(), 'kept')

    def test_blob_bodies_from_a_sandboxed_frame(self):
        s = self.session
        key = self.steal_key()
        results = s.execute_async('''
            const [senders, key, done] = arguments;
            const frame = document.createElement('iframe');
            frame.setAttribute('sandbox', 'allow-scripts');
            frame.srcdoc = '<script>' + senders + `
              (async () => {
                const results = [...await send(null, '/x'), ...await send(${JSON.stringify(key)}, '/x')];
                parent.postMessage(results, '*');
              })();
            </` + 'script>';
            window.addEventListener('message', function on(event) {
              if (event.source !== frame.contentWindow) return;
              window.removeEventListener('message', on);
              frame.remove();
              done(event.data);
            });
            document.body.appendChild(frame);
        ''', SENDERS, key)
        self.assertEqual(len(results), 10)
        for r in results:
            with self.subTest(what=r['what']):
                self.assertNotIn('failed', r)
                # The frame's origin is opaque: a remote page, refused before anything runs.
                if r['body'] is not None:
                    self.assertIn(r['body'], ('invalid invoke key', 'Command plugin:fs|write_text_file not allowed by ACL'))
        self.assertEqual([r['body'] for r in results[6:]], ['Command plugin:fs|write_text_file not allowed by ACL'] * 4)
        self.assert_alive()

    def test_blob_bodies_from_a_data_page(self):
        s = self.session
        key = self.steal_key()
        page = data_page('<title>data</title><script>' + SENDERS +
                         'send(null, "/x").then(async (a) => { const b = await send(' + json.dumps(key) + ', "/x");'
                         ' document.title = JSON.stringify([...a, ...b]); });</script>')
        try:
            s.navigate(page)
            title = s.wait_until(lambda: s.title() if s.title().startswith('[') else None,
                                 message='the data page to finish its fetches')
            results = json.loads(title)
            self.assertEqual(len(results), 10)
            self.assertTrue(all('failed' not in r for r in results), results)
            self.assertEqual([r['body'] for r in results[6:]],
                             ['Command plugin:fs|write_text_file not allowed by ACL'] * 4)
        finally:
            s.navigate('/timers')
        s.wait_for_text('.page-header h1', 'Таймеры')
        self.assert_alive()


class Origins(harness.SharedAppTestCase):
    """Pages on every local origin read their answers; remote ones read
    their refusal, and nothing runs for them."""

    def test_local_origins_get_their_answers(self):
        s = self.session
        try:
            for origin in ('okno://okno.localhost', 'okno://ipc.localhost', 'okno://localhost:80'):
                with self.subTest(origin=origin):
                    s.navigate(origin + '/')
                    self.assertEqual(s.url(), origin + '/')
                    name = origin.split('//')[1].replace(':', '-') + '.db'
                    db = 'sqlite:' + str(self.app.home.data_dir / name)
                    self.assertEqual(s.invoke('plugin:sql|load', {'db': db}), {'ok': db})
                    self.assertTrue((self.app.home.data_dir / name).exists())
                    self.assertEqual(s.invoke('plugin:sql|close', {'db': db}), {'ok': True})
        finally:
            s.navigate('/timers')
        s.wait_for_text('.page-header h1', 'Таймеры')

    def test_remote_pages_read_the_refusal_and_nothing_runs(self):
        s = self.session
        key = s.execute_async(STEAL_KEY)
        db = 'sqlite:' + str(self.app.home.data_dir / 'remote.db')
        call = ('fetch("ipc://localhost/plugin%3Asql%7Cload", {method: "POST", headers: {"Okno-Invoke-Key": '
                + json.dumps(key) + ', "Content-Type": "application/json", "Okno-Payload": btoa('
                + json.dumps(json.dumps({'db': db})) + ')}}).then(async (r) => [r.status, await r.json()],'
                ' (e) => String(e))')
        try:
            s.navigate(data_page('<script>' + call + '.then((v) => { document.title = JSON.stringify(v); });</script>'))
            title = s.wait_until(lambda: s.title() or None, message='the data page to get its answer')
            self.assertEqual(json.loads(title), [400, 'Command plugin:sql|load not allowed by ACL'])
        finally:
            s.navigate('/timers')
        self.assertFalse((self.app.home.data_dir / 'remote.db').exists())
        s.wait_for_text('.page-header h1', 'Таймеры')


FAILURE_BACKGROUND = bytes((0xfd, 0xec, 0xea))
FAILURE_LINE = ('Ошибка при работе приложения Okno.: okno://localhost/timers: процесс страницы аварийно завершился'
                ' 4 раза подряд; перезапуск страницы не помог.\n')


def failure_page_share(pixels):
    """The part of the window painted in the failure page's background."""
    count = len(pixels) // 3
    return sum(1 for i in range(0, len(pixels), 3) if pixels[i:i + 3] == FAILURE_BACKGROUND) / count


def save_screen(display, path):
    xwd = subprocess.run(['xwd', '-root', '-silent'], env={**os.environ, 'DISPLAY': display},
                         capture_output=True, check=True).stdout
    subprocess.run(['convert', 'xwd:-', '-crop', '800x600+0+0', f'png:{path}'], input=xwd, check=True)


class PageThatKeepsFailing(unittest.TestCase):
    """The program started directly: under WebDriver a dead web process ends
    the session."""

    def test_quick_ends_after_each_load_end_in_the_failure_page(self):
        harness.require_tools('xwd', 'convert')
        with harness.Display() as display, harness.Home() as home:
            program = harness.run_program([harness.binary_path()], display.name, home,
                                          harness.artifacts_dir() / 'page-that-keeps-failing')
            self.addCleanup(program.stop)
            harness.wait_until(lambda: harness.find_windows(display.name, 'Тикора'), timeout=60, message='the window')
            harness.wait_until((home.data_dir / 'timer.db-wal').exists, timeout=60, message='the list to load')
            listed = stable_screen(display.name)

            def web_processes():
                return [pid for pid in harness.descendant_pids(program.proc.pid)
                        if Path(f'/proc/{pid}/comm').read_text().startswith('WebKitWebProces')]

            def presets(sql):
                with sqlite3.connect(home.data_dir / 'timer.db', timeout=30) as db:
                    return db.execute(sql).fetchall()

            # Each end comes right after the page has loaded again: its store
            # has put the example presets back into the emptied table and the
            # list is painted. (Ending a web process that is still starting
            # makes WebKit abort the whole program.)
            for round in range(4):
                old = web_processes()
                self.assertEqual(len(old), 1)
                presets('DELETE FROM timer')
                os.kill(old[0], 9)
                harness.wait_until(lambda: web_processes() not in ([], old), timeout=30,
                                   message=f'a new web process ({round})')
                program.remember_helpers()
                if round < 3:
                    harness.wait_until(lambda: presets('SELECT COUNT(*) FROM timer') == [(2,)], timeout=30,
                                       interval=0.2, message=f'the page to load again ({round})')
                    harness.wait_until(lambda: differing_share(listed, screen_pixels(display.name)) < 0.01,
                                       timeout=30, interval=0.5, message=f'the list to be painted again ({round})')

            harness.wait_until(lambda: failure_page_share(screen_pixels(display.name)) > 0.8, timeout=30,
                               interval=0.5, message='the failure page')
            save_screen(display.name, harness.artifacts_dir() / 'page-that-keeps-failing.png')
            self.assertEqual(program.stderr, FAILURE_LINE)
            # It stays: no further reload brings the list back.
            time.sleep(2)
            self.assertGreater(failure_page_share(screen_pixels(display.name)), 0.8)
            self.assertIsNone(program.proc.poll())
            program.remember_helpers()


if __name__ == '__main__':
    unittest.main()
