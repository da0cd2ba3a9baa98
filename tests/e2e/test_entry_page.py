"""The entry page as the program serves it: the main module, the component
kit's four modules named by modulepreload links (fetched side by side), and
the one style sheet."""

import unittest

import harness

# The entry page's script, links and style sheet in document order, and what
# fetching each named file gives.
HEAD_AND_FILES = '''
    const done = arguments[arguments.length - 1];
    (async () => {
      const text = await (await fetch('/index.html')).text();
      const doc = new DOMParser().parseFromString(text, 'text/html');
      const items = [...doc.head.querySelectorAll('script, link[rel="modulepreload"], link[rel="stylesheet"]')]
        .map((e) => ({tag: e.tagName.toLowerCase(), rel: e.getAttribute('rel'), type: e.getAttribute('type'),
                      crossorigin: e.hasAttribute('crossorigin'), url: e.getAttribute('src') || e.getAttribute('href')}));
      for (const item of items) {
        const response = await fetch(item.url);
        item.status = response.status;
        item.contentType = response.headers.get('content-type');
      }
      const preloaded = new Set(items.filter((i) => i.rel === 'modulepreload').map((i) => i.url));
      const main = items.find((i) => i.tag === 'script').url;
      const imports = [...(await (await fetch(main)).text()).matchAll(/from\\s*"\\.\\/([^"]+)"/g)]
        .map((m) => '/assets/' + m[1]);
      done({items, mainImports: imports, preloaded: [...preloaded],
            inlineScripts: doc.querySelectorAll('script:not([src])').length});
    })().catch((e) => done({error: String(e)}));
'''


class EntryPage(harness.SharedAppTestCase):
    def test_main_module_and_the_kit_preloaded_beside_it(self):
        found = self.session.execute_async(HEAD_AND_FILES)
        self.assertNotIn('error', found, found)
        items = found['items']
        kinds = [(i['tag'], i['rel'] or i['type']) for i in items]
        self.assertEqual(kinds, [('script', 'module')] + [('link', 'modulepreload')] * 4
                         + [('link', 'stylesheet')], items)
        for item in items:
            with self.subTest(url=item['url']):
                self.assertTrue(item['crossorigin'])
                self.assertTrue(item['url'].startswith('/assets/'))
                self.assertEqual(item['status'], 200)
                self.assertIn('css' if item['rel'] == 'stylesheet' else 'javascript', item['contentType'])
        # The main module imports the kit; every module it imports at start
        # is among the preloaded ones.
        self.assertTrue(found['mainImports'])
        self.assertLessEqual(set(found['mainImports']), set(found['preloaded']))
        self.assertEqual(found['inlineScripts'], 0)
        # And the client started from them.
        self.session.wait_for_text('.page-header h1', 'Таймеры')


if __name__ == '__main__':
    unittest.main()
