"""Helpers for driving the demo launcher's real window: the WebDriver element calls the demo's
scenarios share, the launch-state recorder, and just enough Xlib and XTest through ctypes to find
top-level windows, read the screen, and press keys and buttons the way a person would (for the
game window and the GTK file chooser, which WebDriver cannot reach).

Needs only the Python standard library, libX11 and libXtst. The WebDriver client itself is
launcher/shell/webdriver_test.py's Driver.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher", "shell"))
from webdriver_test import CALL, Driver, Failure, check, free_port, launcher_pids, private_profile_env, wait_for  # noqa: E402,F401


def ends_with_this_test():
    """A preexec_fn for the processes the test starts: the kernel ends them when the test dies,
    so a killed run leaves no demo server on the test's ports."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM


# --- Start-up and clean-up of a demo scenario ------------------------------------------------

def demo_options():
    """The command line every demo scenario takes, with the artifacts folder made and the X
    display and WebDriver checked: (options, path of the driver)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--driver", default="WebKitWebDriver")
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under xvfb-run")
    driver_exe = shutil.which(options.driver)
    check(driver_exe, f"{options.driver} is missing")
    return options, driver_exe


def start_demo_server(options, *arguments):
    """The demo server on the scenario's state, with any further command-line `arguments`, its
    output in server.log: (process, log path)."""
    log_path = os.path.join(options.artifacts, "server.log")
    log = open(log_path, "wb")
    server = subprocess.Popen([options.server, "--state", options.state, *arguments], stdout=log,
                              stderr=subprocess.STDOUT, preexec_fn=ends_with_this_test)
    return server, log_path


def server_logged(server, log_path, text):
    """Whether the demo server has written `text` yet; a server that ended fails the scenario."""
    if server.poll() is not None:
        raise Failure("the demo server ended; see server.log")
    with open(log_path, "rb") as log:
        return text.encode() in log.read()


def start_driver(driver_exe, env, artifacts):
    """WebKitWebDriver on a free port in the private profile, its output in webdriver.log:
    (process, a Driver for it)."""
    port = free_port()
    log = open(os.path.join(artifacts, "webdriver.log"), "wb")
    proc = subprocess.Popen([driver_exe, f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=ends_with_this_test)
    return proc, Driver(port)


def end_processes(procs):
    """Terminates each process in order (None for one never started), killing any that lingers."""
    for proc in procs:
        if proc is None:
            continue
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()


def keep_launcher_logs(env, artifacts):
    """Copies the launcher's own log into the artifacts, for reading a failure afterwards."""
    logs = os.path.join(env["XDG_DATA_HOME"], "net.varnolet.launcher", "logs")
    if os.path.isdir(logs):
        shutil.copytree(logs, os.path.join(artifacts, "launcher-logs"), dirs_exist_ok=True)


def launcher_window(x):
    """The launcher's main window (titled "Varnolet", at least 1000 pixels wide), or None."""
    for window, title in x.titled().items():
        try:
            if title == "Varnolet" and x.geometry(window)[2] >= 1000:
                return window
        except OSError:
            continue  # went while it was listed
    return None


# --- WebDriver -------------------------------------------------------------------------------

def element(d, css):
    found = d.request("POST", d.s("/element"), {"using": "css selector", "value": css})
    return next(iter(found.values()))


def click(d, css):
    """A WebDriver click: a real pointer gesture inside the page, unlike a script's click().
    The driver does not scroll the page's own scrolling panel, so the element is brought into
    view first, at once: the panel scrolls smoothly, and a click during that glide lands on
    whatever passes over the element's old place."""
    d.run("document.querySelector(arguments[0])?.scrollIntoView({block: 'center', behavior: 'instant'})", css)
    d.request("POST", d.s(f"/element/{element(d, css)}/click"), {})


def type_into(d, css, text):
    d.request("POST", d.s(f"/element/{element(d, css)}/value"), {"text": text})


def exists(d, css):
    return d.run("return document.querySelector(arguments[0]) !== null", css)


def text_of(d, css="body"):
    return d.run("return document.querySelector(arguments[0])?.innerText ?? ''", css)


def click_button(d, label, scope="body"):
    """Clicks the first visible button in `scope` whose text or accessible name contains `label`."""
    marked = d.run("""
        const [scope, label] = arguments;
        document.querySelectorAll('[data-e2e-target]').forEach(e => e.removeAttribute('data-e2e-target'));
        const found = [...document.querySelectorAll(scope + ' button')].find(b => b.offsetParent !== null &&
            ((b.innerText || '').includes(label) || (b.getAttribute('aria-label') || '').includes(label)));
        if (!found) return false;
        found.setAttribute('data-e2e-target', '');
        return true;""", scope, label)
    check(marked, f"no button {label!r} in {scope}")
    click(d, "[data-e2e-target]")


def open_page(d, label):
    click_button(d, label, "nav")
    wait_for(f"the {label} page", lambda: d.run(
        "return document.querySelector('nav button[aria-current=page]')?.innerText.includes(arguments[0])", label), 15)


def sign_in(d, play_css, user, password):
    """Signs in the way a player does: play while signed out asks for the account first."""
    click(d, play_css)
    wait_for("the sign-in dialog", lambda: exists(d, "dialog.auth-dialog[open]"), 15)
    type_into(d, "dialog.auth-dialog input[autocomplete=username]", user)
    type_into(d, "dialog.auth-dialog input[type=password]", password)
    click(d, "dialog.auth-dialog button[type=submit]")
    wait_for("the signed-in player", lambda: not exists(d, "dialog.auth-dialog[open]") and user in text_of(d), 30)


def native(d, command, args=None):
    """A native command's reply as (raw text, members in order)."""
    raw = d.run_async(CALL, command, json.dumps(args or {}))
    check(isinstance(raw, str) and not raw.startswith("rejected"), f"{command}: {raw!r}")
    return raw, json.loads(raw, object_pairs_hook=lambda pairs: pairs)


# Every event the page receives, in front of whatever sink the page installs (it installs its
# own again whenever it adds a listener).
RECORD_EVENTS = """
if (!globalThis.__demoEvents) {
  globalThis.__demoEvents = [];
  globalThis.__demoStates = [];
  globalThis.__demoStateTimes = [];  // performance.now() of each state's arrival
  let sink = globalThis.__varnEvent;
  const recorder = (name, payload) => {
    globalThis.__demoEvents.push([name, payload]);
    if (name === 'launcher://state') {
      try {
        globalThis.__demoStates.push(JSON.parse(payload));
        globalThis.__demoStateTimes.push(performance.now());
      } catch (e) {}
    }
    sink?.(name, payload);
  };
  Object.defineProperty(globalThis, '__varnEvent', {
    configurable: true,
    get() { return recorder; },
    set(value) { if (value !== recorder) sink = value; },
  });
}
return true;
"""


def install_recorder(d):
    """From now on the page's events land in __demoEvents and its launch states in __demoStates."""
    d.run(RECORD_EVENTS)


def states(d):
    return d.run("return (globalThis.__demoStates || []).map(s => s.state)") or []


def state_changes(d):
    """The launch states seen, each run of one state as one entry: what a failure report shows."""
    seen = states(d)
    return [s for i, s in enumerate(seen) if i == 0 or seen[i - 1] != s]


# --- X11 -------------------------------------------------------------------------------------

class X11:
    """Top-level windows by title, the root window's pixels, and XTest input."""

    def __init__(self):
        path = ctypes.util.find_library("X11")
        check(path, "libX11 is missing")
        self.x = ctypes.cdll.LoadLibrary(path)
        tst = ctypes.util.find_library("Xtst")
        check(tst, "libXtst is missing")
        self.xtst = ctypes.cdll.LoadLibrary(tst)
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
            [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        # Windows come and go while they are listed (the game's, the chooser's); Xlib's default
        # handler would end the test on the BadWindow that a vanished one answers.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._ignore_errors = handler_type(lambda display, event: 0)
        x.XSetErrorHandler.argtypes = [handler_type]
        x.XSetErrorHandler(self._ignore_errors)
        self.display = x.XOpenDisplay(None)
        check(self.display, "cannot open the X display")
        self.root = x.XDefaultRootWindow(self.display)

    def windows(self, window=None):
        window = self.root if window is None else window
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        nested = []
        for child in found:
            nested.append(child)
            nested.extend(self.windows(child))
        return nested

    def title(self, window):
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.display, window, ctypes.byref(name)) or not name.value:
            return ""
        text = name.value.decode("utf-8", "replace")
        self.x.XFree(name)
        return text

    def find(self, prefix):
        return [(w, self.title(w)) for w in self.windows() if self.title(w).startswith(prefix)]

    def titled(self):
        return {w: self.title(w) for w in self.windows() if self.title(w)}

    def geometry(self, window):
        """(x, y, width, height) of a window on the root."""
        root = ctypes.c_ulong()
        gx, gy = ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not self.x.XGetGeometry(self.display, window, ctypes.byref(root), ctypes.byref(gx), ctypes.byref(gy),
                                   ctypes.byref(width), ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
            raise OSError(f"window {window:#x} is gone")  # a probe under wait_for tries again
        ax, ay, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(ax), ctypes.byref(ay),
                                     ctypes.byref(child))
        return ax.value, ay.value, width.value, height.value

    def root_image(self):
        """The root window's pixels as packed RGB (XGetImage, ZPixmap, 32 bits per pixel)."""
        class Image(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

        self.x.XDisplayWidth.argtypes = self.x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        width = self.x.XDisplayWidth(self.display, 0)
        height = self.x.XDisplayHeight(self.display, 0)
        self.x.XGetImage.restype = ctypes.POINTER(Image)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        image = self.x.XGetImage(self.display, self.root, 0, 0, width, height, 0xffffffff, 2)  # ZPixmap
        check(image and image.contents.bits_per_pixel == 32, "the screen is not a 32-bit image")
        line = image.contents.bytes_per_line
        data = ctypes.string_at(image.contents.data, line * height)
        rgb = bytearray(width * height * 3)
        for row in range(height):
            source = data[row * line:row * line + width * 4]
            rgb[row * width * 3:(row + 1) * width * 3 - 2:3] = source[2::4]
            rgb[row * width * 3 + 1:(row + 1) * width * 3 - 1:3] = source[1::4]
            rgb[row * width * 3 + 2:(row + 1) * width * 3:3] = source[0::4]
        return width, height, bytes(rgb)

    def close(self, window):
        """What a window manager's close button sends (WM_DELETE_WINDOW)."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

        event = Event()
        event.message.type = 33  # ClientMessage
        event.message.window = window
        event.message.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.message.format = 32
        event.message.data[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        event.message.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x.XFlush(self.display)

    # XTest: the server takes these as real device input.
    def pointer_click(self, px, py, button=1):
        self.xtst.XTestFakeMotionEvent(self.display, -1, px, py, 0)
        self.x.XSync(self.display, 0)
        time.sleep(0.05)  # lets the client see the pointer enter before the press (not a correctness wait)
        self.xtst.XTestFakeButtonEvent(self.display, button, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, button, 0, 0)
        self.x.XSync(self.display, 0)

    def focus(self, window):
        self.x.XRaiseWindow(self.display, window)
        self.x.XSetInputFocus(self.display, window, 1, 0)  # RevertToPointerRoot, CurrentTime
        self.x.XSync(self.display, 0)

    def keycode(self, name):
        code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(name.encode()))
        check(code, f"no key for {name}")
        return code

    def key(self, *names):
        """Presses the keys in order and releases them in reverse: key('Control_L', 'l')."""
        codes = [self.keycode(n) for n in names]
        for code in codes:
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XSync(self.display, 0)

    def key_down(self, name):
        """Presses the key and keeps it down: the X server repeats it, as for a key held by hand."""
        self.xtst.XTestFakeKeyEvent(self.display, self.keycode(name), 1, 0)
        self.x.XSync(self.display, 0)

    def key_up(self, name):
        self.xtst.XTestFakeKeyEvent(self.display, self.keycode(name), 0, 0)
        self.x.XSync(self.display, 0)

    # The keysym names of the characters a file path may hold here.
    _NAMED = {"/": "slash", ".": "period", "-": "minus", "_": ("shift", "underscore"), " ": "space"}

    def type_text(self, text):
        for char in text:
            name = self._NAMED.get(char, char)
            if isinstance(name, tuple):
                self.key("Shift_L", name[1])
            elif char.isupper():
                self.key("Shift_L", char.lower())
            else:
                self.key(name)


def write_png(path, width, height, rgb):
    raw = b"".join(b"\0" + rgb[row * width * 3:(row + 1) * width * 3] for row in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def screen_shot(x, path):
    """The whole X screen as a PNG, game window and dialogs included (WebDriver sees only the view)."""
    width, height, rgb = x.root_image()
    write_png(path, width, height, rgb)
    return width, height, rgb
