import { getTimer } from '../stores/timerStore.js';
import { LIMITS } from '../forms/timerForm.js';

export const WORK_LABEL = 'Помидор';
export const SHORT_BREAK_LABEL = 'Перерыв';
export const LONG_BREAK_LABEL = 'Перерывище';

/**
 * Builds the phase queue of one run of the preset `id`:
 * work, short break, ..., work, long break (2 × count_pomodoro phases).
 * The count of work periods is held to the editor's maximum, so a row written
 * by another program cannot make an endless queue; minutes stay as stored.
 * Rejects with the store's failure when the preset cannot be read.
 */
export async function buildPhases(id) {
  const preset = await getTimer(id);
  const count = Math.min(preset.count_pomodoro, LIMITS.countPomodoro.max);
  const phases = [];
  for (let i = 0; i < count; i++) {
    phases.push({ title: preset.title, time: preset.pomodoro_time, typeTimer: WORK_LABEL });
    if (i === count - 1) {
      phases.push({ title: preset.title, time: preset.break_long_time, typeTimer: LONG_BREAK_LABEL });
    } else {
      phases.push({ title: preset.title, time: preset.break_time, typeTimer: SHORT_BREAK_LABEL });
    }
  }
  return phases;
}
