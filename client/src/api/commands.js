// Command calls to the native shell. Every call goes through the page global
// `shellBridge`, which the shell installs before any client script runs. A call
// resolves with the command's answer (a JSON value, or an ArrayBuffer / array of
// byte values for raw answers) and rejects with the shell's refusal text.

/** Hands one command call to the shell; the three values travel unchanged. */
export function invoke(cmd, payload = {}, options) {
  return window.shellBridge.invoke(cmd, payload, options);
}

/** Base-directory codes understood by the path and fs plugins (two-way). */
export const BaseDir = (() => {
  const names = [
    'Audio', 'Cache', 'Config', 'Data', 'LocalData', 'Document', 'Download',
    'Picture', 'Public', 'Video', 'Resource', 'Temp', 'AppConfig', 'AppData',
    'AppLocalData', 'AppCache', 'AppLog', 'Desktop', 'Executable', 'Font',
    'Home', 'Runtime', 'Template',
  ];
  const table = {};
  names.forEach((name, index) => {
    table[name] = index + 1;
    table[index + 1] = name;
  });
  return Object.freeze(table);
})();

/** A loaded SQLite database, named by the connection key the shell answered. */
export class DatabaseHandle {
  constructor(path) {
    this.path = path;
  }

  /** Opens (creating when missing) the database at `url`. */
  static async load(url) {
    const path = await invoke('plugin:sql|load', { db: url });
    return new DatabaseHandle(path);
  }

  /** A handle for an already loaded database; makes no call. */
  static get(url) {
    return new DatabaseHandle(url);
  }

  /** Runs the statements of `query`; yields { lastInsertId, rowsAffected }. */
  async execute(query, values) {
    const [rowsAffected, lastInsertId] = await invoke('plugin:sql|execute', {
      db: this.path,
      query,
      values: values ?? [],
    });
    return { lastInsertId, rowsAffected };
  }

  /** Runs `query` and yields its rows, each keyed by column name. */
  async select(query, values) {
    return invoke('plugin:sql|select', {
      db: this.path,
      query,
      values: values ?? [],
    });
  }

  /**
   * Closes the pool of the database named by `db`, or of every loaded
   * database when `db` is absent (the handle's own path is not used).
   */
  async close(db) {
    return invoke('plugin:sql|close', { db });
  }
}

/** The application's local-data directory, as an absolute path. */
export async function resolveAppLocalDataDir() {
  return invoke('plugin:path|resolve_directory', { directory: BaseDir.AppLocalData });
}

/** The URL of the timer database inside the local-data directory. */
export async function databaseUrl() {
  return `sqlite:${await resolveAppLocalDataDir()}/timer.db`;
}

function pathText(path) {
  if (path instanceof URL) {
    if (path.protocol !== 'file:') throw new TypeError('Must be a file URL.');
    return path.toString();
  }
  return path;
}

function answerBytes(answer) {
  if (answer instanceof ArrayBuffer) return answer;
  if (ArrayBuffer.isView(answer)) return answer;
  return Uint8Array.from(answer);
}

/**
 * Reads a text file. `options.baseDir` is a BaseDir code; `options.encoding`
 * names the decoder (utf-8 when absent). A leading byte-order mark is dropped
 * and invalid byte sequences become U+FFFD.
 */
export async function readFileText(path, options) {
  const target = pathText(path);
  const answer = await invoke('plugin:fs|read_text_file', { path: target, options });
  return new TextDecoder(options?.encoding ?? 'utf-8').decode(answerBytes(answer));
}

/** Replaces the content of a text file with `text`, encoded as UTF-8. */
export async function writeFileText(path, text, options) {
  const target = pathText(path);
  const bytes = new TextEncoder().encode(text);
  await invoke('plugin:fs|write_text_file', bytes, {
    headers: {
      path: encodeURIComponent(target),
      options: JSON.stringify(options),
    },
  });
}
