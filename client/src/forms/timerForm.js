// Pure helpers of the timer editor's form: limits, number conversion, clamping
// and normalisation of a preset-like record into a form record.

/** Inclusive bounds of the numeric preset fields. */
export const LIMITS = Object.freeze({
  pomodoroTime: Object.freeze({ min: 10, max: 90 }),
  breakTime: Object.freeze({ min: 3, max: 10 }),
  breakLongTime: Object.freeze({ min: 15, max: 40 }),
  countPomodoro: Object.freeze({ min: 2, max: 8 }),
});

/** `value` as a finite number ("" and null give 0), else `fallback`. */
export function toNumber(value, fallback) {
  const number = Number(value);
  return Number.isFinite(number) ? number : fallback;
}

/** `value` held to [min, max]. */
export function clamp(value, min, max) {
  return Math.min(max, Math.max(min, value));
}

function bounded(value, { min, max }) {
  return clamp(toNumber(value, min), min, max);
}

/**
 * A form record from a preset-like record: `id` is always `timerId`, the title
 * defaults to "", each number is converted (fallback: its minimum) and clamped.
 */
export function normalizeForm(record, timerId) {
  return {
    id: timerId,
    title: record?.title ?? '',
    pomodoro_time: bounded(record?.pomodoro_time, LIMITS.pomodoroTime),
    break_time: bounded(record?.break_time, LIMITS.breakTime),
    break_long_time: bounded(record?.break_long_time, LIMITS.breakLongTime),
    count_pomodoro: bounded(record?.count_pomodoro, LIMITS.countPomodoro),
  };
}
