import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { watch, nextTick } from 'vue';

import { createCountdown } from '../src/timer/countdown.js';

function phase(time, typeTimer = 'Помидор') {
  return { title: 'T', time, typeTimer };
}

function snapshot(c) {
  return {
    timeLeft: c.timeLeft.value,
    formatted: c.formatted.value,
    isFinished: c.isFinished.value,
    isRunning: c.isRunning.value,
  };
}

const tick = () => vi.advanceTimersByTime(1000);

// The stop action the run page passes in (it silences the alarm).
let onStop;

describe('countdown engine', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    onStop = vi.fn();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('starts Ready with the first phase taken from the queue', () => {
    const queue = [phase(25), phase(5, 'Перерыв')];
    const c = createCountdown({ timers: queue });
    expect(c.timerNow.value).toEqual(phase(25));
    expect(queue).toEqual([phase(5, 'Перерыв')]);
    expect(snapshot(c)).toEqual({ timeLeft: 1500, formatted: '00:25:00', isFinished: false, isRunning: false });
    expect(c.progress.value).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('follows the timing table: T seconds take T + 1 ticks', () => {
    const onFinish = vi.fn();
    const c = createCountdown({ timers: [phase(1)], onFinish, onStop });
    const T = 60;
    c.start();
    expect(snapshot(c)).toEqual({ timeLeft: T, formatted: '00:01:00', isFinished: false, isRunning: true });

    vi.advanceTimersByTime(999);
    expect(c.timeLeft.value).toBe(T);

    for (let k = 1; k < T; k++) {
      vi.advanceTimersByTime(k === 1 ? 1 : 1000);
      expect(c.timeLeft.value).toBe(T - k);
      expect(c.isFinished.value).toBe(false);
      expect(c.isRunning.value).toBe(true);
    }
    expect(c.formatted.value).toBe('00:00:01');

    tick(); // T ticks: run out
    expect(snapshot(c)).toEqual({ timeLeft: 0, formatted: '00:00:00', isFinished: true, isRunning: true });
    expect(onFinish).not.toHaveBeenCalled();
    expect(c.progress.value).toBe(100);

    tick(); // T + 1 ticks: finish step
    expect(snapshot(c)).toEqual({ timeLeft: 0, formatted: '00:00:00', isFinished: true, isRunning: false });
    expect(onFinish).toHaveBeenCalledTimes(1);
    expect(onFinish).toHaveBeenCalledWith();
    expect(vi.getTimerCount()).toBe(0);

    // It never moves on by itself.
    vi.advanceTimersByTime(10_000);
    expect(onFinish).toHaveBeenCalledTimes(1);
    expect(c.timerNow.value).toEqual(phase(1));
  });

  it('keeps a single interval when started twice', () => {
    const c = createCountdown({ timers: [phase(1)] });
    c.start();
    c.start();
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(5000);
    expect(c.timeLeft.value).toBe(55);
  });

  it('pause keeps the time and discards the started second', () => {
    const c = createCountdown({ timers: [phase(1)] });
    c.pause(); // not running: nothing happens
    expect(snapshot(c)).toEqual({ timeLeft: 60, formatted: '00:01:00', isFinished: false, isRunning: false });

    c.start();
    vi.advanceTimersByTime(1500);
    expect(c.timeLeft.value).toBe(59);
    c.pause();
    expect(c.isRunning.value).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(3000);
    expect(c.timeLeft.value).toBe(59);

    c.start();
    vi.advanceTimersByTime(999);
    expect(c.timeLeft.value).toBe(59);
    vi.advanceTimersByTime(1);
    expect(c.timeLeft.value).toBe(58);
  });

  it('stop while running loads the next phase at full length and silences the alarm', () => {
    const c = createCountdown({
      timers: [phase(25), phase(5, 'Перерыв')],
      onStop: () => onStop(c.timerNow.value.typeTimer),
    });
    c.start();
    vi.advanceTimersByTime((1500 - 754) * 1000);
    expect(c.formatted.value).toBe('00:12:34');
    c.stop();
    expect(onStop.mock.calls).toEqual([['Помидор']]); // before the next phase is loaded
    expect(c.timerNow.value).toEqual(phase(5, 'Перерыв'));
    expect(snapshot(c)).toEqual({ timeLeft: 300, formatted: '00:05:00', isFinished: false, isRunning: false });
    expect(c.progress.value).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(c.timeLeft.value).toBe(300);
  });

  it('stop while paused also starts the next phase from its full length', () => {
    const c = createCountdown({ timers: [phase(2), phase(2)] });
    c.start();
    vi.advanceTimersByTime(10_000);
    c.pause();
    c.stop();
    expect(snapshot(c)).toEqual({ timeLeft: 120, formatted: '00:02:00', isFinished: false, isRunning: false });
  });

  it('stop on the last phase exhausts the engine', () => {
    const onFinish = vi.fn();
    const c = createCountdown({ timers: [phase(1)], onFinish, onStop });
    c.start();
    vi.advanceTimersByTime(61_000);
    expect(onFinish).toHaveBeenCalledTimes(1);
    c.stop();
    expect(c.timerNow.value).toBeNull();
    expect(c.formatted.value).toBe('Завершён!');
    expect(c.isFinished.value).toBe(true);
    expect(c.isRunning.value).toBe(false);
    const shown = [c.formatted.value, c.isFinished.value, c.timerNow.value];
    c.stop();
    c.pause();
    expect([c.formatted.value, c.isFinished.value, c.timerNow.value]).toEqual(shown);
    expect(onStop).toHaveBeenCalledTimes(2);
  });

  it('an empty queue gives an exhausted engine', () => {
    const c = createCountdown({ timers: [] });
    expect(c.timerNow.value).toBeNull();
    expect(c.formatted.value).toBe('Завершён!');
    expect(c.progress.value).toBe(0);
    expect(c.isFinished.value).toBe(true);
    expect(c.isRunning.value).toBe(false);
  });

  it('a 0-minute phase is finished at once and runs out on the first tick', () => {
    const onFinish = vi.fn();
    const c = createCountdown({ timers: [phase(0), phase(0)], onFinish });
    expect(snapshot(c)).toEqual({ timeLeft: 0, formatted: '00:00:00', isFinished: true, isRunning: false });
    expect(c.progress.value).toBe(0);
    c.start();
    expect(c.isRunning.value).toBe(true);
    vi.advanceTimersByTime(999);
    expect(onFinish).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(onFinish).toHaveBeenCalledTimes(1);
    expect(c.isRunning.value).toBe(false);
  });

  it('start after the finish step runs it again on the next tick', () => {
    const onFinish = vi.fn();
    const c = createCountdown({ timers: [phase(0)], onFinish });
    c.start();
    tick();
    c.start(); // Finished -> Run out
    expect(c.isRunning.value).toBe(true);
    tick();
    expect(onFinish).toHaveBeenCalledTimes(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('pause while run out finishes without calling onFinish', () => {
    const onFinish = vi.fn();
    const c = createCountdown({ timers: [phase(0)], onFinish });
    c.start();
    c.pause();
    vi.advanceTimersByTime(5000);
    expect(onFinish).not.toHaveBeenCalled();
    expect(snapshot(c)).toEqual({ timeLeft: 0, formatted: '00:00:00', isFinished: true, isRunning: false });
  });

  it.each([
    [90, null, '01:30:00'],
    [60, 3599, '00:59:59'],
    [60, 59, '00:00:59'],
    [60, 0, '00:00:00'],
    [6000, 360000, '100:00:00'],
  ])('formats %i min with %s s left', (minutes, left, text) => {
    const c = createCountdown({ timers: [phase(minutes)] });
    if (left !== null) c.timeLeft.value = left;
    expect(c.formatted.value).toBe(text);
  });

  it('keeps the fraction of progress', () => {
    const c = createCountdown({ timers: [phase(10)] });
    c.start();
    tick();
    expect(c.progress.value).toBeCloseTo(0.16667, 4);
    expect(c.progress.value).toBe(((600 - 599) / 600) * 100);
    vi.advanceTimersByTime(299_000);
    expect(c.progress.value).toBe(50);
  });

  it('derived values are reactive', async () => {
    const c = createCountdown({ timers: [phase(1)] });
    const seen = [];
    watch(c.formatted, (value) => seen.push(value));
    c.start();
    tick();
    await nextTick();
    tick();
    await nextTick();
    expect(seen).toEqual(['00:00:59', '00:00:58']);
  });
});
