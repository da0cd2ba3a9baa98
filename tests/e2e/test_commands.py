"""The client's seven commands from the real page: answers and refusals."""
import sqlite3
import unittest

import harness


class CommandCalls(harness.SharedAppTestCase):

    def call(self, cmd, payload=None, headers=None, raw=False):
        options = {'headers': headers} if headers is not None else None
        answer = self.session.invoke(cmd, payload, options, raw=raw)
        if 'error' in answer:
            self.assertEqual(answer.pop('reason_type'), 'string', answer)  # never an Error object
            answer.pop('is_error', None)
        return answer

    def test_sql_commands(self):
        data = self.app.home.data_dir
        db = f'sqlite:{data}/commands.db'
        missing = f'sqlite:{data}/no-such-dir/x.db'
        cases = [
            ('plugin:sql|load', {'db': 'timer.db'}, {'error': 'invalid connection url: timer.db'}),
            ('plugin:sql|load', {'db': 'mysql://x'}, {'error': 'invalid connection url: mysql://x'}),
            ('plugin:sql|load', {'db': missing},
             {'error': 'error returned from database: (code: 14) unable to open database file'}),
            ('plugin:sql|execute', {'db': db, 'query': 'SELECT 1', 'values': []},
             {'error': f'database {db} not loaded'}),
            ('plugin:sql|load', {}, {'error': 'command load missing required key db'}),
            ('plugin:sql|load', {'db': db}, {'ok': db}),
            ('plugin:sql|load', {'db': db}, {'ok': db}),
            ('plugin:sql|execute', {'db': db, 'query': 'CREATE TABLE t (n INTEGER, s TEXT);\n'
                                                       'INSERT INTO t VALUES (?, ?)', 'values': [25, 'a']},
             {'ok': [1, 1]}),
            ('plugin:sql|execute', {'db': db, 'query': 'INSERT INTO t VALUES (?, ?)', 'values': [25.5]},
             {'ok': [1, 2]}),
            ('plugin:sql|select', {'db': db, 'query': 'SELECT s, n FROM t ORDER BY rowid', 'values': []},
             {'ok': [{'s': 'a', 'n': 25}, {'s': None, 'n': 25.5}]}),
            ('plugin:sql|select', {'db': db, 'query': 'SELECT * FROM t WHERE n = ?', 'values': [None]},
             {'ok': []}),
            ('plugin:sql|execute', {'db': db, 'query': 'SELECT nope FROM t', 'values': []},
             {'error': 'error returned from database: (code: 1) no such column: nope'}),
            ('plugin:sql|execute', {'db': db, 'query': 1, 'values': []}, 'invalid args `query` for command `execute`'),
            ('plugin:sql|close', {'db': db}, {'ok': True}),
            ('plugin:sql|select', {'db': db, 'query': 'SELECT 1', 'values': []},
             {'error': 'attempted to acquire a connection on a closed pool'}),
            ('plugin:sql|load', {'db': db}, {'ok': db}),
            ('plugin:sql|select', {'db': db, 'query': 'SELECT count(*) AS c FROM t', 'values': []},
             {'ok': [{'c': 2}]}),
            ('plugin:sql|select', {'db': db, 'query': 'SELECT 1'},
             {'error': 'command select missing required key values'}),
            ('plugin:sql|close', {}, {'ok': True}),
        ]
        for cmd, payload, expected in cases:
            with self.subTest(cmd=cmd, payload=payload):
                answer = self.call(cmd, payload)
                if isinstance(expected, str):
                    self.assertTrue(answer.get('error', '').startswith(expected), answer)
                else:
                    self.assertEqual(answer, expected)
        # The failed load made the configuration directory but no database folder.
        self.assertTrue(self.app.home.config_dir.is_dir())
        self.assertFalse((data / 'no-such-dir').exists())
        with sqlite3.connect(data / 'commands.db') as con:
            self.assertEqual(con.execute('PRAGMA journal_mode').fetchone()[0], 'wal')

    def test_path_command(self):
        home = self.app.home
        cases = [
            ({'directory': 15}, {'ok': str(home.data_dir)}),
            ({'directory': 13}, {'ok': str(home.config_dir)}),
            ({'directory': 13, 'path': 'config.toml'}, {'ok': str(home.config_dir / 'config.toml')}),
            ({}, {'error': 'command resolve_directory missing required key directory'}),
            ({'directory': 99}, 'invalid args `directory` for command `resolve_directory`: '),
            ({'directory': 'x'}, 'invalid args `directory` for command `resolve_directory`: '),
        ]
        for payload, expected in cases:
            with self.subTest(payload=payload):
                answer = self.call('plugin:path|resolve_directory', payload)
                if isinstance(expected, str):
                    self.assertTrue(answer.get('error', '').startswith(expected), answer)
                else:
                    self.assertEqual(answer, expected)

    def test_file_commands(self):
        config = self.app.home.config_dir
        config.mkdir(parents=True, exist_ok=True)
        target = config / 'commands.txt'
        target.write_bytes(b'a much longer old content')
        inside = {'path': 'commands.txt', 'options': '{"baseDir":13}'}
        elsewhere = self.app.home.data_dir / 'timer.db'
        write = 'plugin:fs|write_text_file'
        read = 'plugin:fs|read_text_file'
        cases = [
            (write, list(b'new'), inside, True, {'ok': None}),
            (read, {'path': 'commands.txt', 'options': {'baseDir': 13}}, None, False, {'ok': {'bytes': list(b'new')}}),
            (read, {'path': f'file://{target}'}, None, False, {'ok': {'bytes': list(b'new')}}),
            (read, {'path': 'missing.toml', 'options': {'baseDir': 13}}, None, False,
             f'failed to open file at path: {config}/missing.toml with error: '),
            (read, {'path': str(elsewhere)}, None, False, {'error': f'forbidden path: {elsewhere}'}),
            (read, {'path': 'sub/x.toml', 'options': {'baseDir': 13}}, None, False,
             {'error': f'forbidden path: {config}/sub/x.toml'}),
            (write, {'not': 'bytes'}, inside, False, {'error': 'unexpected invoke body'}),
            (write, list(b'x'), {'options': '{}'}, True, {'error': 'missing file path'}),
            (write, list(b'x'), {'path': '%FF'}, True, {'error': 'path is not a valid UTF-8'}),
            (write, list(b'x'), {'path': f'{config}/no-dir/x.txt'}, True,
             {'error': f'forbidden path: {config}/no-dir/x.txt'}),
            (write, list(b'x'), {'path': f'{config}/../escape.txt'}, True,
             f'path {config}/../escape.txt must not contain a parent-directory'),
        ]
        for cmd, payload, headers, raw, expected in cases:
            with self.subTest(cmd=cmd, payload=payload, headers=headers):
                answer = self.call(cmd, payload, headers, raw)
                if isinstance(expected, str):
                    self.assertTrue(answer.get('error', '').startswith(expected), answer)
                else:
                    self.assertEqual(answer, expected)
        self.assertEqual(target.read_bytes(), b'new')
        self.assertFalse((config / 'no-dir').exists())


if __name__ == '__main__':
    unittest.main()
