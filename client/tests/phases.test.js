import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../src/stores/timerStore.js', () => ({ getTimer: vi.fn() }));

import { getTimer } from '../src/stores/timerStore.js';
import { buildPhases } from '../src/timer/phases.js';

function preset(title, pomodoro, shortBreak, longBreak, count) {
  return {
    title,
    pomodoro_time: pomodoro,
    break_time: shortBreak,
    break_long_time: longBreak,
    count_pomodoro: count,
    id: 7,
  };
}

describe('buildPhases', () => {
  beforeEach(() => {
    getTimer.mockReset();
  });

  it('builds work and short breaks with the long break last', async () => {
    getTimer.mockResolvedValue(preset('Timer mini example', 10, 3, 15, 2));
    const phases = await buildPhases(1);
    expect(getTimer).toHaveBeenCalledWith(1);
    expect(phases).toEqual([
      { title: 'Timer mini example', time: 10, typeTimer: 'Помидор' },
      { title: 'Timer mini example', time: 3, typeTimer: 'Перерыв' },
      { title: 'Timer mini example', time: 10, typeTimer: 'Помидор' },
      { title: 'Timer mini example', time: 15, typeTimer: 'Перерывище' },
    ]);
  });

  it('gives 2 × N phases with one long break at the end', async () => {
    getTimer.mockResolvedValue(preset('Timer max example', 90, 10, 40, 8));
    const phases = await buildPhases(2);
    expect(phases).toHaveLength(16);
    expect(phases.map((p) => p.typeTimer)).toEqual([
      ...Array(7).fill(['Помидор', 'Перерыв']).flat(),
      'Помидор',
      'Перерывище',
    ]);
    expect(phases.reduce((sum, p) => sum + p.time, 0)).toBe(830);
    expect(new Set(phases.map((p) => p.title))).toEqual(new Set(['Timer max example']));
  });

  it.each([
    [1, [['Помидор', 25], ['Перерывище', 30]]],
    [0, []],
    [-3, []],
  ])('count_pomodoro %i', async (count, expected) => {
    getTimer.mockResolvedValue(preset('P', 25, 5, 30, count));
    const phases = await buildPhases(3);
    expect(phases.map((p) => [p.typeTimer, p.time])).toEqual(expected);
  });

  it.each([
    [9, 16],
    [1000, 16],
    [1e6, 16],
    ['1000000', 16],
  ])('count_pomodoro %s is held to the editor limit of 8 work periods', async (count, length) => {
    getTimer.mockResolvedValue(preset('Huge', 25, 5, 30, count));
    const phases = await buildPhases(4);
    expect(phases).toHaveLength(length);
    expect(phases.filter((p) => p.typeTimer === 'Помидор')).toHaveLength(8);
    expect(phases.at(-1)).toEqual({ title: 'Huge', time: 30, typeTimer: 'Перерывище' });
    expect(phases.slice(0, 2).map((p) => p.time)).toEqual([25, 5]);
  });

  it('keeps the stored minutes, whatever they are', async () => {
    getTimer.mockResolvedValue(preset('Long', 100000, 0, 7, 2));
    const phases = await buildPhases(5);
    expect(phases.map((p) => p.time)).toEqual([100000, 0, 100000, 7]);
  });

  it.each([
    [new Error('Таймер не найден')],
    ['error returned from database: (code: 1) boom'],
  ])('rejects with the store failure unchanged: %s', async (failure) => {
    getTimer.mockImplementation(async () => {
      throw failure;
    });
    await expect(buildPhases(99)).rejects.toBe(failure);
  });
});
