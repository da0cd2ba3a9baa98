import { computed, ref, shallowRef } from 'vue';

const TICK_MS = 1000;

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

/**
 * Makes the countdown engine over a phase queue. The queue is consumed:
 * each phase the engine takes is removed from its front. The engine starts
 * with its first phase loaded and not running.
 *
 * `onFinish` (optional) is called once each time a phase has run out; its
 * result and failures are not looked at. `onStop` (optional) is called by
 * every `stop()` before the next phase is loaded: the run page silences the
 * alarm with it.
 *
 * Time is counted in ticks of one 1000 ms interval, which exists only while
 * the engine runs: a phase of T seconds takes T + 1 ticks, the last one
 * running the finish step.
 */
export function createCountdown({ timers, onFinish, onStop } = {}) {
  const queue = Array.isArray(timers) ? timers : [];

  const timerNow = shallowRef(null);
  const timeLeft = ref(0);
  const isRunning = ref(false);
  const phaseTotal = ref(0);
  let interval = null;

  // Loads the next phase at its full length; with none left the current
  // phase becomes none and the time values keep their last state.
  function loadNextPhase() {
    const next = queue.length > 0 ? queue.shift() : null;
    timerNow.value = next ?? null;
    if (next) {
      phaseTotal.value = next.time * 60;
      timeLeft.value = phaseTotal.value;
    }
  }

  function clearTick() {
    if (interval !== null) {
      clearInterval(interval);
      interval = null;
    }
  }

  function finish() {
    clearTick();
    isRunning.value = false;
    timeLeft.value = 0;
    if (onFinish) onFinish();
  }

  function tick() {
    if (timeLeft.value > 0) {
      timeLeft.value -= 1;
    } else {
      finish();
    }
  }

  function start() {
    if (isRunning.value) return;
    isRunning.value = true;
    interval = setInterval(tick, TICK_MS);
  }

  function pause() {
    if (!isRunning.value) return;
    clearTick();
    isRunning.value = false;
  }

  function stop() {
    clearTick();
    isRunning.value = false;
    if (onStop) onStop();
    loadNextPhase();
  }

  const isFinished = computed(() => !timerNow.value || timeLeft.value <= 0);

  const formatted = computed(() => {
    if (!timerNow.value) return 'Завершён!';
    const left = timeLeft.value;
    const hours = Math.floor(left / 3600);
    const minutes = Math.floor((left % 3600) / 60);
    const seconds = left % 60;
    return `${twoDigits(hours)}:${twoDigits(minutes)}:${twoDigits(seconds)}`;
  });

  const progress = computed(() => {
    const total = phaseTotal.value;
    if (total === 0) return 0;
    return ((total - timeLeft.value) / total) * 100;
  });

  loadNextPhase();

  return { timerNow, timeLeft, isRunning, isFinished, formatted, progress, start, pause, stop };
}
