#!/usr/bin/env python3
"""The demo's whole path in the real window under WebKitWebDriver: sign in with the demo account,
press play on the playable server, watch the download, see the demo game's window appear with the
player's name, close it, and find the launcher back at "exited". Keeps a screenshot of each step.

Needs a launcher built with automation and the policy and CA of the state folder, and the demo
server built from the same tree (demo/play_test.sh builds both). Run under an X server.
Usage: play_webdriver_test.py --launcher PATH --server PATH --state DIR --artifacts DIR
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher", "shell"))
from webdriver_test import Driver, Failure, check, free_port, wait_for  # noqa: E402

USER = "demo"
PASSWORD = "varnolet-demo"
GAME_TITLE = "Varnolet Demo"

# The page installs its own event sink again whenever it adds a listener, so the recorder sits
# in front of whatever sink the page sets rather than replacing it once.
RECORD_STATES = """
if (!globalThis.__demoStates) {
  globalThis.__demoStates = [];
  let sink = globalThis.__varnEvent;
  const recorder = (name, payload) => {
    if (name === 'launcher://state') { try { globalThis.__demoStates.push(JSON.parse(payload)); } catch (e) {} }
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


class X11:
    """Just enough Xlib, through ctypes, to find a top-level window by title and ask it to close
    the way a window manager's close button does (WM_DELETE_WINDOW)."""

    def __init__(self):
        path = ctypes.util.find_library("X11")
        check(path, "libX11 is missing")
        self.x = ctypes.cdll.LoadLibrary(path)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        check(self.display, "cannot open the X display")

    def windows(self, window=None):
        window = self.x.XDefaultRootWindow(self.display) if window is None else window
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

    def root_image(self):
        """The root window's pixels as packed RGB (XGetImage, ZPixmap, 32 bits per pixel)."""
        class Image(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

        root = self.x.XDefaultRootWindow(self.display)
        self.x.XDisplayWidth.argtypes = self.x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        width = self.x.XDisplayWidth(self.display, 0)
        height = self.x.XDisplayHeight(self.display, 0)
        self.x.XGetImage.restype = ctypes.POINTER(Image)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        image = self.x.XGetImage(self.display, root, 0, 0, width, height, 0xffffffff, 2)  # ZPixmap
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


def screen_shot(x, path):
    """The whole X screen as a PNG, game window included (WebDriver sees only the web view)."""
    width, height, rgb = x.root_image()
    raw = b"".join(b"\0" + rgb[row * width * 3:(row + 1) * width * 3] for row in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def element(d, css):
    found = d.request("POST", d.s("/element"), {"using": "css selector", "value": css})
    return next(iter(found.values()))


def click(d, css):
    d.request("POST", d.s(f"/element/{element(d, css)}/click"), {})


def type_into(d, css, text):
    d.request("POST", d.s(f"/element/{element(d, css)}/value"), {"text": text})


def states(d):
    return d.run("return (globalThis.__demoStates || []).map(s => s.state)") or []


def main():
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

    # Short names: the join socket's path must fit a Unix socket address (108 bytes).
    temp = tempfile.mkdtemp(prefix="vdp-")
    env = dict(os.environ)
    for name, short in (("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache"),
                        ("XDG_CONFIG_HOME", "config")):
        folder = os.path.join(temp, short)
        os.makedirs(folder, mode=0o700)
        env[name] = folder

    server_log = open(os.path.join(options.artifacts, "server.log"), "wb")
    server = subprocess.Popen([options.server, "--state", options.state], stdout=server_log, stderr=subprocess.STDOUT)
    port = free_port()
    driver_log = open(os.path.join(options.artifacts, "webdriver.log"), "wb")
    driver_proc = subprocess.Popen([driver_exe, f"--port={port}"], env=env, stdout=driver_log, stderr=subprocess.STDOUT)
    d = Driver(port)
    steps = []
    shots = []

    def shot(name):
        shots.append(name)
        d.screenshot(os.path.join(options.artifacts, f"{len(shots):02d}-{name}.png"))

    def server_ready():
        if server.poll() is not None:
            raise Failure("the demo server ended; see server.log")
        with open(os.path.join(options.artifacts, "server.log"), "rb") as log:
            return b"ready\n" in log.read()

    try:
        wait_for("the demo server", server_ready, 60)
        wait_for("the driver", lambda: d.request("GET", "/status", timeout=5) is not None, timeout=20)
        d.start(options.launcher)
        wait_for("the page", lambda: d.run("return document.readyState") == "complete" and
                 d.run("return document.querySelector('button.primary.play') !== null"), 60)
        d.run(RECORD_STATES)
        shot("start")

        # Play while signed out asks for the account first.
        click(d, "button.primary.play")
        wait_for("the sign-in dialog", lambda: d.run("return document.querySelector('dialog.auth-dialog[open]') !== null"), 15)
        type_into(d, "dialog.auth-dialog input[autocomplete=username]", USER)
        type_into(d, "dialog.auth-dialog input[type=password]", PASSWORD)
        shot("sign-in")
        click(d, "dialog.auth-dialog button[type=submit]")
        wait_for("the signed-in player", lambda: d.run("return document.querySelector('dialog.auth-dialog[open]') === null")
                 and USER in d.run("return document.body.innerText"), 30)
        shot("signed-in")
        steps.append("signed in as demo")

        wait_for("the demo servers", lambda: "Демо: Выживание" in d.run("return document.body.innerText"), 30)
        shot("servers")
        steps.append("the page lists the demo servers")

        click(d, "button.primary.play")
        wait_for("the download", lambda: "downloading" in states(d), 60)
        time.sleep(1.5)
        progress = d.run("return document.querySelector('footer')?.innerText ?? ''")
        shot("downloading")
        steps.append("downloading: " + " ".join(progress.split())[:160])

        x = X11()
        game = wait_for("the demo game window", lambda: x.find(GAME_TITLE), 120)
        wait_for("the game to confirm its join credential", lambda: any(t.endswith(" - joined") for _, t in x.find(GAME_TITLE)), 60)
        check("running" in states(d), f"the launcher never reported running: {states(d)}")
        shots.append("game-window")
        screen_shot(x, os.path.join(options.artifacts, f"{len(shots):02d}-game-window.png"))
        shot("running")
        steps.append("the demo game window appeared: " + game[0][1])

        x.close(game[0][0])
        wait_for("exited", lambda: states(d)[-1:] == ["exited"], 60)
        wait_for("the game window to go", lambda: not x.find(GAME_TITLE), 30)
        shot("exited")
        steps.append("closing the game returned the launcher to exited")
    except (Failure, RuntimeError, OSError, KeyError, TypeError, StopIteration) as failure:
        print("FAILED:", failure, file=sys.stderr)
        try:
            shot("failure")
            print("states seen:", states(d), file=sys.stderr)
        except Exception:
            pass
        return 1
    finally:
        for step in steps:
            print("ok -", step)
        try:
            if d.session:
                d.request("DELETE", f"/session/{d.session}", timeout=10)
        except Exception:
            pass
        for proc in (driver_proc, server):
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(temp, ignore_errors=True)
    print("the demo plays from sign-in to exited")
    return 0


if __name__ == "__main__":
    sys.exit(main())
