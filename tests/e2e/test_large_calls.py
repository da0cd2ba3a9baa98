"""Large calls: a 32 MiB write does not hold up the page's other calls, a
payload over the limit of one call is refused before any of it is decoded,
and a large JSON call arrives whole."""

import hashlib
import unittest

import harness
from test_bridge_safety import STEAL_KEY

MIB = 1024 * 1024
LIMIT = 64 * MIB
STALL_BOUND_MS = 1000  # generous: the window stalled 1.2-7 s before

# Writes size bytes (a pattern) to path through shellBridge while another
# caller asks for a folder every 20 ms, each ask due 20 ms after the last
# answer. Lateness is the time from when an ask was due to its answer: it
# counts the page's own script being held up as well as the shell.
WRITE_WHILE_POLLING = '''
  const [size, path, done] = arguments;
  (async () => {
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = (i * 7 + (i >> 12)) & 255;
    const polls = {count: 0, latest: 0, wrong: []};
    let stop = false;
    const poller = (async () => {
      let due = performance.now();
      while (!stop) {
        const answer = await shellBridge.invoke('plugin:path|resolve_directory', {directory: 15});
        const now = performance.now();
        if (typeof answer !== 'string') polls.wrong.push(answer);
        polls.count++;
        polls.latest = Math.max(polls.latest, now - due);
        due = now + 20;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    })();
    await new Promise((resolve) => setTimeout(resolve, 100));
    let write;
    try {
      write = {ok: await shellBridge.invoke('plugin:fs|write_text_file', data,
                                           {headers: {path: encodeURIComponent(path), options: '{}'}})};
    } catch (e) {
      write = {error: e};
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
    stop = true;
    await poller;
    done({write, polls});
  })().catch((e) => done({failed: String(e)}));
'''


def pattern(size):
    """The page's bytes: (i * 7 + (i >> 12)) & 255, built 4 KiB at a time."""
    blocks = [bytes((j * 7 + b) & 255 for j in range(4096)) for b in range(256)]
    return b''.join(blocks[b & 255] for b in range(size // 4096))


class LargeCalls(harness.SharedAppTestCase):

    def setUp(self):
        self.app.home.config_dir.mkdir(parents=True, exist_ok=True)

    def write_polling(self, size, target):
        result = self.session.execute_async(WRITE_WHILE_POLLING, size, str(target))
        self.assertNotIn('failed', result)
        return result['write'], result['polls']

    def test_a_large_write_does_not_stall_a_polled_call(self):
        target = self.app.home.config_dir / 'large.bin'
        write, polls = self.write_polling(32 * MIB, target)
        self.assertEqual(write, {'ok': None})
        self.assertEqual(polls['wrong'], [])
        self.assertGreater(polls['count'], 3)
        self.assertLess(polls['latest'], STALL_BOUND_MS,
                        f'a call polled every 20 ms waited {polls["latest"]:.0f} ms during a 32 MiB write')
        self.assertEqual(target.stat().st_size, 32 * MIB)
        self.assertEqual(hashlib.sha256(target.read_bytes()).hexdigest(),
                         hashlib.sha256(pattern(32 * MIB)).hexdigest())

    def test_a_payload_over_the_limit_is_refused(self):
        s = self.session
        target = self.app.home.config_dir / 'limit.bin'
        target.write_bytes(b'kept')
        refusal = 'payload of plugin:fs|write_text_file is larger than the limit of 64 MiB'
        # Through the bridge: refused at its first part, nothing written.
        write, polls = self.write_polling(LIMIT + 1, target)
        self.assertEqual(write, {'error': refusal})
        self.assertEqual(target.read_bytes(), b'kept')
        # One request with a header over the limit, as a script holding the
        # key could send: refused from its length, before it is decoded.
        answer = s.execute_async('''
            const [key, path, done] = arguments;
            fetch('ipc://localhost/plugin%3Afs%7Cwrite_text_file', {
              method: 'POST',
              headers: {'Okno-Invoke-Key': key, 'Content-Type': 'application/octet-stream',
                        'path': encodeURIComponent(path), 'options': '{}',
                        'Okno-Payload': 'QUFB'.repeat(LIMIT_GROUPS)},
            }).then(async (r) => done([r.status, await r.json()]), (e) => done(String(e)));
        '''.replace('LIMIT_GROUPS', str(LIMIT // 3 + 1)), s.execute_async(STEAL_KEY), str(target))
        self.assertEqual(answer, [400, refusal])
        self.assertEqual(target.read_bytes(), b'kept')
        # The limit itself is taken.
        write, polls = self.write_polling(LIMIT, target)
        self.assertEqual(write, {'ok': None})
        self.assertEqual(target.stat().st_size, LIMIT)
        self.assertEqual(s.invoke('plugin:path|resolve_directory', {'directory': 15}),
                         {'ok': str(self.app.home.data_dir)})

    def test_a_large_json_call_arrives_whole(self):
        db = 'sqlite:' + str(self.app.home.data_dir / 'large.db')
        value = 'Тикора ' * (3 * MIB // 13)  # 3 MiB of UTF-8 in a JSON payload
        s = self.session
        self.assertEqual(s.invoke('plugin:sql|load', {'db': db}), {'ok': db})
        self.assertIn('ok', s.invoke('plugin:sql|execute', {'db': db, 'query': 'CREATE TABLE t (v TEXT)',
                                                            'values': []}))
        self.assertEqual(s.invoke('plugin:sql|execute', {'db': db, 'query': 'INSERT INTO t VALUES (?)',
                                                         'values': [value]}), {'ok': [1, 1]})
        rows = s.invoke('plugin:sql|select', {'db': db, 'query': 'SELECT length(v) AS n, v = ? AS same FROM t',
                                              'values': [value]})
        self.assertEqual(rows, {'ok': [{'n': len(value), 'same': 1}]})
        self.assertEqual(s.invoke('plugin:sql|close', {'db': db}), {'ok': True})


if __name__ == '__main__':
    unittest.main()
