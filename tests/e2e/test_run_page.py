"""The timer run page end to end: config.toml, the phase sequence, pause and
leave, and the alarm heard on a PulseAudio null sink."""

import array
import os
import sqlite3
import statistics
import subprocess
import time
import unittest
from pathlib import Path

import harness
import reliability as rel

DEFAULT_CONFIG = rel.DEFAULT_CONFIG
SCHEMA = rel.SCHEMA_SQL
# Stored before the program starts (the store validates nothing): phases of
# 0.05 minutes last 3 seconds, so the alarm comes 4 seconds after Start; a
# phase of 0 minutes runs out on the first tick after Start.
PRESETS = [
    ('Zero', 0, 0, 0, 1),
    ('Quick', 0.05, 0.05, 0.05, 1),
    ('Mini', 10, 3, 15, 2),
    ('Many', 0.05, 0.05, 0.05, 8),
]
SAMPLE_RATE = 8000
LOUD = 1000     # peak of a 16-bit sample while the alarm plays
QUIET = 50      # peak allowed on the silent null sink


# -- page helpers -----------------------------------------------------------------

def shown_buttons(s):
    """Ids of the run page's controls that are displayed, plus "back"."""
    return s.execute('''
        const page = document.querySelector('.timer-page-container');
        const ids = ['btn-stop', 'btn-start', 'btn-pause']
          .filter((id) => getComputedStyle(page.querySelector('#' + id)).display !== 'none');
        if (page.querySelector('.btn-back')) ids.push('back');
        return ids;
    ''')


def card(s):
    """What the run page's card shows."""
    return s.execute('''
        const page = document.querySelector('.timer-page-container');
        const text = (css) => page.querySelector(css).textContent.trim();
        return {labels: [text('.label-left'), text('.label-right')], time: text('.time-text'),
                bar: !!page.querySelector('.timer-progress-bar'),
                error: !!page.textContent.includes('Ошибка загрузки таймера')};
    ''')


def time_text(s):
    return s.execute("return document.querySelector('.timer-page-container .time-text').textContent.trim()")


def open_run_page(s, title):
    """Opens the run page of a listed preset as the user does: expand its
    card, press " Открыть "; waits until the first phase is shown."""
    s.wait_until(lambda: s.path() == '/timers' and s.execute(
        "return !document.querySelector('.timer-page-container')"), message='the list page alone')
    header = s.wait_until(lambda: s.execute('''
        const card = [...document.querySelectorAll('.timer-card')]
          .find((c) => c.querySelector('.timer-title').textContent.trim() === arguments[0]);
        if (!card) return null;
        return card.classList.contains('expanded') ? 'open' : card.querySelector('.card-header');
    ''', title), message=f'the card {title!r}')
    if header != 'open':
        harness.Element(s, header[harness.ELEMENT_KEY]).click()
    button = s.wait_until(lambda: s.execute('''
        const card = [...document.querySelectorAll('.timer-card')]
          .find((c) => c.querySelector('.timer-title').textContent.trim() === arguments[0]);
        const button = card.querySelector('.card-actions .btn-primary');
        // Clicked only once the body has slid open: during the slide the
        // button is clipped and a click there misses it.
        const sliding = card.querySelector('.card-content').getAnimations().length > 0;
        return button.offsetParent && !sliding ? button : null;
    ''', title), message='the open button')
    harness.Element(s, button[harness.ELEMENT_KEY]).click()
    s.wait_until(lambda: s.path().startswith('/timer/'), message='the run page route')
    s.wait_until(lambda: card(s)['time'] != '', message='the run page card')
    # The page stack does not take a step back during its forward transition.
    s.wait_until(lambda: s.execute('''
        const page = document.querySelector('.timer-page-container').closest('.ion-page');
        const list = document.querySelector('.timers-container').closest('.ion-page');
        return !page.classList.contains('ion-page-invisible') && list.classList.contains('ion-page-hidden');
    '''), message='the forward transition to end')


def click(s, css):
    s.find(f'.timer-page-container {css}').click()


def wait_list_alone(s):
    s.wait_until(lambda: s.path() == '/timers', message='the list page')
    s.wait_until(lambda: s.execute("return !document.querySelector('.timer-page-container')"),
                 message='the run page to be unmounted')


def back_to_list(s):
    click(s, '.btn-back')
    wait_list_alone(s)


def play_alarm(s, recording):
    """Starts the shown 0.05-minute phase and waits until its alarm is heard."""
    click(s, '#btn-start')
    s.wait_until(lambda: shown_buttons(s) == ['btn-stop'], timeout=10, message='the phase to run out')
    ran_out = recording.now()
    harness.wait_until(lambda: max(recording.peaks(ran_out, recording.now()), default=0) > LOUD,
                       timeout=10, interval=0.2, message='the alarm')


def alarms_in_a_row(s, recording, title, count, after_each=None):
    """Plays `count` alarms on the open run page of the 0.05-minute preset
    `title`, each stopped once heard; a run used up (16 phases at most) is
    left and the page opened again. after_each(i) runs after each Stop."""
    for i in range(count):
        play_alarm(s, recording)
        click(s, '#btn-stop')
        s.wait_until(lambda: shown_buttons(s) in (['btn-start', 'back'], []), message='the next phase')
        if not shown_buttons(s):  # "Завершён!": no button left
            s.back()
            wait_list_alone(s)
            open_run_page(s, title)
        if after_each:
            after_each(i)


def private_mb(pid):
    """A process's private memory (clean and dirty pages), in MB."""
    rows = Path(f'/proc/{pid}/smaps_rollup').read_text().splitlines()
    return sum(int(r.split()[1]) for r in rows if r.startswith(('Private_Clean:', 'Private_Dirty:'))) / 1024


# -- PulseAudio ---------------------------------------------------------------------

class PulseServer:
    """A PulseAudio daemon with one null sink, at the program's
    $XDG_RUNTIME_DIR/pulse/native so that the web view plays into it."""

    def __init__(self, home):
        self.home = home
        self.socket = Path(home.runtime_dir) / 'pulse' / 'native'
        self.proc = None

    def env(self):
        env = {k: v for k, v in os.environ.items() if k != 'PULSE_SERVER'}
        env.update(self.home.env())
        return env

    def __enter__(self):
        self.socket.parent.mkdir(parents=True, exist_ok=True)
        self.log = open(harness.artifacts_dir() / 'pulseaudio.log', 'wb')
        self.proc = subprocess.Popen(
            ['pulseaudio', '--daemonize=no', '--exit-idle-time=-1', '-n', '--use-pid-file=no',
             '--disallow-exit', '--log-target=stderr',
             '--load=module-null-sink sink_name=tikora_null',
             f'--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}'],
            env=self.env(), stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            harness.wait_until(lambda: self.proc.poll() is None and subprocess.run(
                ['pactl', '-s', f'unix:{self.socket}', 'info'], env=self.env(),
                capture_output=True).returncode == 0, message='PulseAudio to listen')
        except BaseException:
            self.__exit__()
            raise
        return self

    def sink_inputs(self):
        """The streams now open on the server (pactl's short list)."""
        return subprocess.run(['pactl', '-s', f'unix:{self.socket}', 'list', 'short', 'sink-inputs'],
                              env=self.env(), capture_output=True, text=True, check=True).stdout.splitlines()

    def record(self, path):
        """Starts recording the null sink's monitor (mono s16le at 8 kHz)."""
        return Recording(self, path)

    def __exit__(self, *exc):
        harness.stop_process(self.proc)
        self.log.close()


class Recording:
    def __init__(self, server, path):
        self.path = Path(path)
        self.out = open(self.path, 'wb')
        self.proc = subprocess.Popen(
            ['parec', '-s', f'unix:{server.socket}', '--device=tikora_null.monitor', '--raw',
             '--format=s16le', '--channels=1', f'--rate={SAMPLE_RATE}', '--latency-msec=20'],
            env=server.env(), stdout=self.out, stderr=subprocess.DEVNULL)

    def now(self):
        """Seconds of sound recorded so far: the position of this moment in
        the recording (parec's start-up delay does not shift it)."""
        return self.path.stat().st_size / 2 / SAMPLE_RATE

    def peaks(self, start, end):
        """Largest sample magnitude of each 100 ms between start and end
        (positions in the recording, in seconds)."""
        data = self.path.read_bytes()
        samples = array.array('h')
        samples.frombytes(data[:len(data) // 2 * 2])
        step = SAMPLE_RATE // 10
        first, last = int(start * SAMPLE_RATE), min(int(end * SAMPLE_RATE), len(samples))
        return [max((abs(v) for v in samples[i:i + step]), default=0) for i in range(first, last, step)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)  # SIGINT: parec writes what it holds
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                harness.stop_process(self.proc)
        self.out.close()


class PreparedApp(harness.App):
    """The program with timer.db stored before it starts and, when asked, a
    PulseAudio null sink as its audio output."""

    def __init__(self, with_audio=False, **kwargs):
        super().__init__(**kwargs)
        self.with_audio = with_audio
        self.pulse = None

    def _push(self, cm):
        value = super()._push(cm)
        if isinstance(cm, harness.Home):
            value.data_dir.mkdir(parents=True, exist_ok=True)
            with sqlite3.connect(value.data_dir / 'timer.db') as db:
                db.executescript(SCHEMA)
                db.executemany('INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, '
                               'count_pomodoro) VALUES (?, ?, ?, ?, ?)', PRESETS)
            db.close()
            if self.with_audio:
                self.pulse = super()._push(PulseServer(value))
        return value


# -- tests ----------------------------------------------------------------------------

class ConfigFile(harness.AppTestCase):
    def test_missing_or_empty_file_is_created_from_the_default(self):
        s = self.session
        config = self.app.home.config_dir / 'config.toml'
        self.assertFalse(config.exists())

        open_run_page(s, 'Timer mini example')
        s.wait_until(config.exists, message='config.toml')
        self.assertEqual(config.read_bytes(), DEFAULT_CONFIG)
        self.assertEqual(len(config.read_bytes()), 63)
        back_to_list(s)

        cases = [
            (b'', DEFAULT_CONFIG),
            (b'\xef\xbb\xbf', DEFAULT_CONFIG),
            (b'# only a comment\n', b'# only a comment\n'),
            (b'  \n', b'  \n'),
        ]
        writes = harness.IN_MODIFY | harness.IN_CLOSE_WRITE | harness.IN_MOVED_TO | harness.IN_CREATE
        for content, expected in cases:
            with self.subTest(content=content):
                config.write_bytes(content)
                with harness.FileWatch(config.parent) as watch:
                    open_run_page(s, 'Timer mini example')
                    # The page's load has read the file...
                    s.wait_until(lambda: watch.saw('config.toml', harness.IN_CLOSE_NOWRITE), timeout=10,
                                 message='config.toml to be read')
                    if expected != content:
                        # ...and replaces it,
                        s.wait_until(lambda: watch.saw('config.toml', harness.IN_CLOSE_WRITE), timeout=10,
                                     message='config.toml to be written')
                    back_to_list(s)
                    # ...or, by the time the list is back, has left it alone.
                    self.assertEqual(watch.saw('config.toml', writes), expected != content, watch.events())
                self.assertEqual(config.read_bytes(), expected)


class RunPage(unittest.TestCase):
    """One program with the stored presets and a null audio sink."""

    @classmethod
    def setUpClass(cls):
        harness.require_tools('pulseaudio', 'pactl', 'parec')
        cls.app = PreparedApp(name='RunPage', with_audio=True, wait_css='.page-header h1').__enter__()
        cls.session = cls.app.session
        cls.config = cls.app.home.config_dir / 'config.toml'

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def setUp(self):
        if self.session.path() != '/timers':  # a failed test left its page open
            self.session.navigate('/timers')
        wait_list_alone(self.session)

    def test_a_run_with_start_and_stop_only(self):
        s = self.session
        open_run_page(s, 'Mini')
        self.assertEqual(card(s), {'labels': ['Mini', 'Помидор'], 'time': '00:10:00', 'bar': True,
                                   'error': False})
        self.assertEqual(shown_buttons(s), ['btn-start', 'back'])
        s.screenshot('run-ready')

        seen = []
        for _ in range(4):
            seen.append((card(s)['labels'][1], card(s)['time']))
            click(s, '#btn-start')
            self.assertEqual(shown_buttons(s), ['btn-stop', 'btn-pause'])
            click(s, '#btn-stop')
        self.assertEqual(seen, [('Помидор', '00:10:00'), ('Перерыв', '00:03:00'),
                                ('Помидор', '00:10:00'), ('Перерывище', '00:15:00')])
        self.assertEqual(card(s), {'labels': ['', ''], 'time': 'Завершён!', 'bar': False, 'error': False})
        self.assertEqual(shown_buttons(s), [])
        s.screenshot('run-exhausted')
        s.back()  # no Back button now: leave through history
        wait_list_alone(s)

    def test_pause_resume_and_leave(self):
        s = self.session
        open_run_page(s, 'Mini')
        click(s, '#btn-start')
        s.wait_until(lambda: time_text(s) == '00:09:58', timeout=10, message='two seconds to pass')
        s.screenshot('run-running')
        click(s, '#btn-pause')
        paused = time_text(s)
        self.assertEqual(shown_buttons(s), ['btn-stop', 'btn-start', 'back'])
        time.sleep(3)
        self.assertEqual(time_text(s), paused)
        s.screenshot('run-paused')

        # Back while paused asks; "Нет" keeps the paused time.
        click(s, '.btn-back')
        s.wait_for_text('.confirm-card h3', 'Выйти из таймера?')
        self.assertEqual(s.find('.confirm-card p').text,
                         'Текущий прогресс будет сброшен, если вы уйдёте из этого экрана.')
        s.screenshot('run-leave-confirmation')
        s.find('.confirm-card h3').click()  # inside the card: nothing
        self.assertTrue(s.find_all('.confirm-overlay'))
        s.wait_for_text('.confirm-actions button', 'Нет').click()
        self.assertEqual(s.find_all('.confirm-overlay'), [])
        time.sleep(1.5)
        self.assertEqual(time_text(s), paused)

        # Start resumes from the paused time, one full second later.
        click(s, '#btn-start')
        self.assertEqual(time_text(s), paused)
        s.wait_until(lambda: time_text(s) != paused, timeout=5, message='the next second')
        minutes, seconds = map(int, paused.split(':')[1:])
        self.assertEqual(time_text(s), f'00:{minutes:02d}:{seconds - 1:02d}')

        # While running there is no Back button; pause, Back, "Да" leaves.
        self.assertNotIn('back', shown_buttons(s))
        click(s, '#btn-pause')
        click(s, '.btn-back')
        s.wait_for_text('.confirm-actions button', 'Да').click()
        wait_list_alone(s)

    def test_back_when_idle_leaves_at_once(self):
        s = self.session
        open_run_page(s, 'Mini')
        click(s, '.btn-back')
        self.assertEqual(s.find_all('.confirm-overlay'), [])
        wait_list_alone(s)

    def test_a_zero_minute_phase_reaches_its_alarm_at_once(self):
        s = self.session
        self.config.write_text('[sound]\nsound_id = "alarm_beep"\n')
        recording = self.app.pulse.record(harness.artifacts_dir() / 'zero-minutes.raw')
        try:
            open_run_page(s, 'Zero')
            self.assertEqual(card(s), {'labels': ['Zero', 'Помидор'], 'time': '00:00:00', 'bar': False,
                                       'error': False})
            self.assertEqual(shown_buttons(s), ['btn-start', 'back'])
            started = recording.now()
            click(s, '#btn-start')
            self.assertEqual(shown_buttons(s), ['btn-stop'])
            harness.wait_until(lambda: max(recording.peaks(started, recording.now()), default=0) > LOUD,
                               timeout=10, interval=0.2, message='the alarm of a 0-minute phase')
            click(s, '#btn-stop')
            self.assertEqual(card(s)['labels'], ['Zero', 'Перерывище'])
        finally:
            recording.stop()
        back_to_list(s)

    def test_compact_layout_at_600px(self):
        s = self.session
        open_run_page(s, 'Mini')
        sizes = lambda: s.execute('''
            const page = document.querySelector('.timer-page-container');
            const px = (css, prop) => getComputedStyle(page.querySelector(css))[prop];
            return [innerWidth, px('.time-text', 'fontSize'), px('h1', 'fontSize'),
                    px('.timer-display-card', 'borderRadius'), px('#btn-start', 'width')];
        ''')
        try:
            self.assertEqual(sizes(), [800, '56px', '32px', '16px', '120px'])
            for width, expected in ((601, '56px'), (600, '44px')):
                s.cmd('POST', '/window/rect', {'width': width, 'height': 600})
                s.wait_until(lambda: sizes()[0] == width, message=f'a window {width}px wide')
                self.assertEqual(sizes()[1:], [expected, '32px', '12px' if width == 600 else '16px', '120px'])
            s.screenshot('run-compact')
        finally:
            s.cmd('POST', '/window/rect', {'width': 800, 'height': 600})
            s.wait_until(lambda: sizes()[0] == 800, message='the window back at 800px')
        back_to_list(s)

    def test_the_fill_glides_linearly_over_each_second(self):
        s = self.session
        open_run_page(s, 'Quick')
        click(s, '#btn-start')
        s.wait_until(lambda: time_text(s) == '00:00:02', timeout=5, message='the first second')
        seen = s.execute_async('''
            const done = arguments[0];
            const fill = document.querySelector('.timer-page-container .timer-progress-fill');
            const bar = fill.parentElement.getBoundingClientRect().width;
            const widths = [];
            const start = performance.now();
            const sample = () => {
              widths.push(fill.getBoundingClientRect().width / bar * 100);
              if (performance.now() - start < 800) setTimeout(sample, 100); else done({widths});
            };
            sample();
        ''')
        widths = seen['widths']
        # The first second's glide from 0 towards a third of the bar (and the
        # next one's towards two thirds), through the values between.
        self.assertTrue(all(a < b for a, b in zip(widths, widths[1:])), widths)
        self.assertTrue(0 <= widths[0] < widths[-1] <= 67, widths)
        self.assertGreaterEqual(len(set(round(w) for w in widths)), 5, widths)
        s.wait_until(lambda: shown_buttons(s) == ['btn-stop'], timeout=10, message='the phase to run out')
        click(s, '#btn-stop')
        back_to_list(s)

    def test_a_minimised_countdown_keeps_wall_clock_time(self):
        s = self.session
        open_run_page(s, 'Mini')
        display = self.app.display.name
        with harness.Screen(display) as screen:
            wid, _ = max(screen.shown_windows(ids=True), key=lambda w: w[1][2] * w[1][3])
        # Counts the times the page was told it is hidden.
        s.execute("""window.hiddenSeen = 0;
                     document.addEventListener('visibilitychange', () => { if (document.hidden) hiddenSeen++; });""")
        s.wait_animations()
        started = time.monotonic()
        click(s, '#btn-start')
        harness.set_window_mapped(display, wid, False)
        try:
            time.sleep(30)
        finally:
            harness.set_window_mapped(display, wid, True)
        self.assertGreaterEqual(s.execute('return hiddenSeen'), 1, 'the page was not hidden')
        # The time shown against the time since Start: ticks come each
        # second from Start, so it is behind by less than a second plus the
        # click's own time.
        hours, minutes, seconds = map(int, time_text(s).split(':'))
        elapsed = time.monotonic() - started
        counted = 600 - (hours * 3600 + minutes * 60 + seconds)
        self.assertLessEqual(abs(elapsed - counted), 2, f'{counted} s counted in {elapsed:.1f} s')
        click(s, '#btn-pause')
        click(s, '.btn-back')
        s.wait_for_text('.confirm-actions button', 'Да').click()
        wait_list_alone(s)

    def test_missing_preset_shows_the_load_error(self):
        s = self.session
        s.navigate('/timer/999')
        s.wait_until(lambda: card(s)['error'], message='the load error')
        self.assertEqual(shown_buttons(s), ['btn-start'])
        self.assertEqual(card(s)['time'], '')
        s.screenshot('run-load-error')
        s.navigate('/timers')

    def test_alarm_is_heard_until_stop(self):
        s = self.session
        self.config.write_text('[sound]\nsound_id = "alarm_beep"\n')
        recording = self.app.pulse.record(harness.artifacts_dir() / 'alarm.raw')
        try:
            open_run_page(s, 'Quick')
            self.assertEqual(card(s), {'labels': ['Quick', 'Помидор'], 'time': '00:00:03', 'bar': True,
                                       'error': False})
            time.sleep(0.5)
            started = recording.now()
            click(s, '#btn-start')
            self.assertEqual(shown_buttons(s), ['btn-stop', 'btn-pause'])

            # The alarm starts about 4 s after Start and plays 18 s.
            harness.wait_until(lambda: max(recording.peaks(started, recording.now()), default=0) > LOUD,
                         timeout=20, interval=0.2, message='the alarm on the null sink')
            self.assertLessEqual(max(recording.peaks(0, started), default=0), QUIET)
            s.screenshot('run-alarm')
            time.sleep(1.0)
            self.assertEqual(shown_buttons(s), ['btn-stop'])

            click(s, '#btn-stop')
            stopped = recording.now()
            self.assertEqual(card(s)['labels'], ['Quick', 'Перерывище'])
            time.sleep(3)
            self.assertGreater(max(recording.peaks(started, stopped)), LOUD)
            after = recording.peaks(stopped + 0.5, recording.now())
            self.assertGreaterEqual(len(after), 20)  # 2 s of the sink's output after Stop
            self.assertLessEqual(max(after), QUIET)
        finally:
            recording.stop()
        back_to_list(s)

    def test_no_stream_stays_open_once_the_alarm_has_ended(self):
        s = self.session
        pulse = self.app.pulse
        self.config.write_text('[sound]\nsound_id = "alarm_beep"\n')
        recording = pulse.record(harness.artifacts_dir() / 'stream-closes.raw')
        try:
            open_run_page(s, 'Many')
            for played_out in (False, True):
                with self.subTest(played_out=played_out):
                    play_alarm(s, recording)
                    self.assertTrue(pulse.sink_inputs())
                    if not played_out:
                        click(s, '#btn-stop')
                    # The alarm lasts 18.5 s; the stream closes soon after it ends.
                    harness.wait_until(lambda: pulse.sink_inputs() == [], timeout=22 if played_out else 5,
                                       interval=0.2, message='the stream to close')
                    if played_out:
                        click(s, '#btn-stop')
        finally:
            recording.stop()
        back_to_list(s)

    def test_alarms_leave_the_web_process_memory_flat(self):
        s = self.session
        self.config.write_text('[sound]\nsound_id = "alarm_beep"\n')
        web, = self.app.web_process_pids()
        recording = self.app.pulse.record(harness.artifacts_dir() / 'many-alarms.raw')
        try:
            open_run_page(s, 'Many')

            alarms_in_a_row(s, recording, 'Many', 1)  # the first play makes the audio context
            time.sleep(2)
            readings = [private_mb(web)]
            alarms_in_a_row(s, recording, 'Many', 20, lambda i: readings.append(private_mb(web)))
            time.sleep(2)
            readings.append(private_mb(web))
            # Each decoded alarm is 3.3 MB: kept, each alarm adds that much.
            # The collector frees in bursts and the heap grows in steps, so
            # the typical step from one alarm to the next is what counts.
            step = statistics.median(b - a for a, b in zip(readings, readings[1:]))
            self.assertLess(step, 1, ' '.join(f'{v:.0f}' for v in readings))
        finally:
            recording.stop()
        s.back()
        wait_list_alone(s)

    def test_unknown_sound_ends_the_phase_silently(self):
        s = self.session
        self.config.write_text('[sound]\nsound_id = "bell"\n')
        recording = self.app.pulse.record(harness.artifacts_dir() / 'unknown-sound.raw')
        try:
            open_run_page(s, 'Quick')
            started = recording.now()
            click(s, '#btn-start')
            s.wait_until(lambda: card(s)['time'] == '00:00:00', timeout=10, message='the phase to run out')
            time.sleep(3)  # the phase ended about a second later
            self.assertEqual(shown_buttons(s), ['btn-stop'])
            self.assertFalse(card(s)['error'])
            self.assertLessEqual(max(recording.peaks(started, recording.now())), QUIET)
            click(s, '#btn-stop')
        finally:
            recording.stop()
            self.config.write_text('[sound]\nsound_id = "alarm_beep"\n')
        back_to_list(s)


if __name__ == '__main__':
    unittest.main()
