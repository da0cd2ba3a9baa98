import { describe, expect, it } from 'vitest';

import { glideFrameRate, glideWidth } from '../src/timer/glide.js';

// A fill in a bar `barWidth` px wide, drawn `drawn` px wide, recording its
// animations.
function fakeFill({ barWidth = 420, drawn = 0, running = [] } = {}) {
  const animations = [...running];
  return {
    parentElement: { clientWidth: barWidth },
    getBoundingClientRect: () => ({ width: drawn }),
    getAnimations: () => animations.filter((a) => !a.cancelled),
    animate(keyframes, options) {
      const animation = { keyframes, options, cancel() { this.cancelled = true; } };
      animations.push(animation);
      return animation;
    },
    animations,
  };
}

describe('progress fill glide', () => {
  it.each([
    ['a 25-minute phase (0.28 px a second)', 420 / 1500, 2],
    ['a 5-minute phase', 420 / 300, 6],
    ['a 3-second phase', 140, 60],
    ['the slide back to 0 after Stop', -210, 60],
    ['no motion at all', 0, 1],
  ])('asks for a quarter pixel a frame at most: %s', (_, pixels, rate) => {
    expect(glideFrameRate(pixels)).toBe(rate);
  });

  it('glides linearly over a second from the previous width to the new one', () => {
    const fill = fakeFill();
    glideWidth(fill, 0, 100 / 1500);
    expect(fill.animations).toHaveLength(1);
    const [{ keyframes, options }] = fill.animations;
    expect(keyframes).toEqual([{ width: '0px' }, { width: `${100 / 1500}%` }]);
    expect(options).toEqual({ duration: 1000, easing: 'linear', frameRate: 2 });
  });

  it('a change during a glide starts from where the fill is drawn, the old glide cancelled', () => {
    const old = { cancel() { this.cancelled = true; } };
    const fill = fakeFill({ drawn: 105, running: [old] });
    glideWidth(fill, 50, 0); // Stop half-way through a phase
    expect(old.cancelled).toBe(true);
    expect(fill.getAnimations()).toHaveLength(1);
    expect(fill.animations.at(-1).keyframes).toEqual([{ width: '105px' }, { width: '0%' }]);
    expect(fill.animations.at(-1).options.frameRate).toBe(60);
  });
});
