// The sound player: plays one sound file at a time through the web view's
// audio output.

// One audio context for the whole client, made on the first play and never
// closed. Only a source that has started is held as the current one.
let audioContext = null;
let currentSource = null;
// Plays that have begun and not yet started their source (or failed).
let pendingPlays = 0;
// The suspension asked for once the output fell silent, until it settles.
let suspending = null;
// The sound decoded last ({ file, buffer }), played again for the same file.
let decoded = null;

/**
 * Plays the sound file at `file` once, after stopping the sound now playing.
 * The file is fetched and decoded on its first play; later plays of the same
 * file reuse the decoded sound: a sound decoded anew for each play is freed
 * only when the web view collects its garbage, which it does too seldom for
 * these large buffers (the web process grew by megabytes per alarm). Resolves
 * once the sound has started; rejects when the context cannot be resumed or
 * the file cannot be fetched or decoded.
 *
 * Between sounds the context is suspended, which closes the audio device
 * and stops the audio threads; a play resumes it first.
 */
export async function playSound(file) {
  if (!audioContext) audioContext = new AudioContext();
  const context = audioContext;
  pendingPlays += 1;
  try {
    // A suspension under way would otherwise land after the resume below.
    if (suspending) await suspending;
    if (context.state === 'suspended') await context.resume();

    stopSound();

    let buffer = decoded?.file === file ? decoded.buffer : null;
    if (!buffer) {
      const response = await fetch(file);
      const bytes = await response.arrayBuffer();
      buffer = await context.decodeAudioData(bytes);
      decoded = { file, buffer };
    }

    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    // Ends every source, the stopped ones too (see stopSound).
    source.onended = () => {
      // The handler refers to the source: while it stays set, the web view
      // keeps the ended source, and with it the decoded sound, for good.
      source.onended = null;
      source.disconnect();
      if (currentSource === source) currentSource = null;
      suspendWhenSilent(context);
    };
    currentSource = source;
    source.start();
  } finally {
    pendingPlays -= 1;
    // A play that failed leaves the output silent too.
    suspendWhenSilent(context);
  }
}

/**
 * Stops the sound now playing, if any; it falls silent at once. Its ended
 * handler disconnects it: a source disconnected before it has ended never
 * ends in the web view, which then keeps it and its decoded sound for good.
 */
export function stopSound() {
  if (!currentSource) return;
  const source = currentSource;
  source.stop();
  currentSource = null;
}

// Suspends the context when no sound plays and no play is on its way.
function suspendWhenSilent(context) {
  if (currentSource || pendingPlays > 0 || suspending || context.state !== 'running') return;
  suspending = context
    .suspend()
    .catch(() => {})
    .finally(() => {
      suspending = null;
    });
}
