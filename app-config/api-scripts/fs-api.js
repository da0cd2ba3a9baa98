// Okno file-system API: adds `okno.fs` when the shell API global exists.
// Every function is one call of a "plugin:fs|" command through the bridge.
(function () {
  'use strict';
  const okno = typeof window !== 'undefined' ? window.okno : undefined;
  if (!okno || okno.fs) return;
  const invoke = (command, args = {}, options) => window.shellBridge.invoke('plugin:fs|' + command, args, options);

  const BaseDirectory = okno.path.BaseDirectory;
  const SeekMode = Object.freeze({ Start: 0, Current: 1, End: 2 });

  function pathText(path) {
    if (path instanceof URL) {
      if (path.protocol !== 'file:') throw new TypeError('Must be a file URL.');
      return path.toString();
    }
    return path;
  }

  function toDate(ms) {
    return ms === null || ms === undefined ? null : new Date(ms);
  }
  function fileInfo(raw) {
    return {
      isFile: raw.isFile,
      isDirectory: raw.isDirectory,
      isSymlink: raw.isSymlink,
      size: raw.size,
      mtime: toDate(raw.mtime),
      atime: toDate(raw.atime),
      birthtime: toDate(raw.birthtime),
      readonly: raw.readonly,
      fileAttributes: raw.fileAttributes,
      dev: raw.dev,
      ino: raw.ino,
      mode: raw.mode,
      nlink: raw.nlink,
      uid: raw.uid,
      gid: raw.gid,
      rdev: raw.rdev,
      blksize: raw.blksize,
      blocks: raw.blocks,
    };
  }
  function bytesOf(answer) {
    return answer instanceof ArrayBuffer ? new Uint8Array(answer) : Uint8Array.from(answer);
  }

  class FileHandle extends okno.core.Resource {
    async read(buffer) {
      if (buffer.byteLength === 0) return 0;
      const answer = bytesOf(await invoke('read', { rid: this.rid, len: buffer.byteLength }));
      // The last 8 bytes carry the number of bytes read (little endian).
      const view = new DataView(answer.buffer, answer.byteOffset, answer.byteLength);
      const count = Number(view.getBigUint64(answer.byteLength - 8, true));
      buffer.set(answer.subarray(0, count), 0);
      return count === 0 ? null : count;
    }
    async seek(offset, whence) {
      return invoke('seek', { rid: this.rid, offset, whence });
    }
    async stat() {
      return fileInfo(await invoke('fstat', { rid: this.rid }));
    }
    async truncate(len) {
      return invoke('ftruncate', { rid: this.rid, len });
    }
    async write(data) {
      return invoke('write', data, { headers: { rid: String(this.rid) } });
    }
  }

  async function open(path, options) {
    return new FileHandle(await invoke('open', { path: pathText(path), options }));
  }
  async function create(path, options) {
    return new FileHandle(await invoke('create', { path: pathText(path), options }));
  }
  async function readFile(path, options) {
    return bytesOf(await invoke('read_file', { path: pathText(path), options }));
  }
  async function readTextFile(path, options) {
    const bytes = bytesOf(await invoke('read_text_file', { path: pathText(path), options }));
    return new TextDecoder(options && options.encoding ? options.encoding : 'utf-8').decode(bytes);
  }
  async function readTextFileLines(path, options) {
    const rid = await invoke('read_text_file_lines', { path: pathText(path), options });
    const decoder = new TextDecoder();
    return {
      rid,
      async next() {
        const answer = bytesOf(await invoke('read_text_file_lines_next', { rid }));
        const done = answer[answer.byteLength - 1] === 1;
        return done ? { value: null, done } : { value: decoder.decode(answer.subarray(0, -1)), done };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
  async function writeFile(path, data, options) {
    const headers = { path: encodeURIComponent(pathText(path)), options: JSON.stringify(options) };
    return invoke('write_file', data, { headers });
  }
  async function writeTextFile(path, text, options) {
    const headers = { path: encodeURIComponent(pathText(path)), options: JSON.stringify(options) };
    return invoke('write_text_file', new TextEncoder().encode(text), { headers });
  }

  okno.fs = Object.freeze({
    BaseDirectory,
    SeekMode,
    FileHandle,
    open,
    create,
    readFile,
    readTextFile,
    readTextFileLines,
    writeFile,
    writeTextFile,
    copyFile: (from, to, options) => invoke('copy_file', { fromPath: pathText(from), toPath: pathText(to), options }),
    mkdir: (path, options) => invoke('mkdir', { path: pathText(path), options }),
    readDir: (path, options) => invoke('read_dir', { path: pathText(path), options }),
    remove: (path, options) => invoke('remove', { path: pathText(path), options }),
    rename: (from, to, options) => invoke('rename', { oldPath: pathText(from), newPath: pathText(to), options }),
    stat: async (path, options) => fileInfo(await invoke('stat', { path: pathText(path), options })),
    lstat: async (path, options) => fileInfo(await invoke('lstat', { path: pathText(path), options })),
    truncate: (path, len, options) => invoke('truncate', { path: pathText(path), len, options }),
    exists: (path, options) => invoke('exists', { path: pathText(path), options }),
    watch: async (paths, callback, options = {}) => {
      const onEvent = new okno.core.Channel(callback);
      const rid = await invoke('watch', { paths: [].concat(paths).map(pathText), options, onEvent });
      return () => invoke('unwatch', { rid });
    },
  });
})();
