import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { glideSteps, glideWidth } from '../src/timer/glide.js';

// A fill in a bar `barWidth` px wide whose style width is `width`; `set`
// lists every width given to it.
function fakeFill({ barWidth = 420, width = '0%' } = {}) {
  const set = [];
  const style = {
    get width() {
      return width;
    },
    set width(value) {
      set.push(value);
      width = value;
    },
  };
  return { parentElement: { clientWidth: barWidth }, style, set };
}

// The fill's width every `every` ms for `ms` ms.
function widthsOver(fill, ms, every = 100) {
  const seen = [];
  for (let t = 0; t < ms; t += every) {
    vi.advanceTimersByTime(every);
    seen.push(fill.style.width);
  }
  return seen;
}

describe('progress fill glide', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ['a 25-minute phase (0.28 px a second)', 420 / 1500, 2],
    ['a 5-minute phase', 420 / 300, 6],
    ['a 3-second phase', 140, 60],
    ['the slide back to 0 after Stop', -210, 60],
    ['no motion at all', 0, 1],
  ])('takes a quarter pixel a step at most: %s', (_, pixels, steps) => {
    expect(glideSteps(pixels)).toBe(steps);
  });

  it('glides linearly over a second from the previous width to the new one, then holds the percentage', () => {
    const fill = fakeFill({ width: '10%' });
    glideWidth(fill, 0, 10); // 42 px: 60 steps
    expect(fill.style.width).toBe('0px');
    const seen = widthsOver(fill, 1000);
    expect(seen.slice(0, -1).map(parseFloat)).toEqual([4.2, 8.4, 12.6, 16.8, 21, 25.2, 29.4, 33.6, 37.8].map(
      (px) => expect.closeTo(px, 5),
    ));
    expect(seen.at(-1)).toBe('10%');
    expect(widthsOver(fill, 2000)).toEqual(Array(20).fill('10%'));
  });

  it('a slow glide draws only the steps its motion needs', () => {
    const fill = fakeFill();
    glideWidth(fill, 0, 100 / 1500); // 0.28 px
    vi.advanceTimersByTime(3000);
    expect(fill.set).toEqual(['0px', expect.stringMatching(/^0\.1[34]\d*px$/), `${100 / 1500}%`]);
  });

  it('a change during a glide starts from where the fill is drawn', () => {
    const fill = fakeFill({ width: '50%' });
    glideWidth(fill, 0, 50); // towards 210 px
    vi.advanceTimersByTime(500);
    const drawn = parseFloat(fill.style.width);
    expect(drawn).toBeCloseTo(105, 5);
    fill.style.width = '0%';
    glideWidth(fill, 50, 0); // Stop half-way through
    expect(fill.style.width).toBe(`${drawn}px`);
    vi.advanceTimersByTime(500);
    expect(parseFloat(fill.style.width)).toBeCloseTo(52.5, 5);
    vi.advanceTimersByTime(500);
    expect(fill.style.width).toBe('0%');
  });
});
