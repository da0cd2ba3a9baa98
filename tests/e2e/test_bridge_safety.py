"""The bridge against hostile pages: request bodies WebKit cannot hand over
and calls from other origins."""

import base64
import json
import unittest
import urllib.parse

import harness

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


if __name__ == '__main__':
    unittest.main()
