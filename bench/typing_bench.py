#!/usr/bin/env python3
"""Key to screen in the sign-in form while the page's animations run: the launcher starts under
a private Xvfb with default preferences, the sign-in dialog is opened by a click on the account
row, the first field is clicked, and keys are typed through XTest, one at a time, about 80 ms
apart. Each key's figure is the time from sending it to the first screen (read from Xvfb's
screen file) in which the field differs from the screen before it. The caret does not blink
(GTK's setting, in the run's own configuration folder), so only typed text changes the field.
Beside it the same for WebKit's MiniBrowser typing into a one-line page's text field.

    python3 bench/typing_bench.py --binary build/<dir>/varnolet [--keys 40]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench  # noqa: E402  (its Xvfb, screen file and process helpers)
import xdisplay  # noqa: E402

FIELD_COLOURS = {
    "varnolet": bytes((0x0c, 0x10, 0x17)),   # the dark theme's field fill, as B, G, R
    "reference": bytes((0x30, 0x30, 0x30)),
}
REFERENCE_PAGE = ("data:text/html,<!doctype html><title>x</title>"
                  "<body style='margin:0;padding:200px;background:%230d0f12;color:%23fff;font:14px sans-serif'>"
                  "<input autofocus style='width:400px;padding:11px 13px;border:0;background:%23303030;color:%23fff;font:14px sans-serif'>"
                  "</body>")
PACE = 0.08
TIMEOUT = 3.0


def colours(row):
    """The row's pixels as B, G, R triples, without the unused fourth byte."""
    out = bytearray(len(row) // 4 * 3)
    out[0::3], out[1::3], out[2::3] = row[0::4], row[1::4], row[2::4]
    return bytes(out)


def find_field(screen, colour, window):
    """The first run of the field's fill at least 200 px wide: (left, top, right, bottom)."""
    x0, y0, w, h = window
    rows = []
    for y in range(y0, y0 + h):
        row = colours(screen.row(y, x0, x0 + w))
        start = row.find(colour * 200)
        while start >= 0 and start % 3:
            start = row.find(colour * 200, start + 1)
        if start >= 0:
            rows.append((y, x0 + start // 3))
        elif rows:
            break
    if len(rows) < 20:
        raise RuntimeError("the input field was not found on the screen")
    top, bottom, left = rows[0][0], rows[-1][0], rows[0][1]
    right = left
    line = colours(screen.row(top + len(rows) // 2))
    while right < startup_bench.SCREEN[0] and line[right * 3:right * 3 + 3] == colour:
        right += 1
    return left, top, right, bottom


def field_state(screen, box):
    left, top, right, bottom = box
    return b"".join(screen.row(y, left + 4, right - 4) for y in range(top + 4, bottom - 4))


def one_program(label, command, kind, options, display_name, screen_path):
    temp = tempfile.mkdtemp(prefix="varn-typing-")
    env = startup_bench.fresh_env(temp)
    gtk = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(gtk)
    with open(os.path.join(gtk, "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-cursor-blink = false\n")
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    display = xdisplay.Display(display_name)
    screen = startup_bench.Screen(screen_path)
    latencies = []
    lost = 0
    try:
        xdisplay.wait_for_window(display)
        time.sleep(options.settle)
        # Asked again once the program has settled: its first mapped window may not be the last.
        handle, x, y, w, h = display.largest_window()
        x, y = max(0, x), max(0, y)
        w, h = min(w, startup_bench.SCREEN[0] - x), min(h, startup_bench.SCREEN[1] - y)
        display.focus(handle)
        if kind == "varnolet":
            # The account row at the sidebar's foot opens the sign-in dialog when nobody is signed in.
            display.click(x + 120, y + h - 44)
            time.sleep(2.0)
        box = find_field(screen, FIELD_COLOURS[kind], (x, y, w, h))
        display.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
        time.sleep(1.0)
        letters = "abcdefghijklmnopqrstuvwxyz"
        for i in range(options.keys):
            before = field_state(screen, box)
            sent = time.monotonic()
            display.key(letters[i % len(letters)])
            while field_state(screen, box) == before and time.monotonic() - sent < TIMEOUT:
                pass
            # A key that never shows counts as the whole wait, and is reported.
            if field_state(screen, box) == before:
                lost += 1
            latencies.append((time.monotonic() - sent) * 1000)
            rest = PACE - (time.monotonic() - sent)
            if rest > 0:
                time.sleep(rest)
    finally:
        display.close()
        startup_bench.stop_session(proc)
        time.sleep(0.3)
        shutil.rmtree(temp, ignore_errors=True)
    ordered = sorted(latencies)
    p95 = ordered[min(len(ordered) - 1, int(round(0.95 * len(ordered))) - 1)]
    print(f"\n{label}")
    print(f"  key to screen, {len(latencies)} keys {PACE * 1000:.0f} ms apart: 95th percentile {p95:.0f} ms, "
          f"median {statistics.median(latencies):.0f} ms, min {min(latencies):.0f} ms, max {max(latencies):.0f} ms"
          + (f"; {lost} keys never changed the field within {TIMEOUT:.0f} s" if lost else ""))
    return p95


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the launcher to measure")
    parser.add_argument("--keys", type=int, default=40)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--no-reference", action="store_true")
    options = parser.parse_args()
    if not shutil.which("Xvfb"):
        sys.exit("typing_bench: Xvfb is missing")
    folder = tempfile.mkdtemp(prefix="varn-typing-screen-")
    server, display = startup_bench.start_xvfb(folder)
    os.environ["VARN_BENCH_DISPLAY"] = f":{display}"
    screen_path = os.path.join(folder, "Xvfb_screen0")
    try:
        binary = os.path.realpath(options.binary)
        ours = one_program(f"varnolet ({binary}), sign-in form", [binary], "varnolet", options, f":{display}",
                           screen_path)
        if not options.no_reference and os.path.exists(startup_bench.MINIBROWSER):
            ref = one_program("reference: MiniBrowser with a one-field page",
                              [startup_bench.MINIBROWSER, "--bg-color=#0D0F12", REFERENCE_PAGE], "reference",
                              options, f":{display}", screen_path)
            print(f"\n  95th percentile: varnolet {ours:.0f} ms, reference {ref:.0f} ms")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
