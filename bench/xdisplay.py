"""Small X11 helpers for the window benches, through ctypes on libX11 and libXtst (both come with
GTK), so no extra tool is needed: find the program's top-level window, cover it with a window of
our own, take it off the screen the way a window manager iconifies it, and type keys."""

import ctypes
import ctypes.util
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
_x11.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XCreateSimpleWindow.restype = ctypes.c_ulong
_x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _SetAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_Attributes)]
_x11.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                         ctypes.POINTER(_SetAttributes)]
CW_OVERRIDE_REDIRECT = 1 << 9
IS_VIEWABLE = 2


class Display:
    def __init__(self, name):
        self.handle = _x11.XOpenDisplay(name.encode())
        if not self.handle:
            raise RuntimeError(f"cannot open the display {name}")
        self.root = _x11.XDefaultRootWindow(self.handle)
        self.cover = 0

    def close(self):
        if self.cover:
            _x11.XDestroyWindow(self.handle, self.cover)
        _x11.XCloseDisplay(self.handle)

    def largest_window(self):
        """The largest mapped top-level window: the program's, when it is the only client."""
        root, parent, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
        children = ctypes.POINTER(ctypes.c_ulong)()
        _x11.XQueryTree(self.handle, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                        ctypes.byref(count))
        best, best_area = None, 0
        for i in range(count.value):
            window = children[i]
            if window == self.cover:
                continue
            attributes = _Attributes()
            _x11.XGetWindowAttributes(self.handle, window, ctypes.byref(attributes))
            area = attributes.width * attributes.height
            if attributes.map_state == IS_VIEWABLE and area > best_area:
                best, best_area = (window, attributes.x, attributes.y, attributes.width, attributes.height), area
        if children:
            _x11.XFree(children)
        if best is None:
            raise RuntimeError("no mapped window was found")
        return best

    def cover_screen(self, width, height):
        """Map an opaque window over the whole screen, above every other one."""
        self.cover = _x11.XCreateSimpleWindow(self.handle, self.root, 0, 0, width, height, 0, 0, 0x202020)
        attributes = _SetAttributes()
        attributes.override_redirect = 1
        _x11.XChangeWindowAttributes(self.handle, self.cover, CW_OVERRIDE_REDIRECT, ctypes.byref(attributes))
        _x11.XMapRaised(self.handle, self.cover)
        _x11.XSync(self.handle, 0)

    def uncover(self):
        if self.cover:
            _x11.XDestroyWindow(self.handle, self.cover)
            self.cover = 0
            _x11.XSync(self.handle, 0)

    def unmap(self, window):
        """Take a window off the screen as a window manager does when it iconifies it."""
        _x11.XUnmapWindow(self.handle, window)
        _x11.XSync(self.handle, 0)

    def map(self, window):
        _x11.XMapRaised(self.handle, window)
        _x11.XSync(self.handle, 0)

    def focus(self, window):
        _x11.XSetInputFocus(self.handle, window, 1, 0)  # RevertToPointerRoot, CurrentTime
        _x11.XSync(self.handle, 0)

    def click(self, x, y):
        _xtst.XTestFakeMotionEvent(self.handle, -1, x, y, 0)
        _xtst.XTestFakeButtonEvent(self.handle, 1, 1, 0)
        _xtst.XTestFakeButtonEvent(self.handle, 1, 0, 0)
        _x11.XSync(self.handle, 0)

    def key(self, name):
        """Press and release one key, given by its keysym name ("a", "Tab", "BackSpace")."""
        code = _x11.XKeysymToKeycode(self.handle, _x11.XStringToKeysym(name.encode()))
        if not code:
            raise RuntimeError(f"no key code for {name}")
        _xtst.XTestFakeKeyEvent(self.handle, code, 1, 0)
        _xtst.XTestFakeKeyEvent(self.handle, code, 0, 0)
        _x11.XSync(self.handle, 0)


def wait_for_window(display, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return display.largest_window()
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


_xdamage = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")
_xdamage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
_xdamage.XDamageCreate.restype = ctypes.c_ulong
_xdamage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
_xdamage.XDamageDestroy.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x11.XGetWindowAttributes.restype = ctypes.c_int


class _DamageNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
                ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
                ("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


class _Event(ctypes.Union):
    _fields_ = [("damage", _DamageNotify), ("pad", ctypes.c_long * 24)]


class DamageWatch:
    """What the program draws into its window, from the X server's damage reports (raw
    rectangles): how many repaints reach the screen and how much of the window they cover.
    Drawing of one repaint arrives as a burst of rectangles within a few milliseconds, so bursts
    separated by more than `gap` seconds are counted as separate repaints."""

    def __init__(self, name, window, gap=0.004):
        self.display = Display(name)
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not _xdamage.XDamageQueryExtension(self.display.handle, ctypes.byref(event_base), ctypes.byref(error_base)):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.event = event_base.value  # XDamageNotify is the extension's first event
        self.damage = _xdamage.XDamageCreate(self.display.handle, window, 0)  # XDamageReportRawRectangles
        _x11.XSync(self.display.handle, 0)
        self.gap = gap
        self.repaints, self.pixels, self.last = 0, 0, None
        self.clear()

    def clear(self):
        self.poll()
        self.repaints, self.pixels, self.last = 0, 0, None

    def poll(self):
        event = _Event()
        while _x11.XPending(self.display.handle):
            _x11.XNextEvent(self.display.handle, ctypes.byref(event))
            if event.damage.type != self.event:
                continue
            now = time.monotonic()
            if self.last is None or now - self.last > self.gap:
                self.repaints += 1
            self.last = now
            self.pixels += event.damage.width * event.damage.height

    def close(self):
        _xdamage.XDamageDestroy(self.display.handle, self.damage)
        self.display.close()
