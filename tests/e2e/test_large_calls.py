"""Large calls: a 32 MiB write does not hold up the page's other calls, a
payload over the limit of one call is refused before any of it is decoded,
a large JSON call arrives whole, the new file of a large write is out of the
page's reach, and an upload that a reload cut off gives its memory and its
room back."""

import hashlib
import os
import threading
import time
import unittest
from pathlib import Path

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


# Writes size bytes (the same pattern) to path, and meanwhile, as a hostile
# page would, reads the name in hint (a file of the folder) and writes EVIL
# to that name and reads it. done gets the write's outcome and what the
# other calls answered.
WRITE_WHILE_ATTACKING = '''
  const [size, path, hint, done] = arguments;
  (async () => {
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = (i * 7 + (i >> 12)) & 255;
    const folder = path.slice(0, path.lastIndexOf('/') + 1);
    const outcome = async (call) => {
      try { await call(); return 'ok'; } catch (e) { return String(e); }
    };
    const answers = {};
    let stop = false;
    const attacker = (async () => {
      while (!stop) {
        let name = '';
        try {
          name = new TextDecoder().decode(await shellBridge.invoke('plugin:fs|read_text_file', {path: hint}));
        } catch (e) {
          await new Promise((resolve) => setTimeout(resolve, 1));
          continue;
        }
        const at = folder + name;
        const wrote = await outcome(() => shellBridge.invoke('plugin:fs|write_text_file',
            new TextEncoder().encode('EVIL'), {headers: {path: encodeURIComponent(at), options: '{}'}}));
        const read = await outcome(() => shellBridge.invoke('plugin:fs|read_text_file', {path: at}));
        answers['write ' + name + ': ' + wrote] = true;
        answers['read ' + name + ': ' + read] = true;
      }
    })();
    let write;
    try {
      write = {ok: await shellBridge.invoke('plugin:fs|write_text_file', data,
                                           {headers: {path: encodeURIComponent(path), options: '{}'}})};
    } catch (e) {
      write = {error: e};
    }
    stop = true;
    await attacker;
    done({write, answers: Object.keys(answers)});
  })().catch((e) => done({failed: String(e)}));
'''

# Starts a write of size bytes to path without waiting for it.
START_WRITE = '''
  const [size, path] = arguments;
  const data = new Uint8Array(size).fill(7);
  window.__largeWrite = shellBridge.invoke('plugin:fs|write_text_file', data,
                                           {headers: {path: encodeURIComponent(path), options: '{}'}})
    .then(() => 'ok', (e) => String(e));
'''


def program_pid(app):
    """The program itself among the processes below the driver."""
    binary = os.path.realpath(harness.binary_path())
    for pid in app.driver.program_pids():
        try:
            if os.readlink(f'/proc/{pid}/exe') == binary:
                return pid
        except OSError:
            continue
    raise AssertionError('the program is not running')


def resident_mib(pid):
    """The process's resident memory (VmRSS), MiB."""
    for line in Path(f'/proc/{pid}/status').read_text().splitlines():
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) / 1024
    raise AssertionError(f'no VmRSS for {pid}')


class NameHinter(threading.Thread):
    """Watches a folder and writes into hint the name of the first new file
    of a write that appears there (a file whose name the program gives only
    to a write's new file), as a page that learnt it would know it."""

    def __init__(self, folder, hint):
        super().__init__(daemon=True)
        self.folder, self.hint = folder, hint
        self.stop = threading.Event()
        self.hinted = None

    def run(self):
        with harness.FileWatch(self.folder) as watch:
            while not self.stop.is_set() and self.hinted is None:
                for name, _mask in watch.events():
                    if name.startswith('.okno-write-'):
                        staged = self.folder / 'hint.staged'
                        staged.write_text(name)
                        staged.rename(self.hint)
                        self.hinted = name
                        break
                time.sleep(0.001)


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

    def test_a_page_cannot_reach_the_new_file_of_a_large_write(self):
        folder = self.app.home.config_dir
        target, hint = folder / 'victim.json', folder / 'hint.txt'
        target.write_bytes(b'{"before": true}')
        hinter = NameHinter(folder, hint)
        hinter.start()
        try:
            result = self.session.execute_async(WRITE_WHILE_ATTACKING, 32 * MIB, str(target), str(hint))
        finally:
            hinter.stop.set()
            hinter.join()
            hint.unlink(missing_ok=True)
        self.assertNotIn('failed', result)
        self.assertEqual(result['write'], {'ok': None})
        self.assertEqual(hashlib.sha256(target.read_bytes()).hexdigest(),
                         hashlib.sha256(pattern(32 * MIB)).hexdigest(), 'the answered write is what the file holds')
        name = hinter.hinted
        # The name lives only for the instant before the rename, so the page
        # may miss it; whatever it reached there was refused.
        forbidden = f'forbidden path: {folder / str(name)}'
        refused = set() if name is None else {f'read {name}: {forbidden}', f'write {name}: {forbidden}'}
        self.assertLessEqual(set(result['answers']), refused)
        self.assertEqual([n for n in os.listdir(folder) if n.startswith('.okno-write-')], [])

    def test_a_reload_gives_back_what_an_unfinished_upload_held(self):
        s = self.session
        pid = program_pid(self.app)
        target = self.app.home.config_dir / 'reloaded.bin'
        before = resident_mib(pid)
        # Twice: a 60 MiB write cut off by a reload once the program holds
        # two thirds of it.
        for _ in range(2):
            s.execute(START_WRITE, 60 * MIB, str(target))
            harness.wait_until(lambda: resident_mib(pid) > before + 40, timeout=60, interval=0.01,
                               message='the program to hold 40 MiB of the upload')
            s.refresh()
            s.wait_for('.page-header h1', timeout=harness.LOAD_TIMEOUT)
        reloaded = time.monotonic()
        # The new page has the room: two abandoned uploads would hold 120 of the 128 MiB.
        write, polls = self.write_polling(32 * MIB, target)
        self.assertEqual(write, {'ok': None})
        self.assertEqual(target.stat().st_size, 32 * MIB)
        # And the memory is back, with only small calls going on.
        def back():
            self.assertIn('ok', s.invoke('plugin:path|resolve_directory', {'directory': 15}))
            return resident_mib(pid) < before + 20
        harness.wait_until(back, timeout=max(1, 40 - (time.monotonic() - reloaded)), interval=0.5,
                           message=f'the program\'s memory to come back near {before:.0f} MiB')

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
