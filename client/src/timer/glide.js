// The progress fill's glide: every change of its width is animated linearly
// over one second, from where the fill is drawn at that moment.
//
// A CSS transition (or a Web Animation) draws at the display's frame rate for
// the whole glide, although in a long phase the edge moves a fraction of a
// pixel a second, and each frame costs the web view about the same whatever
// it changes. So the glide sets the width itself, in just the steps its motion
// needs: no step moves the edge by more than a quarter of a device pixel (a
// 25-minute phase: 2 steps a second; the slide back to 0 after Stop: 60).
// Between steps the page draws nothing.

export const GLIDE_MS = 1000;
const STEPS_PER_PIXEL = 4;
const MAX_STEPS = 60;

// The glide under way on each fill: where it has drawn the edge (px) and
// the timer of its next step.
const glides = new WeakMap();

/** Steps of a one-second glide over `pixels` device pixels. */
export function glideSteps(pixels) {
  return Math.min(MAX_STEPS, Math.max(1, Math.ceil(Math.abs(pixels) * STEPS_PER_PIXEL)));
}

/**
 * Glides `fill` (whose style width is already `toPercent`%) from its width
 * at `fromPercent`% of its bar, or from where a glide still under way has
 * drawn it, to `toPercent`%. The last step sets the width back to the
 * percentage, so the fill follows its bar's size again.
 */
export function glideWidth(fill, fromPercent, toPercent) {
  const barWidth = fill.parentElement ? fill.parentElement.clientWidth : 0;
  const running = glides.get(fill);
  if (running) clearTimeout(running.timer);
  const fromPx = running ? running.drawn : (fromPercent / 100) * barWidth;
  const toPx = (toPercent / 100) * barWidth;
  const steps = glideSteps((toPx - fromPx) * (globalThis.devicePixelRatio || 1));
  const glide = { drawn: fromPx, timer: null };
  glides.set(fill, glide);
  const started = performance.now();
  let done = 0;

  const draw = (px) => {
    glide.drawn = px;
    fill.style.width = `${px}px`;
  };
  const step = () => {
    // Steps a busy page has missed are skipped, not drawn late.
    done = Math.min(steps, Math.max(done + 1, Math.floor(((performance.now() - started) / GLIDE_MS) * steps)));
    if (done >= steps) {
      glides.delete(fill);
      fill.style.width = `${toPercent}%`;
      return;
    }
    draw(fromPx + ((toPx - fromPx) * done) / steps);
    glide.timer = setTimeout(step, Math.max(0, started + ((done + 1) * GLIDE_MS) / steps - performance.now()));
  };

  draw(fromPx);
  glide.timer = setTimeout(step, GLIDE_MS / steps);
}
