"""The X server: Xvfb on a display of its own, the top-level windows and
their properties (xwininfo, xprop), closing a window as a window manager
does, and the screen's pixels (Xlib through ctypes)."""

import ctypes
import ctypes.util
import os
import re
import subprocess
import time

from .png import write_png
from .process import stop_process
from .wait import DEFAULT_TIMEOUT, wait_until


class Display:
    """Xvfb on a display number it picks itself (-displayfd)."""

    def __init__(self, size='1280x1024x24'):
        self.size = size
        self.proc = None
        self.name = None

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ['Xvfb', '-displayfd', str(write_fd), '-screen', '0', self.size, '-nolisten', 'tcp'],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        try:
            data = b''
            deadline = time.monotonic() + DEFAULT_TIMEOUT
            with os.fdopen(read_fd, 'rb') as r:
                while not data.endswith(b'\n'):
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        raise RuntimeError('Xvfb did not start')
                    chunk = r.read(1)
                    if not chunk:
                        raise RuntimeError('Xvfb did not report its display')
                    data += chunk
            self.name = ':' + data.decode().strip()
        except BaseException:
            stop_process(self.proc)
            raise
        return self

    def __exit__(self, *exc):
        stop_process(self.proc)


# -- windows (xwininfo, xprop) -------------------------------------------------

def _x_env(display):
    return {**os.environ, 'DISPLAY': display, 'LANG': 'C.UTF-8', 'LC_ALL': 'C.UTF-8'}


def _unescape(text):
    """Undoes xprop's octal escapes of non-ASCII bytes, if any."""
    if '\\' not in text:
        return text
    raw = re.sub(rb'\\([0-7]{3})', lambda m: bytes([int(m.group(1), 8)]), text.encode('utf-8'))
    return raw.decode('utf-8', errors='replace')


def find_windows(display, title=None):
    """Top-level windows as (id, name) pairs, optionally only those whose
    _NET_WM_NAME equals title."""
    out = subprocess.run(['xwininfo', '-root', '-children'], env=_x_env(display), capture_output=True,
                         text=True, check=True).stdout
    ids = re.findall(r'^\s+(0x[0-9a-f]+) ', out, flags=re.M)
    result = []
    for wid in ids:
        name = window_property(display, wid, '_NET_WM_NAME')
        if title is None or name == title:
            result.append((wid, name))
    return result


def window_property(display, wid, prop):
    """A text property's value (first string), or the raw xprop line for
    other types; None when the window has no such property."""
    r = subprocess.run(['xprop', '-id', wid, prop], env=_x_env(display), capture_output=True, text=True)
    line = r.stdout.strip()
    if r.returncode != 0 or 'not found' in line or 'no such atom' in line:
        return None
    m = re.match(r'^[^=]*= "(.*)"$', line, flags=re.S)
    return _unescape(m.group(1)) if m else line


def window_icon_sizes(display, wid):
    """The (width, height) of each image of _NET_WM_ICON."""
    r = subprocess.run(['xprop', '-id', wid, '-notype', '32c', '_NET_WM_ICON'], env=_x_env(display),
                       capture_output=True, text=True)
    if '=' not in r.stdout:
        return []
    values = [int(v) for v in r.stdout.split('=', 1)[1].replace('\n', ' ').split(',') if v.strip()]
    sizes, i = [], 0
    while i + 2 <= len(values):
        w, h = values[i], values[i + 1]
        sizes.append((w, h))
        i += 2 + w * h
    return sizes


def window_geometry(display, wid):
    """(width, height) of a window."""
    out = subprocess.run(['xwininfo', '-id', wid], env=_x_env(display), capture_output=True, text=True,
                         check=True).stdout
    width = int(re.search(r'Width: (\d+)', out).group(1))
    height = int(re.search(r'Height: (\d+)', out).group(1))
    return width, height


# -- Xlib: closing a window, the screen's pixels ------------------------------

class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [('xclient', _XClientMessageEvent), ('pad', ctypes.c_long * 24)]


class _XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int),
                ('red_mask', ctypes.c_ulong), ('green_mask', ctypes.c_ulong), ('blue_mask', ctypes.c_ulong),
                ('obdata', ctypes.c_void_p), ('create_image', ctypes.c_void_p),
                ('destroy_image', ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', ctypes.c_ulong), ('class', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int),
                ('backing_planes', ctypes.c_ulong), ('backing_pixel', ctypes.c_ulong),
                ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong), ('map_installed', ctypes.c_int),
                ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


_IS_VIEWABLE = 2
_Z_PIXMAP = 2


def _xlib():
    """libX11 with the prototypes of the calls used here."""
    x = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.POINTER(_XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def close_window_x11(display, wid):
    """Asks a window to close as a window manager does (WM_DELETE_WINDOW)."""
    x11 = _xlib()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f'cannot open display {display}')
    try:
        window = int(wid, 16)
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b'WM_DELETE_WINDOW', 0)
        ev.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def set_window_mapped(display, wid, mapped):
    """Maps or unmaps a top-level window from outside, as a window manager
    does when it restores or minimises it (GTK takes an unmap it did not ask
    for, without a window manager, for a minimised window)."""
    x11 = _xlib()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f'cannot open display {display}')
    try:
        (x11.XMapWindow if mapped else x11.XUnmapWindow)(dpy, int(wid, 16))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class Screen:
    """A connection to the X server that reads pixels (XGetImage, ZPixmap,
    BGRX rows): the whole screen or a rectangle of it."""

    def __init__(self, display):
        self.x11 = _xlib()
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f'cannot open display {display}')
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def size(self):
        attrs = _XWindowAttributes()
        self.x11.XGetWindowAttributes(self.dpy, self.root, ctypes.byref(attrs))
        return attrs.width, attrs.height

    def shown_windows(self, ids=False):
        """(x, y, width, height) of each top-level window that is mapped;
        with ids=True, (window id "0x…", (x, y, width, height)) pairs."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        out = []
        try:
            for i in range(count.value):
                attrs = _XWindowAttributes()
                if (self.x11.XGetWindowAttributes(self.dpy, children[i], ctypes.byref(attrs))
                        and attrs.map_state == _IS_VIEWABLE and attrs.width > 1 and attrs.height > 1):
                    rect = (attrs.x, attrs.y, attrs.width, attrs.height)
                    out.append((hex(children[i]), rect) if ids else rect)
        finally:
            if children:
                self.x11.XFree(children)
        return out

    def grab(self, rect=None):
        """The pixels of rect (x, y, width, height; default the screen) as
        BGRX bytes, 4 per pixel, rows without padding."""
        x, y, w, h = rect or (0, 0, *self.size())
        image = self.x11.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, _Z_PIXMAP)
        if not image:
            raise RuntimeError('XGetImage failed')
        img = image.contents
        try:
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        finally:
            img.destroy_image(ctypes.cast(image, ctypes.c_void_p))
        if img.bytes_per_line != w * 4:
            data = b''.join(data[r * img.bytes_per_line:r * img.bytes_per_line + w * 4] for r in range(h))
        return data

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def capture_window(display, path, stable=0.3, limit=3.0):
    """Saves the largest shown top-level window (the program's, under Xvfb
    without a window manager) as a PNG; returns (width, height). The pixels
    are those that stayed unchanged for `stable` seconds (the window may show
    a frame the page has already left while compositing catches up), or the
    last ones after `limit` seconds (a page that keeps moving)."""
    with Screen(display) as screen:
        windows = wait_until(screen.shown_windows, timeout=DEFAULT_TIMEOUT, message='a shown window')
        x, y, w, h = max(windows, key=lambda r: r[2] * r[3])
        sw, sh = screen.size()
        x, y = max(0, x), max(0, y)
        w, h = min(w, sw - x), min(h, sh - y)
        start = time.monotonic()
        pixels = screen.grab((x, y, w, h))
        since = start
        while time.monotonic() - since < stable and time.monotonic() - start < limit:
            time.sleep(0.05)
            now_pixels = screen.grab((x, y, w, h))
            if now_pixels != pixels:
                pixels, since = now_pixels, time.monotonic()
        write_png(path, pixels, w, h)
        return w, h
