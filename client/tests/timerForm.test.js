import { describe, expect, it } from 'vitest';

import { LIMITS, clamp, normalizeForm, toNumber } from '../src/forms/timerForm.js';

describe('toNumber', () => {
  it.each([
    [25, 25],
    ['42', 42],
    [' 7 ', 7],
    ['25.5', 25.5],
    ['', 0],
    [null, 0],
    [undefined, -1],
    ['abc', -1],
    [NaN, -1],
    [Infinity, -1],
    ['-Infinity', -1],
  ])('%j -> %j (fallback -1)', (value, expected) => {
    expect(toNumber(value, -1)).toBe(expected);
  });
});

describe('clamp', () => {
  it.each([
    [5, 10, 90, 10],
    [95, 10, 90, 90],
    [10, 10, 90, 10],
    [90, 10, 90, 90],
    [25.5, 10, 90, 25.5],
  ])('clamp(%j, %j, %j) = %j', (value, min, max, expected) => {
    expect(clamp(value, min, max)).toBe(expected);
  });
});

describe('normalizeForm', () => {
  it('gives the create defaults for an empty record', () => {
    expect(normalizeForm({}, 0)).toEqual({
      id: 0,
      title: '',
      pomodoro_time: LIMITS.pomodoroTime.min,
      break_time: LIMITS.breakTime.min,
      break_long_time: LIMITS.breakLongTime.min,
      count_pomodoro: LIMITS.countPomodoro.min,
    });
    expect(normalizeForm({}, 0)).toEqual({
      id: 0, title: '', pomodoro_time: 10, break_time: 3, break_long_time: 15, count_pomodoro: 2,
    });
  });

  it('takes id from the page, clamps stored values and keeps the column order', () => {
    const stored = {
      title: 'Фокус', pomodoro_time: 5, break_time: 11, break_long_time: 20, count_pomodoro: 12, id: 99,
    };
    const form = normalizeForm(stored, 7);
    expect(form).toEqual({
      id: 7, title: 'Фокус', pomodoro_time: 10, break_time: 10, break_long_time: 20, count_pomodoro: 8,
    });
    expect(Object.keys(form)).toEqual([
      'id', 'title', 'pomodoro_time', 'break_time', 'break_long_time', 'count_pomodoro',
    ]);
  });

  it('falls back to the minimum for values that are no number', () => {
    const form = normalizeForm(
      { title: null, pomodoro_time: 'x', break_time: undefined, break_long_time: '', count_pomodoro: '5' },
      3,
    );
    // "" converts to 0 and is then clamped up; "5" is a number text.
    expect(form).toEqual({
      id: 3, title: '', pomodoro_time: 10, break_time: 3, break_long_time: 15, count_pomodoro: 5,
    });
  });

  it('accepts a missing record', () => {
    expect(normalizeForm(undefined, 0).title).toBe('');
  });
});
