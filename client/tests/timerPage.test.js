import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { h } from 'vue';

const back = vi.fn();
vi.mock('vue-router', () => ({
  useRoute: () => ({ params: { id: '5' } }),
  useRouter: () => ({ back, push: vi.fn() }),
}));
// Plain stand-ins for the kit's containers and icon.
vi.mock('@ionic/vue', () => ({
  IonPage: { name: 'IonPage', setup: (_, { slots }) => () => h('div', { class: 'ion-page' }, slots.default?.()) },
  IonContent: { name: 'IonContent', setup: (_, { slots }) => () => h('ion-content', slots.default?.()) },
  IonIcon: { name: 'IonIcon', props: ['icon'], setup: () => () => h('ion-icon') },
}));
vi.mock('../src/timer/phases.js', () => ({ buildPhases: vi.fn() }));
// Not a vi.fn: a mock function watches the promises it returns, which would
// hide an unhandled rejection of the configuration load.
const config = vi.hoisted(() => ({ loads: 0, load: null }));
vi.mock('../src/config/timerConfig.js', () => ({
  loadTimerConfig: () => {
    config.loads += 1;
    return config.load();
  },
}));
vi.mock('../src/sound/player.js', () => ({
  playSound: vi.fn(async () => {}),
  stopSound: vi.fn(),
}));
vi.mock('../src/timer/glide.js', () => ({ glideWidth: vi.fn() }));
vi.mock('../src/timer/countdown.js', async (importOriginal) => {
  const real = await importOriginal();
  return { createCountdown: vi.fn(real.createCountdown) };
});

import Timer from '../src/pages/Timer.vue';
import { buildPhases } from '../src/timer/phases.js';
import { createCountdown } from '../src/timer/countdown.js';
import { playSound, stopSound } from '../src/sound/player.js';
import { glideWidth } from '../src/timer/glide.js';

// A phase of 0.05 minutes lasts 3 seconds.
const phases = () => [
  { title: 'Mini', time: 0.05, typeTimer: 'Помидор' },
  { title: 'Mini', time: 0.05, typeTimer: 'Перерывище' },
];

function view(wrapper) {
  const shown = (id) => wrapper.get(`#${id}`).element.style.display !== 'none';
  return {
    labels: [wrapper.get('.label-left').text(), wrapper.get('.label-right').text()],
    time: wrapper.get('.time-text').text(),
    bar: wrapper.find('.timer-progress-bar').exists(),
    buttons: [
      ...['btn-stop', 'btn-start', 'btn-pause'].filter(shown),
      ...(wrapper.find('.btn-back').exists() ? ['back'] : []),
    ],
  };
}

const tick = async (ms = 1000) => {
  vi.advanceTimersByTime(ms);
  await flushPromises();
};

describe('timer run page', () => {
  let wrapper;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.clearAllMocks();
    buildPhases.mockImplementation(async () => phases());
    config.loads = 0;
    config.load = async () => ({ sound: { sound_id: 'alarm_beep' } });
  });
  afterEach(() => {
    wrapper?.unmount();
    wrapper = null;
    vi.useRealTimers();
  });

  async function open() {
    wrapper = mount(Timer);
    await flushPromises();
    return wrapper;
  }

  it('renders the header, the card and the three buttons', async () => {
    await open();
    expect(buildPhases).toHaveBeenCalledWith(5);
    expect(wrapper.get('.page-header h1').text()).toBe('Таймер');
    const back = wrapper.get('.page-header .btn-back');
    expect(back.element.textContent).toBe(' Назад ');
    const buttons = wrapper.findAll('.timer-controls button');
    expect(buttons.map((b) => [b.attributes('id'), b.classes().join(' '), b.element.textContent])).toEqual([
      ['btn-stop', 'btn-timer btn-timer-stop', ' Стоп '],
      ['btn-start', 'btn-timer btn-timer-start', ' Старт '],
      ['btn-pause', 'btn-timer btn-timer-pause', ' Пауза '],
    ]);
    expect(wrapper.findAll('ion-icon')).toHaveLength(4);
  });

  it('follows a normal run through every situation', async () => {
    await open();
    expect(view(wrapper)).toEqual({ labels: ['Mini', 'Помидор'], time: '00:00:03', bar: true, buttons: ['btn-start', 'back'] });
    expect(wrapper.get('.timer-progress-fill').attributes('style')).toBe('width: 0%;');

    await wrapper.get('#btn-start').trigger('click');
    expect(view(wrapper).buttons).toEqual(['btn-stop', 'btn-pause']);
    await tick();
    expect(view(wrapper).time).toBe('00:00:02');
    expect(wrapper.get('.timer-progress-fill').attributes('style')).toMatch(/^width: 33\.33/);

    await wrapper.get('#btn-pause').trigger('click');
    await tick(5000);
    expect(view(wrapper)).toMatchObject({ time: '00:00:02', buttons: ['btn-stop', 'btn-start', 'back'] });

    await wrapper.get('#btn-start').trigger('click');
    await tick(2000);
    expect(view(wrapper)).toEqual({ labels: ['Mini', 'Помидор'], time: '00:00:00', bar: false, buttons: ['btn-stop'] });
    expect(playSound).not.toHaveBeenCalled();

    await tick();
    expect(playSound).toHaveBeenCalledWith('/sounds/alarm-beep.mp3');
    expect(view(wrapper).buttons).toEqual(['btn-stop']);

    await wrapper.get('#btn-stop').trigger('click');
    expect(stopSound).toHaveBeenCalledTimes(1);
    expect(view(wrapper)).toEqual({ labels: ['Mini', 'Перерывище'], time: '00:00:03', bar: true, buttons: ['btn-start', 'back'] });

    await wrapper.get('#btn-start').trigger('click');
    await tick(4000);
    expect(playSound).toHaveBeenCalledTimes(2);
    await wrapper.get('#btn-stop').trigger('click');
    expect(view(wrapper)).toEqual({ labels: ['', ''], time: 'Завершён!', bar: false, buttons: [] });
  });

  it('glides the fill at each change it shows, not when the bar is shown anew', async () => {
    buildPhases.mockImplementation(async () => [...phases(), { title: 'Mini', time: 0.05, typeTimer: 'Помидор' }]);
    await open();
    await wrapper.get('#btn-start').trigger('click');
    await tick();
    let fill = wrapper.get('.timer-progress-fill').element;
    expect(glideWidth.mock.calls).toEqual([[fill, 0, expect.closeTo(100 / 3)]]);
    await wrapper.get('#btn-stop').trigger('click'); // stopped while shown: slides back to 0
    expect(glideWidth.mock.calls.at(-1)).toEqual([fill, expect.closeTo(100 / 3), 0]);

    await wrapper.get('#btn-start').trigger('click');
    await tick(4000); // runs out: the bar goes
    const glides = glideWidth.mock.calls.length;
    await wrapper.get('#btn-stop').trigger('click'); // the next phase: the bar anew, at 0
    expect(glideWidth).toHaveBeenCalledTimes(glides);
    expect(wrapper.get('.timer-progress-fill').attributes('style')).toBe('width: 0%;');
    await wrapper.get('#btn-start').trigger('click');
    await tick();
    fill = wrapper.get('.timer-progress-fill').element;
    expect(glideWidth.mock.calls.at(-1)).toEqual([fill, 0, expect.closeTo(100 / 3)]);
  });

  it('stopping a running phase skips to the next one at full length', async () => {
    await open();
    await wrapper.get('#btn-start').trigger('click');
    await tick();
    await wrapper.get('#btn-stop').trigger('click');
    expect(view(wrapper)).toEqual({ labels: ['Mini', 'Перерывище'], time: '00:00:03', bar: true, buttons: ['btn-start', 'back'] });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('Back leaves at once when idle', async () => {
    await open();
    await wrapper.get('.btn-back').trigger('click');
    expect(wrapper.find('.confirm-overlay').exists()).toBe(false);
    expect(back).toHaveBeenCalledTimes(1);
  });

  it('Back when paused asks first', async () => {
    await open();
    await wrapper.get('#btn-start').trigger('click');
    await tick();
    await wrapper.get('#btn-pause').trigger('click');

    await wrapper.get('.btn-back').trigger('click');
    const overlay = wrapper.get('.confirm-overlay');
    expect(overlay.get('h3').text()).toBe('Выйти из таймера?');
    expect(overlay.get('p').text()).toBe('Текущий прогресс будет сброшен, если вы уйдёте из этого экрана.');
    expect(overlay.findAll('.confirm-actions button').map((b) => [b.text(), b.classes().join(' ')])).toEqual([
      ['Нет', 'btn-timer btn-timer-pause'],
      ['Да', 'btn-timer btn-timer-stop'],
    ]);

    await overlay.get('.confirm-card').trigger('click'); // inside the card: nothing
    expect(wrapper.find('.confirm-overlay').exists()).toBe(true);
    await overlay.trigger('click'); // the dimmed layer: cancel
    expect(wrapper.find('.confirm-overlay').exists()).toBe(false);

    await wrapper.get('.btn-back').trigger('click');
    await wrapper.get('.confirm-actions .btn-timer-pause').trigger('click'); // "Нет"
    await tick(3000);
    expect(view(wrapper)).toMatchObject({ time: '00:00:02', buttons: ['btn-stop', 'btn-start', 'back'] });
    expect(back).not.toHaveBeenCalled();

    await wrapper.get('.btn-back').trigger('click');
    await wrapper.get('.confirm-actions .btn-timer-stop').trigger('click'); // "Да"
    expect(wrapper.find('.confirm-overlay').exists()).toBe(false);
    expect(stopSound).toHaveBeenCalledTimes(1);
    expect(back).toHaveBeenCalledTimes(1);
  });

  it('shows the load error, and no Back button while idle', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failure = new Error('Таймер не найден');
    buildPhases.mockImplementation(async () => {
      throw failure;
    });
    await open();
    expect(wrapper.text()).toContain('Ошибка загрузки таймера');
    expect(consoleError).toHaveBeenCalledWith(failure);
    expect(view(wrapper)).toEqual({ labels: ['', ''], time: '', bar: true, buttons: ['btn-start'] });
    consoleError.mockRestore();
  });

  it('lets a phase of 0 minutes be started and reach its alarm on the first tick', async () => {
    buildPhases.mockImplementation(async () => [{ title: 'Zero', time: 0, typeTimer: 'Помидор' }]);
    config.load = async () => ({ sound: { sound_id: 'alarm_beep' } });
    wrapper = mount(Timer);
    await flushPromises();
    expect(view(wrapper)).toEqual({ labels: ['Zero', 'Помидор'], time: '00:00:00', bar: false, buttons: ['btn-start', 'back'] });
    await wrapper.get('#btn-start').trigger('click');
    expect(view(wrapper).buttons).toEqual(['btn-stop']);
    await tick();
    expect(playSound).toHaveBeenCalledWith('/sounds/alarm-beep.mp3');
  });

  it('has no Back button while the phases load', async () => {
    buildPhases.mockImplementation(() => new Promise(() => {}));
    wrapper = mount(Timer);
    await flushPromises();
    expect(wrapper.find('.btn-back').exists()).toBe(false);
    expect(wrapper.get('.time-text').text()).toBe('');
  });

  it('starts the configuration load at set-up and uses it only at a phase end', async () => {
    let resolveConfig;
    config.load = () => new Promise((resolve) => (resolveConfig = resolve));
    await open();
    expect(config.loads).toBe(1);

    await wrapper.get('#btn-start').trigger('click');
    await tick(4000);
    expect(playSound).not.toHaveBeenCalled();
    resolveConfig({ sound: { sound_id: 'alarm_beep' } });
    await flushPromises();
    expect(playSound).toHaveBeenCalledWith('/sounds/alarm-beep.mp3');
    expect(config.loads).toBe(1);
  });

  it('the alarm fails on its own and the page goes on', async () => {
    // An early config failure is not reported at set-up (the test would fail
    // on an unhandled rejection); the alarm callback rejects with it.
    const broken = new Error('Invalid TOML document');
    config.load = async () => {
      throw broken;
    };
    vi.useRealTimers();
    await open();
    await new Promise((resolve) => setTimeout(resolve, 10));
    const { onFinish } = createCountdown.mock.calls[0][0];
    await expect(onFinish()).rejects.toBe(broken);

    config.load = async () => ({ sound: { sound_id: 'bell' } });
    wrapper.unmount();
    await open();
    await expect(createCountdown.mock.calls[1][0].onFinish()).rejects.toThrow('Sound not found');

    config.load = async () => ({});
    wrapper.unmount();
    await open();
    await expect(createCountdown.mock.calls[2][0].onFinish()).rejects.toThrow(TypeError);
    expect(playSound).not.toHaveBeenCalled();
  });

  it('unmounting stops the engine', async () => {
    await open();
    await wrapper.get('#btn-start').trigger('click');
    expect(vi.getTimerCount()).toBe(1);
    wrapper.unmount();
    wrapper = null;
    expect(vi.getTimerCount()).toBe(0);
    expect(stopSound).toHaveBeenCalledTimes(1);
  });
});
