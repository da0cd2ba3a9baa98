"""File events: inotify on a folder (through libc), to see that the program
read or wrote a file."""

import ctypes
import ctypes.util
import os
import struct
from pathlib import Path

IN_MODIFY, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE = 0x2, 0x8, 0x10
IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x80, 0x100, 0x200
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC


class FileWatch:
    """inotify on one folder: what the program did to the files in it (a
    positive sign that a read or a write happened, where the content alone
    cannot tell). events() returns the (name, mask) pairs seen so far."""

    MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE

    def __init__(self, folder):
        self.folder = Path(folder)
        self._libc = ctypes.CDLL(ctypes.util.find_library('c') or 'libc.so.6', use_errno=True)
        self._fd = -1
        self._seen = []

    def __enter__(self):
        self._fd = self._libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), 'inotify_init1')
        if self._libc.inotify_add_watch(self._fd, str(self.folder).encode(), self.MASK) < 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, f'inotify_add_watch {self.folder}')
        return self

    def events(self):
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return list(self._seen)
            offset = 0
            while offset + 16 <= len(data):
                _wd, mask, _cookie, length = struct.unpack_from('iIII', data, offset)
                name = data[offset + 16:offset + 16 + length].split(b'\0', 1)[0].decode(errors='replace')
                self._seen.append((name, mask))
                offset += 16 + length

    def saw(self, name, mask):
        """True once an event of mask (any of its bits) happened to name."""
        return any(n == name and m & mask for n, m in self.events())

    def __exit__(self, *exc):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
