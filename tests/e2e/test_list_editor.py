"""The timer list and the timer editor end to end, on the real timer.db."""

import sqlite3
import time
import unittest

import harness
import reliability as rel

ENTER = '\ue007'
RIGHT = '\ue014'
BACKSPACE = '\ue003'

# What SQLite keeps as the table's definition: the schema text from the table
# name on, line breaks and indents included.
TABLE_SQL = ('CREATE TABLE timer (\n'
             '    title VARCHAR(200) NOT NULL,\n'
             '    pomodoro_time INTEGER NOT NULL,\n'
             '    break_time INTEGER NOT NULL,\n'
             '    break_long_time INTEGER NOT NULL,\n'
             '    count_pomodoro INTEGER NOT NULL,\n'
             '    id INTEGER NOT NULL,\n'
             '    PRIMARY KEY (id)\n'
             '  )')
EXAMPLES = [
    (1, 'Timer mini example', 10, 3, 15, 2),
    (2, 'Timer max example', 90, 10, 40, 8),
]

# The page on top of the outlet's stack (the others stay mounted, hidden).
TOP = 'ion-router-outlet > .ion-page:not(.ion-page-hidden)'

RESTART_CLIENT_RECORDING_CONSOLE = rel.RESTART_CLIENT_RECORDING_CONSOLE


def rows(home):
    """Every row of timer.db, ordered by id, in column order id first."""
    with sqlite3.connect(home.data_dir / 'timer.db') as db:
        return db.execute('SELECT id, title, pomodoro_time, break_time, break_long_time, count_pomodoro '
                          'FROM timer ORDER BY id').fetchall()


def insert(home, title, pomodoro, short_break, long_break, count):
    with sqlite3.connect(home.data_dir / 'timer.db') as db:
        db.execute('INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) '
                   'VALUES (?, ?, ?, ?, ?)', (title, pomodoro, short_break, long_break, count))


class Pages:
    """Helpers over self.session for the two pages."""

    def settle(self, path):
        """Waits until path is current and its page alone is shown."""
        s = self.session
        container = ('.timers-container' if path == '/timers' else
                     '.timer-update-container' if path.startswith('/timer-update/') else '.timer-page-container')
        s.wait_until(lambda: s.path() == path, message=f'path {path}')
        s.wait_until(lambda: s.execute(
            'return document.querySelectorAll(arguments[0]).length === 1 && !!document.querySelector(arguments[1])',
            TOP, f'{TOP} {container}'), message=f'the page of {path} alone on top')
        return s

    def top(self, css):
        return self.session.find(f'{TOP} {css}')

    def top_all(self, css):
        return self.session.find_all(f'{TOP} {css}')

    def texts(self, css):
        """The text content of the matching elements of the top page, trimmed."""
        return self.session.execute(
            'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())',
            f'{TOP} {css}')

    def list_loaded(self, expected=None):
        """Waits for the list page's load to end (and, when given, for the
        expected card titles); returns the card titles."""
        s = self.settle('/timers')
        s.wait_until(lambda: not self.top_all('.loading'), message='the list to load')
        if expected is not None:
            s.wait_until(lambda: self.texts('.timer-title') == expected, message=f'the cards {expected}')
        return self.texts('.timer-title')

    def card_index(self, title):
        """1-based position of the card with that title."""
        return self.texts('.timer-title').index(title) + 1

    def expand(self, title):
        card = f'.timer-card:nth-child({self.card_index(title)})'
        if not self.top_all(f'{card}.expanded'):
            self.top(f'{card} .card-header').click()
        self.session.wait_until(lambda: self.top_all(f'{card}.expanded'), message=f'{title!r} expanded')
        # Its buttons take clicks once the body has slid open.
        self.session.wait_until(lambda: self.session.execute(
            'return document.querySelector(arguments[0]).getAnimations().length === 0',
            f'{TOP} {card} .card-content'), message=f'{title!r} to slide open')

    def card_button(self, title, label):
        index = self.card_index(title)
        buttons = self.top_all(f'.timer-card:nth-child({index}) .card-actions .btn')
        labels = self.texts(f'.timer-card:nth-child({index}) .card-actions .btn')
        return buttons[labels.index(label)]

    def editor_values(self):
        """(title, count, pomodoro, short break, long break) as the editor shows them."""
        s = self.session
        s.wait_until(lambda: self.top_all('.timer-form'), message='the editor form')
        pills = [p.split()[0] for p in self.texts('.value-pill')]
        return (self.top('.title-input').prop('value'), *self.texts('.tomato-display strong'), *pills)

    def click_at(self, x, y):
        """A mouse click at a point of the viewport."""
        self.session.cmd('POST', '/actions', {'actions': [{
            'type': 'pointer', 'id': 'mouse', 'parameters': {'pointerType': 'mouse'},
            'actions': [{'type': 'pointerMove', 'x': x, 'y': y, 'origin': 'viewport'},
                        {'type': 'pointerDown', 'button': 0}, {'type': 'pointerUp', 'button': 0}]}]})
        self.session.cmd('DELETE', '/actions')

    def resize(self, width, height):
        self.session.cmd('POST', '/window/rect', {'width': width, 'height': height})
        self.session.wait_until(lambda: self.session.execute('return innerWidth') == width,
                                message=f'a viewport {width}px wide')

    def restart_program(self):
        """Ends the program and starts it again on the same home folder."""
        app = self.app
        pids = app.driver.program_pids()
        app.session.quit()
        harness.end_pids(pids, timeout=10)
        app.session = self.session = harness.Session(app.driver, app.binary)
        self.session.wait_loaded()
        self.session.wait_for('.page-header h1', timeout=harness.LOAD_TIMEOUT)


class ListAndEditor(Pages, harness.AppTestCase):
    def test_first_start_creates_the_database_with_two_examples(self):
        home = self.app.home
        self.assertEqual(self.list_loaded(), ['Timer max example', 'Timer mini example'])
        self.assertEqual(self.texts('.timer-subtitle'), ['8 помидоров по 90 минут', '2 помидоров по 10 минут'])
        with sqlite3.connect(home.data_dir / 'timer.db') as db:
            self.assertEqual(db.execute("SELECT sql FROM sqlite_master WHERE name = 'timer'").fetchone()[0],
                             TABLE_SQL)
            self.assertEqual(db.execute('PRAGMA journal_mode').fetchone()[0], 'wal')
        self.assertEqual(rows(home), EXAMPLES)
        # Every load creates the configuration directory.
        self.assertTrue(home.config_dir.is_dir())

    def test_one_card_expanded_at_a_time(self):
        self.list_loaded()
        s = self.session
        expanded = lambda: self.texts('.timer-card.expanded .timer-title')  # noqa: E731
        self.top('.timer-card:nth-child(1) .card-header').click()
        s.wait_until(lambda: expanded() == ['Timer max example'])
        self.assertEqual(self.texts('.timer-card.expanded .detail-row > span'),
                         ['Название:', 'Timer max example', 'Длительность помидора:', '90 минут',
                          'Количество помидоров:', '8'])
        self.top('.timer-card:nth-child(2) .card-header').click()
        s.wait_until(lambda: expanded() == ['Timer mini example'])
        self.top('.timer-card:nth-child(2) .card-header').click()
        s.wait_until(lambda: expanded() == [])

    def test_create_through_the_editor_then_back_twice(self):
        home = self.app.home
        self.list_loaded()
        self.top('.add-timer-button').click()
        self.settle('/timer-update/new')
        self.assertEqual(self.texts('.page-header h1'), ['Создать таймер'])
        self.assertEqual(self.editor_values(), ('', '2', '10', '3', '15'))
        self.assertEqual(self.texts('.range-note'), ['Пределы: 10 — 90 минут', 'Пределы: 3 — 10 минут',
                                                     'Пределы: 15 — 40 минут'])
        # Sliders move in whole steps and their pills follow at once.
        self.top('.tomato-stage input').send_keys(RIGHT * 2)
        self.top('.slider-card:nth-of-type(2) input').send_keys(RIGHT * 15)
        self.assertEqual(self.editor_values()[1:], ('4', '25', '3', '15'))
        # Enter in the title field saves like the button.
        self.top('.title-input').send_keys('  Утренний фокус  ' + ENTER)
        self.settle('/timer/3')
        self.assertEqual(rows(home)[-1], (3, 'Утренний фокус', 25, 3, 15, 4))

        self.session.back()
        self.settle('/timer-update/new')
        self.assertEqual(self.editor_values(), ('', '2', '10', '3', '15'))
        self.session.back()
        self.list_loaded(['Утренний фокус', 'Timer max example', 'Timer mini example'])
        self.assertEqual(self.texts('.timer-subtitle')[0], '4 помидоров по 25 минут')

    def test_edit_a_preset_outside_the_limits(self):
        home = self.app.home
        self.list_loaded()
        insert(home, 'Вне пределов', 5, 11, 50, 12)
        self.session.refresh()
        self.assertEqual(self.list_loaded()[0], 'Вне пределов')
        self.expand('Вне пределов')
        self.card_button('Вне пределов', 'Редактировать').click()
        self.settle('/timer-update/3')
        self.assertEqual(self.texts('.page-header h1'), ['Редактировать таймер'])
        self.assertEqual(self.editor_values(), ('Вне пределов', '8', '10', '10', '40'))
        self.top('.save-button').click()
        self.settle('/timer/3')
        self.assertEqual(rows(home)[-1], (3, 'Вне пределов', 10, 10, 40, 8))
        # Back to the same id: the editor keeps what it saved.
        self.session.back()
        self.settle('/timer-update/3')
        self.assertEqual(self.editor_values(), ('Вне пределов', '8', '10', '10', '40'))
        self.session.back()
        self.list_loaded()

    def test_editor_for_a_missing_preset(self):
        self.list_loaded()
        for path in ('/timer-update/42', '/timer-update/abc'):
            with self.subTest(path=path):
                self.session.navigate(path)
                self.settle(path)
                self.session.wait_until(lambda: self.texts('.state-card.error') == ['Таймер не найден'])
                self.assertEqual(self.top_all('.timer-form'), [])

    def test_delete_with_confirmation(self):
        home = self.app.home
        s = self.session
        self.list_loaded()
        self.expand('Timer max example')
        overlay = lambda: self.top_all('.confirm-overlay')  # noqa: E731

        self.card_button('Timer max example', 'Удалить').click()
        s.wait_until(overlay)
        self.assertEqual(self.texts('.confirm-card h3'), ['Удалить таймер?'])
        self.assertEqual(self.texts('.confirm-card p'), ['Это действие нельзя будет отменить.'])
        self.top('.confirm-actions .btn-secondary').click()
        s.wait_until(lambda: not overlay())

        self.card_button('Timer max example', 'Удалить').click()
        s.wait_until(overlay)
        self.top('.confirm-card p').click()  # inside the card, not on a button
        time.sleep(0.3)
        self.assertTrue(overlay())
        self.click_at(8, 8)  # the dimmed layer outside the card
        s.wait_until(lambda: not overlay())
        self.assertEqual(rows(home), EXAMPLES)

        self.card_button('Timer max example', 'Удалить').click()
        s.wait_until(overlay)
        self.top('.confirm-actions .btn-danger').click()
        s.wait_until(lambda: not overlay())
        self.list_loaded(['Timer mini example'])
        self.assertEqual(rows(home), EXAMPLES[:1])

    def test_delete_everything_then_restart(self):
        home = self.app.home
        s = self.session
        self.list_loaded()
        for title, left in (('Timer max example', ['Timer mini example']), ('Timer mini example', [])):
            self.expand(title)
            self.card_button(title, 'Удалить').click()
            s.wait_until(lambda: self.top_all('.confirm-overlay'))
            self.top('.confirm-actions .btn-danger').click()
            s.wait_until(lambda: not self.top_all('.confirm-overlay'))
            self.list_loaded(left)
        self.assertEqual(self.texts('.empty-state'), ['Нет таймеров'])
        self.assertEqual(rows(home), [])

        self.restart_program()
        self.list_loaded(['Timer max example', 'Timer mini example'])
        self.assertEqual(rows(home), EXAMPLES)

    def test_title_validation(self):
        home = self.app.home
        s = self.session
        self.list_loaded()
        self.top('.add-timer-button').click()
        self.settle('/timer-update/new')
        title = self.top('.title-input')
        message = lambda: self.texts('.field-error')  # noqa: E731
        self.assertEqual(title.attribute('placeholder'), 'Например, Утренний фокус')
        self.assertEqual(title.attribute('maxlength'), '100')

        title.send_keys('   ' + ENTER)
        s.wait_until(lambda: message() == ['Введите название таймера'])
        self.assertIn('title-input--error', title.attribute('class').split())
        self.assertEqual(s.path(), '/timer-update/new')
        self.assertEqual(rows(home), EXAMPLES)

        title.send_keys('x')
        s.wait_until(lambda: message() == [])
        title.send_keys(BACKSPACE)
        time.sleep(0.2)
        self.assertEqual(message(), [])  # shown again only by the next submit
        self.top('.save-button').click()
        s.wait_until(lambda: message() == ['Введите название таймера'])
        self.assertEqual(rows(home), EXAMPLES)

        self.top('.back-button').click()
        self.list_loaded()
        self.assertEqual(rows(home), EXAMPLES)

    def test_editor_cards_layout(self):
        """The title's caption runs inline above the field; the disc and the
        value pills split their height in two rows, one item centred in each."""
        self.list_loaded()
        self.top('.add-timer-button').click()
        self.settle('/timer-update/new')
        layout = self.session.execute('''
            const page = document.querySelector(arguments[0]);
            const box = (e) => e.getBoundingClientRect();
            const middle = (e) => { const r = box(e); return r.top + r.height / 2; };
            const caption = page.querySelector('label.field-card .field-label');
            const card = box(page.querySelector('label.field-card'));
            const input = box(page.querySelector('.title-input'));
            const disc = page.querySelector('.tomato-display');
            const pill = page.querySelector('.value-pill');
            const text = document.createRange();
            text.selectNodeContents(pill.firstChild);
            return {
              caption: [getComputedStyle(caption).display, getComputedStyle(caption).marginBottom],
              gapAboveInput: input.top - box(caption).bottom,
              cardBelowInput: card.bottom - input.bottom,
              disc: [middle(disc.querySelector('.tomato-emoji')) - box(disc).top,
                     middle(disc.querySelector('strong')) - box(disc).top, box(disc).height],
              pill: [text.getBoundingClientRect().top + text.getBoundingClientRect().height / 2 - box(pill).top,
                     middle(pill.querySelector('span')) - box(pill).top, box(pill).height],
            };
        ''', f'{TOP} .timer-update-container')
        self.assertEqual(layout['caption'], ['inline', '0px'])
        self.assertLess(abs(layout['gapAboveInput']), 4, layout)
        self.assertAlmostEqual(layout['cardBelowInput'], 14, delta=0.5)
        # Each item sits in the middle of its half: half the height apart
        # (packed together in the middle they would be about one line apart).
        for name, (upper, lower, height) in (('disc', layout['disc']), ('pill', layout['pill'])):
            with self.subTest(name):
                self.assertEqual(height, {'disc': 92, 'pill': 78}[name])
                self.assertLess(upper, height / 2)
                self.assertGreater(lower, height / 2)
                self.assertAlmostEqual(lower - upper, height / 2, delta=4, msg=layout)

    def test_screenshots(self):
        """Screenshots for a look at the pages (artifacts folder)."""
        s = self.session

        def shot(name):
            time.sleep(1.0)  # animations end and the view repaints
            s.screenshot(name)

        self.list_loaded()
        shot('list-collapsed')
        self.expand('Timer max example')
        shot('list-expanded')
        self.card_button('Timer max example', 'Удалить').click()
        s.wait_until(lambda: self.top_all('.confirm-overlay'))
        shot('delete-confirmation')
        self.top('.confirm-actions .btn-secondary').click()
        self.top('.add-timer-button').click()
        self.settle('/timer-update/new')
        shot('editor-800x600')

        self.resize(600, 600)
        self.assertEqual(self.top('.value-pill').css('width'), '68px')
        s.execute(f'return document.querySelector("{TOP} ion-content").scrollToPoint(0, 330, 0)')
        shot('editor-600')
        self.top('.back-button').click()
        self.list_loaded()
        self.assertEqual(self.top('.page-header h1').css('font-size'), '24px')
        self.assertEqual(len(self.top('.card-actions').css('grid-template-columns').split()), 2)
        shot('list-600')
        self.resize(601, 600)
        self.assertEqual(self.top('.page-header h1').css('font-size'), '32px')
        self.assertEqual(len(self.top('.card-actions').css('grid-template-columns').split()), 3)


class DatabaseThatCannotBeOpened(Pages, unittest.TestCase):
    def test_list_shows_the_load_failure_and_the_console_line(self):
        with harness.Display() as display, harness.Home() as home:
            home.data_dir.mkdir(parents=True)
            (home.data_dir / 'timer.db').write_bytes(b'this is not an SQLite database\n' * 64)
            log = harness.artifacts_dir() / 'database-cannot-be-opened.log'
            with harness.Driver(display.name, home, log_path=log) as driver:
                self.session = harness.Session(driver)
                try:
                    self.session.wait_loaded()
                    self.list_loaded()
                    self.assertEqual(self.texts('.error-message'), ['Ошибка загрузки таймеров'])
                    self.check_console_line_once()
                finally:
                    pids = driver.program_pids()
                    self.session.quit()
                    harness.end_pids(pids, timeout=10)

    def check_console_line_once(self):
        s = self.session
        self.assertIs(s.execute_async(RESTART_CLIENT_RECORDING_CONSOLE), True)
        s.wait_until(lambda: self.texts('.error-message') == ['Ошибка загрузки таймеров'],
                     message='the error box')
        # Later store calls fail alike, without another line.
        self.top('.add-timer-button').click()
        self.settle('/timer-update/new')
        self.session.back()
        self.list_loaded()
        s.wait_until(lambda: self.texts('.error-message') == ['Ошибка загрузки таймеров'])
        lines = s.execute('return window.__consoleErrors')
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0][0], 'Ошибка инициализации базы данных')
        self.assertTrue(lines[0][1].startswith('error returned from database: (code: 26)'), lines[0][1])


if __name__ == '__main__':
    unittest.main()
