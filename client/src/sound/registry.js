/** The sounds a configuration can name; `file` is a path at the page origin. */
export const SOUNDS = [
  { id: 'alarm_beep', file: '/sounds/alarm-beep.mp3', name: 'Alarm Beep' },
];

/** Returns the file of the sound `id` (exact match); throws "Sound not found" otherwise. */
export function getSoundFile(id) {
  const entry = SOUNDS.find((sound) => sound.id === id);
  if (!entry) throw new Error('Sound not found');
  return entry.file;
}
