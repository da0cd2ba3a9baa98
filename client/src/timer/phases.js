import { getTimer } from '../stores/timerStore.js';

export const WORK_LABEL = 'Помидор';
export const SHORT_BREAK_LABEL = 'Перерыв';
export const LONG_BREAK_LABEL = 'Перерывище';

/**
 * Builds the phase queue of one run of the preset `id`:
 * work, short break, ..., work, long break (2 × count_pomodoro phases).
 * Rejects with the store's failure when the preset cannot be read.
 */
export async function buildPhases(id) {
  const preset = await getTimer(id);
  const count = preset.count_pomodoro;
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
