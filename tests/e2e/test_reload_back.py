"""Going back from a page that a reload made the first of the page stack.

A reload (which the shell also does itself after a web-process crash or hang)
starts the client directly on the current path; the pages below it exist only
as entries of the web view's history. Going back from such a page must still
unmount it (its countdown stopped) and the next opening must be a new one."""

import time
import unittest

import harness

ENTER = '\ue007'
OUTLET_PAGES = 'ion-router-outlet > .ion-page'
TOP = 'ion-router-outlet > .ion-page:not(.ion-page-hidden)'

# Counts the page's live intervals: the run page's countdown is its only one.
COUNT_INTERVALS = '''
    if (!window.__liveIntervals) {
      const live = window.__liveIntervals = new Set();
      const set = window.setInterval, clear = window.clearInterval;
      window.setInterval = (...args) => { const id = set(...args); live.add(id); return id; };
      window.clearInterval = (id) => { live.delete(id); return clear(id); };
    }
    return window.__liveIntervals.size;
'''


class ReloadThenBack(harness.SharedAppTestCase):
    def setUp(self):
        s = self.session
        if s.path() != '/timers':
            s.navigate('/timers')
        self.settle('/timers', '.timers-container')

    # -- helpers -------------------------------------------------------------
    def settle(self, path, container):
        """Waits until path is current and its page alone is in the outlet
        (after a step back) or on top of it."""
        s = self.session
        s.wait_until(lambda: s.path() == path, message=f'path {path}')
        s.wait_until(lambda: s.execute(
            'return document.querySelectorAll(arguments[0]).length === 1 && '
            '!!document.querySelector(arguments[1]) && '
            '![...document.querySelectorAll(arguments[2])].some((p) => getComputedStyle(p).pointerEvents === "none")',
            TOP, f'{TOP} {container}', OUTLET_PAGES), message=f'the page of {path} on top')
        return s

    def pages(self):
        """Class names of the pages' own containers, bottom of the stack first."""
        return self.session.execute(
            'return [...document.querySelectorAll(arguments[0])].map((p) => '
            'p.querySelector("ion-content > div").className)', OUTLET_PAGES)

    def top(self, css):
        return self.session.find(f'{TOP} {css}')

    def top_text(self, css):
        return self.session.execute(
            'const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null', f'{TOP} {css}')

    def run_card(self):
        return [self.top_text('.label-right'), self.top_text('.time-text')]

    def open_preset(self, title):
        """Opens the run page of a listed preset from the list, as a user does."""
        s = self.session
        s.wait_until(lambda: title in s.execute(
            'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())',
            f'{TOP} .timer-title'), message=f'the card {title!r}')
        index = s.execute('return [...document.querySelectorAll(arguments[0])].findIndex('
                          '(e) => e.textContent.trim() === arguments[1]) + 1', f'{TOP} .timer-title', title)
        card = f'.timer-card:nth-child({index})'
        if not s.find_all(f'{TOP} {card}.expanded'):
            self.top(f'{card} .card-header').click()
        button = s.wait_for(f'{TOP} {card} .card-actions .btn-primary', visible=True)
        s.wait_until(lambda: s.execute('return document.querySelector(arguments[0]).getAnimations().length === 0',
                                       f'{TOP} {card} .card-content'), message='the card to slide open')
        button.click()
        self.settle('/timer/1', '.timer-page-container')
        s.wait_until(lambda: self.top_text('.time-text'), message='the first phase')

    def reload_on(self, path, container):
        s = self.session
        s.refresh()
        self.settle(path, container)
        self.assertEqual(len(self.pages()), 1)

    def assert_left_for_good(self):
        """The run page left the outlet: its countdown no longer runs and the
        time shown by its (detached) element stands still."""
        s = self.session
        self.settle('/timers', '.timers-container')
        s.wait_until(lambda: self.pages() == ['timers-container'], message='the run page to be unmounted')
        self.assertEqual(s.execute(COUNT_INTERVALS), 0)
        before = s.execute('return window.__oldTime.textContent')
        time.sleep(2.2)
        self.assertEqual(s.execute('return window.__oldTime.textContent'), before)

    def start_after_reload(self):
        s = self.session
        self.reload_on('/timer/1', '.timer-page-container')
        s.wait_until(lambda: self.run_card() == ['Помидор', '00:10:00'], message='the first phase')
        self.assertEqual(s.execute(COUNT_INTERVALS), 0)
        s.execute('window.__oldTime = document.querySelector(arguments[0])', f'{TOP} .time-text')
        self.top('#btn-start').click()
        s.wait_until(lambda: self.top_text('.time-text') == '00:09:59', timeout=10, message='the countdown')
        self.assertEqual(s.execute(COUNT_INTERVALS), 1)

    def assert_reopened_fresh(self):
        self.open_preset('Timer mini example')
        self.assertEqual(sorted(self.pages()), ['timer-page-container', 'timers-container'])
        self.assertEqual(self.run_card(), ['Помидор', '00:10:00'])
        time.sleep(1.5)
        self.assertEqual(self.run_card(), ['Помидор', '00:10:00'])  # not running
        self.assertEqual(self.session.execute(COUNT_INTERVALS), 0)
        self.top('.btn-back').click()
        self.settle('/timers', '.timers-container')
        self.session.wait_until(lambda: self.pages() == ['timers-container'], message='the run page to leave')

    # -- tests ---------------------------------------------------------------
    def test_run_page_left_by_each_way_back(self):
        s = self.session

        def page_back():
            self.top('#btn-stop').click()  # loads the short break, idle: Back leaves at once
            s.wait_until(lambda: self.run_card() == ['Перерыв', '00:03:00'], message='the short break')
            self.top('.btn-back').click()

        def yes():
            self.top('#btn-pause').click()
            self.top('.btn-back').click()
            s.wait_for_text(f'{TOP} .confirm-actions button', 'Да').click()

        for name, leave in (('page Back', page_back), ('"Да"', yes), ('history back', s.back)):
            with self.subTest(way=name):
                self.open_preset('Timer mini example')
                self.start_after_reload()
                leave()
                self.assert_left_for_good()
                self.assert_reopened_fresh()

    def test_run_page_opened_from_the_editor_then_back_twice(self):
        s = self.session
        self.top('.add-timer-button').click()
        self.settle('/timer-update/new', '.timer-update-container')
        self.top('.title-input').send_keys('Перезагрузка' + ENTER)
        self.settle('/timer/3', '.timer-page-container')

        self.reload_on('/timer/3', '.timer-page-container')
        s.wait_until(lambda: self.run_card() == ['Помидор', '00:10:00'], message='the first phase')
        self.top('#btn-start').click()
        s.wait_until(lambda: self.top_text('.time-text') == '00:09:59', timeout=10, message='the countdown')
        s.back()
        self.settle('/timer-update/new', '.timer-update-container')
        s.wait_until(lambda: self.pages() == ['timer-update-container'], message='the run page to be unmounted')
        self.assertEqual(s.execute(COUNT_INTERVALS), 0)
        s.back()
        self.settle('/timers', '.timers-container')
        s.wait_until(lambda: self.pages() == ['timers-container'], message='the editor to be unmounted')

    def test_editor_left_after_a_reload_comes_back_fresh(self):
        s = self.session
        for name, leave in (('page Back', lambda: self.top('.back-button').click()), ('history back', s.back)):
            with self.subTest(way=name):
                self.top('.add-timer-button').click()
                self.settle('/timer-update/new', '.timer-update-container')
                self.reload_on('/timer-update/new', '.timer-update-container')
                self.top('.title-input').send_keys('   ' + ENTER)
                s.wait_until(lambda: self.top_text('.field-error') == 'Введите название таймера',
                             message='the title message')
                leave()
                self.settle('/timers', '.timers-container')
                s.wait_until(lambda: self.pages() == ['timers-container'], message='the editor to be unmounted')

                self.top('.add-timer-button').click()
                self.settle('/timer-update/new', '.timer-update-container')
                self.assertEqual(sorted(self.pages()), ['timer-update-container', 'timers-container'])
                self.assertIsNone(self.top_text('.field-error'))
                self.assertEqual(self.top('.title-input').prop('value'), '')
                self.top('.back-button').click()
                self.settle('/timers', '.timers-container')
                s.wait_until(lambda: self.pages() == ['timers-container'], message='the editor to leave')


if __name__ == '__main__':
    unittest.main()
