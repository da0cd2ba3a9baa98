import { parse } from 'smol-toml';
import { BaseDir, readFileText, writeFileText } from '../api/commands.js';

const CONFIG_FILE = 'config.toml';
const DEFAULT_CONFIG_URL = '/config.toml';

/**
 * Reads and parses config.toml from the application's configuration
 * directory. A file that is missing, unreadable or empty is first replaced
 * by the default served at /config.toml. Rejects when the default cannot be
 * fetched or written, or when the text is not valid TOML (the file is then
 * left as it is).
 */
export async function loadTimerConfig() {
  const options = { baseDir: BaseDir.AppConfig };
  let text = '';
  try {
    text = await readFileText(CONFIG_FILE, options);
  } catch {
    text = '';
  }
  if (typeof text !== 'string' || text === '') {
    const response = await fetch(DEFAULT_CONFIG_URL);
    text = await response.text();
    await writeFileText(CONFIG_FILE, text, options);
  }
  return parse(text);
}
