import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { SOUNDS, getSoundFile } from '../src/sound/registry.js';

describe('sound registry', () => {
  it('holds the one alarm', () => {
    expect(SOUNDS).toEqual([{ id: 'alarm_beep', file: '/sounds/alarm-beep.mp3', name: 'Alarm Beep' }]);
    expect(getSoundFile('alarm_beep')).toBe('/sounds/alarm-beep.mp3');
  });

  it.each([['Alarm_Beep'], ['ALARM_BEEP'], ['bell'], [''], [' alarm_beep'], [1], [null], [undefined],
    [{ toString: () => 'alarm_beep' }]])('getSoundFile(%o) throws "Sound not found"', (id) => {
    expect(() => getSoundFile(id)).toThrow(new Error('Sound not found'));
  });
});

// A minimal Web Audio stand-in that records what the player does, in order.
function fakeAudio({ initialState = 'running', resumeFails = false, holdSuspend = false } = {}) {
  const log = [];
  const contexts = [];
  const sources = [];
  // With holdSuspend a suspension settles only when the test calls it.
  const held = [];

  class FakeSource {
    constructor(n) {
      this.n = n;
      this.buffer = null;
      this.onended = null;
      this.started = false;
    }
    connect(node) {
      log.push(`connect ${this.n} -> ${node.kind}`);
      this.connected = true;
    }
    disconnect() {
      log.push(`disconnect ${this.n}`);
      this.connected = false;
    }
    start(...args) {
      log.push(`start ${this.n}${args.length ? ' ' + args.join(',') : ''}`);
      this.started = true;
    }
    stop() {
      // The real node reports its end later, as an event: tests call end().
      log.push(`stop ${this.n}`);
    }
    end() {
      // As in the web view, a source disconnected before its end never ends.
      if (this.ended || !this.connected) return;
      this.ended = true;
      this.onended?.(new Event('ended'));
    }
  }

  class FakeAudioContext {
    constructor(...args) {
      log.push(`new context(${args.length})`);
      this.state = initialState;
      this.destination = { kind: 'destination' };
      contexts.push(this);
    }
    async resume() {
      log.push('resume');
      if (resumeFails) throw new DOMException('not allowed', 'NotAllowedError');
      this.state = 'running';
    }
    async suspend() {
      log.push('suspend');
      if (holdSuspend) await new Promise((resolve) => held.push(resolve));
      log.push('suspended');
      this.state = 'suspended';
    }
    async decodeAudioData(bytes) {
      const text = new TextDecoder().decode(bytes);
      if (text === 'garbage') throw new DOMException('Unable to decode audio data', 'EncodingError');
      log.push(`decode ${text}`);
      return { decodedFrom: text };
    }
    createBufferSource() {
      const source = new FakeSource(sources.length + 1);
      sources.push(source);
      return source;
    }
  }

  const settleSuspend = () => held.splice(0).forEach((resolve) => resolve());
  return { log, contexts, sources, FakeAudioContext, settleSuspend };
}

describe('sound player', () => {
  let audio;
  let player;

  async function setUp(options) {
    audio = fakeAudio(options);
    vi.stubGlobal('AudioContext', audio.FakeAudioContext);
    let fetches = 0;
    vi.stubGlobal('fetch', vi.fn(async (file) => {
      fetches += 1;
      audio.log.push(`fetch ${file}`);
      return new Response(file === '/bad.mp3' ? 'garbage' : `${file}#${fetches}`);
    }));
    // A fresh module: the player's context and current source are module state.
    vi.resetModules();
    player = await import('../src/sound/player.js');
  }

  beforeEach(() => setUp());
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('plays the fetched file once, straight to the output', async () => {
    await player.playSound('/sounds/alarm-beep.mp3');
    expect(audio.log).toEqual([
      'new context(0)',
      'fetch /sounds/alarm-beep.mp3',
      'decode /sounds/alarm-beep.mp3#1',
      'connect 1 -> destination',
      'start 1',
    ]);
    const [source] = audio.sources;
    expect(source.buffer).toEqual({ decodedFrom: '/sounds/alarm-beep.mp3#1' });
    expect(source.loop).toBeFalsy();
  });

  it('resumes a suspended context before playing', async () => {
    await setUp({ initialState: 'suspended' });
    await player.playSound('/a.mp3');
    expect(audio.log.slice(0, 3)).toEqual(['new context(0)', 'resume', 'fetch /a.mp3']);
    await player.playSound('/a.mp3');
    expect(audio.log.filter((e) => e === 'resume')).toHaveLength(1);
  });

  it('rejects and plays nothing when the context cannot resume or the file cannot be decoded', async () => {
    await setUp({ initialState: 'suspended', resumeFails: true });
    await expect(player.playSound('/a.mp3')).rejects.toThrow('not allowed');
    expect(audio.log).toEqual(['new context(0)', 'resume']);

    await setUp();
    await expect(player.playSound('/bad.mp3')).rejects.toThrow('Unable to decode');
    expect(audio.sources).toHaveLength(0);
  });

  it('keeps one context and one decoded sound, and stops the previous sound first', async () => {
    await player.playSound('/a.mp3');
    await player.playSound('/a.mp3');
    expect(audio.contexts).toHaveLength(1);
    expect(audio.log).toEqual([
      'new context(0)',
      'fetch /a.mp3',
      'decode /a.mp3#1',
      'connect 1 -> destination',
      'start 1',
      'stop 1',
      'connect 2 -> destination',
      'start 2',
    ]);
    expect(audio.sources[1].buffer).toBe(audio.sources[0].buffer);
    // A stopped source is disconnected by its own end.
    audio.sources[0].end();
    player.stopSound();
    audio.sources[1].end();
    expect(audio.log.slice(-5)).toEqual(['disconnect 1', 'stop 2', 'disconnect 2', 'suspend', 'suspended']);
  });

  it('decodes another file anew, and a file that failed to decode again at its next play', async () => {
    await expect(player.playSound('/bad.mp3')).rejects.toThrow('Unable to decode');
    await expect(player.playSound('/bad.mp3')).rejects.toThrow('Unable to decode');
    await player.playSound('/a.mp3');
    await player.playSound('/b.mp3');
    await player.playSound('/a.mp3');
    expect(audio.log.filter((e) => e.startsWith('fetch'))).toEqual([
      'fetch /bad.mp3', 'fetch /bad.mp3', 'fetch /a.mp3', 'fetch /b.mp3', 'fetch /a.mp3']);
    expect(audio.sources.map((s) => s.buffer.decodedFrom)).toEqual(['/a.mp3#3', '/b.mp3#4', '/a.mp3#5']);
  });

  it('stopSound does nothing with nothing playing or after the sound ended by itself', async () => {
    player.stopSound();
    expect(audio.log).toEqual([]);

    await player.playSound('/a.mp3');
    audio.sources[0].end();
    expect(audio.log.slice(-3)).toEqual(['disconnect 1', 'suspend', 'suspended']);
    const before = audio.log.length;
    player.stopSound();
    expect(audio.log).toHaveLength(before);
  });

  it('a late ended event of an older source keeps the current one', async () => {
    await player.playSound('/a.mp3');
    await player.playSound('/a.mp3');
    audio.sources[0].end(); // the first source's ended event, after the second started
    expect(audio.log.at(-1)).toBe('disconnect 1');
    player.stopSound();
    expect(audio.log.at(-1)).toBe('stop 2');
  });

  // Between sounds the context is suspended (the audio device is closed); the
  // next play resumes it before fetching.
  describe('suspends the context once nothing plays', () => {
    const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

    it.each([
      ['the sound ends by itself', () => audio.sources[0].end()],
      ['the sound is stopped', () => {
        player.stopSound();
        audio.sources[0].end();
      }],
    ])('when %s, and resumes for the next play', async (_, ending) => {
      await player.playSound('/a.mp3');
      ending();
      await flush();
      expect(audio.contexts[0].state).toBe('suspended');
      expect(audio.log.slice(-2)).toEqual(['suspend', 'suspended']);
      // The ended source lets go of its handler (which refers to it).
      expect(audio.sources[0].onended).toBeNull();

      await player.playSound('/a.mp3');
      expect(audio.log.slice(-3)).toEqual(['resume', 'connect 2 -> destination', 'start 2']);
      expect(audio.log.filter((e) => e === 'suspend')).toHaveLength(1);
    });

    it('not while another play is on its way or playing', async () => {
      await player.playSound('/a.mp3');
      const second = player.playSound('/a.mp3'); // stops the first, then fetches
      audio.sources[0].end(); // the stopped source's end, before the second has started
      await second;
      audio.sources[0].end();
      await flush();
      expect(audio.log).not.toContain('suspend');
      expect(audio.contexts[0].state).toBe('running');
    });

    it('after a play that failed', async () => {
      await expect(player.playSound('/bad.mp3')).rejects.toThrow('Unable to decode');
      await flush();
      expect(audio.contexts[0].state).toBe('suspended');
    });

    it('a play during the suspension waits for it and then resumes', async () => {
      await setUp({ holdSuspend: true });
      await player.playSound('/a.mp3');
      audio.sources[0].end();
      const next = player.playSound('/a.mp3');
      await flush();
      expect(audio.log.at(-1)).toBe('suspend');
      audio.settleSuspend();
      await next;
      expect(audio.log.slice(-4)).toEqual(['suspended', 'resume', 'connect 2 -> destination', 'start 2']);
      expect(audio.contexts[0].state).toBe('running');
    });
  });
});
