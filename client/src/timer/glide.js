// The progress fill's glide: every change of its width is animated linearly
// over one second, from where the fill is drawn at that moment.
//
// A CSS transition would draw every glide at the display's full frame rate,
// although in a long phase the edge moves a fraction of a pixel per second:
// each frame then costs the web view the same whatever it changes. The glide
// asks for just enough frames that no frame moves the edge by more than a
// quarter of a device pixel (a 25-minute phase: 2 frames a second; the slide
// back to 0 after Stop: the full rate). A web view that does not know the
// frame-rate option draws it at its full rate, as the transition did.

export const GLIDE_MS = 1000;
const FRAMES_PER_PIXEL = 4;
const MAX_FRAME_RATE = 60;

/** Frames per second for a glide over `pixels` device pixels. */
export function glideFrameRate(pixels) {
  return Math.min(MAX_FRAME_RATE, Math.max(1, Math.ceil(Math.abs(pixels) * FRAMES_PER_PIXEL)));
}

/**
 * Glides `fill` (whose style width is already `toPercent`%) from its width
 * at `fromPercent`% of its bar, or from where a glide still running has
 * drawn it, to `toPercent`%.
 */
export function glideWidth(fill, fromPercent, toPercent) {
  if (typeof fill.animate !== 'function') return;
  const barWidth = fill.parentElement ? fill.parentElement.clientWidth : 0;
  const running = fill.getAnimations();
  const fromPx = running.length > 0 ? fill.getBoundingClientRect().width : (fromPercent / 100) * barWidth;
  running.forEach((animation) => animation.cancel());
  const pixels = ((toPercent / 100) * barWidth - fromPx) * (globalThis.devicePixelRatio || 1);
  fill.animate([{ width: `${fromPx}px` }, { width: `${toPercent}%` }], {
    duration: GLIDE_MS,
    easing: 'linear',
    frameRate: glideFrameRate(pixels),
  });
}
