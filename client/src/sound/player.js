// The sound player: plays one sound file at a time through the web view's
// audio output.

// One audio context for the whole client, made on the first play and never
// closed. Only a source that has started is held as the current one.
let audioContext = null;
let currentSource = null;

/**
 * Plays the sound file at `file` once, after stopping the sound now playing.
 * The file is fetched and decoded on every play. Resolves once the sound has
 * started; rejects when the context cannot be resumed or the file cannot be
 * fetched or decoded.
 */
export async function playSound(file) {
  if (!audioContext) audioContext = new AudioContext();
  const context = audioContext;
  if (context.state === 'suspended') await context.resume();

  stopSound();

  const response = await fetch(file);
  const bytes = await response.arrayBuffer();
  const buffer = await context.decodeAudioData(bytes);

  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(context.destination);
  source.onended = () => {
    source.disconnect();
    if (currentSource === source) currentSource = null;
  };
  currentSource = source;
  source.start();
}

/** Stops the sound now playing, if any. */
export function stopSound() {
  if (!currentSource) return;
  const source = currentSource;
  source.stop();
  source.disconnect();
  currentSource = null;
}
