#!/usr/bin/env python3
"""Key to screen in the sign-in form over the animated page, typed as people type: in
bursts of 3 to 12 keys 150 to 600 ms apart, each after a pause of 3 to 8 s to think (a fixed
seed, so every run types the same). The launcher starts under a private Xvfb with default
preferences, the sign-in dialog is opened by a click on the account row, the first field is
clicked, and keys are typed through XTest, one at a time. Each key's figure is the time from
sending it to the first screen (read from Xvfb's screen file) in which the field differs from the
screen before it; the bench prints the 95th percentile over every key and, apart, over the first
key of each burst, the one that meets whatever the page did during the pause. The caret does not
blink (GTK's setting, in the run's own configuration folder), so only typed text changes the
field. Beside it the same for WebKit's MiniBrowser typing into a one-line page's text field,
painting the way the launcher paints (on the CPU where there is no GPU render node).

The launcher holds its ambient loops while a text field has focus, so the bench also counts how
often the screen outside the field changed: with the dialog open and no field focused (the page's
own look), with the field focused during the pauses, while typing, and once Escape has closed the
dialog with the focused field in it.

    python3 bench/typing_bench.py --binary build/<dir>/varnolet [--keys 80] [--seed 23]
"""

import argparse
import os
import random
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
BURST_KEYS = (3, 12)    # keys typed in one go
KEY_GAPS = (0.150, 0.600)  # seconds between the keys of a burst
PAUSES = (3.0, 8.0)     # seconds between one burst and the next: the player thinks
TIMEOUT = 3.0
WATCHED = 5.0           # seconds the screen is watched before the field is clicked
ROW_STRIDE = 8          # every 8th row is enough to see the ambient motion step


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
    # Measured on a row above the text: a caret or text in the middle row would end the run early.
    line = colours(screen.row(top + 2))
    while right < startup_bench.SCREEN[0] and line[right * 3:right * 3 + 3] == colour:
        right += 1
    return left, top, right, bottom


def field_state(screen, box):
    left, top, right, bottom = box
    return b"".join(screen.row(y, left + 4, right - 4) for y in range(top + 4, bottom - 4))


def outside_state(screen, window, box):
    """The window's pixels outside the field (every ROW_STRIDE-th row), to see ambient steps."""
    x0, y0, w, h = window
    left, top, right, bottom = box
    rows = []
    for y in range(y0, y0 + h, ROW_STRIDE):
        if top - 4 <= y <= bottom + 4:
            rows.append(screen.row(y, x0, max(x0, left - 4)) + screen.row(y, min(x0 + w, right + 4), x0 + w))
        else:
            rows.append(screen.row(y, x0, x0 + w))
    return b"".join(rows)


class StepCounter:
    """Counts the changes of the screen outside the field seen while polling, and the time watched."""

    def __init__(self, screen, window, box):
        self.screen, self.window, self.box = screen, window, box
        self.last = outside_state(screen, window, box)
        self.changes = 0
        self.seconds = 0.0

    def rebase(self):
        """Forget what a key itself changed."""
        self.last = outside_state(self.screen, self.window, self.box)

    def watch_until(self, end):
        began = time.monotonic()
        while time.monotonic() < end:
            now = outside_state(self.screen, self.window, self.box)
            if now != self.last:
                self.changes += 1
                self.last = now
            time.sleep(0.01)
        self.seconds += max(0.0, time.monotonic() - began)

    def rate(self):
        return self.changes / self.seconds if self.seconds else 0.0


def typing_plan(keys, seed):
    """(seconds to wait before the key, whether it opens a burst) for whole bursts of at least
    `keys` keys; the first burst's pause starts at the click into the field."""
    rng = random.Random(seed)
    plan = []
    while len(plan) < keys:
        for k in range(rng.randint(*BURST_KEYS)):
            plan.append((rng.uniform(*PAUSES), True) if k == 0 else (rng.uniform(*KEY_GAPS), False))
    return plan


def percentile_95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * len(ordered))) - 1)]


def summary(values):
    return (f"95th percentile {percentile_95(values):.0f} ms, median {statistics.median(values):.0f} ms "
            f"[{min(values):.0f}-{max(values):.0f}]")


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def one_program(label, command, kind, options, display_name, screen_path, extra_env=None):
    temp = tempfile.mkdtemp(prefix="varn-typing-")
    env = startup_bench.fresh_env(temp, extra_env)
    gtk = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(gtk)
    with open(os.path.join(gtk, "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-cursor-blink = false\n")
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    display = xdisplay.Display(display_name)
    screen = startup_bench.Screen(screen_path)
    plan = typing_plan(options.keys, options.seed)
    latencies, first_keys = [], []
    closed = None
    lost = 0
    loads = [load_average()]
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
        window = (x, y, w, h)
        # No field has focus yet (the reference's field has it from the start): the page's own look.
        unfocused = StepCounter(screen, window, box)
        unfocused.watch_until(time.monotonic() + WATCHED)
        display.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
        pausing = StepCounter(screen, window, box)
        typing = StepCounter(screen, window, box)
        letters = "abcdefghijklmnopqrstuvwxyz"
        last = time.monotonic()
        for i, (wait, opens_burst) in enumerate(plan):
            counter = pausing if opens_burst else typing
            counter.rebase()
            counter.watch_until(last + wait)
            before = field_state(screen, box)
            sent = time.monotonic()
            display.key(letters[i % len(letters)])
            while field_state(screen, box) == before and time.monotonic() - sent < TIMEOUT:
                pass
            # A key that never shows counts as the whole wait, and is reported.
            if field_state(screen, box) == before:
                lost += 1
            latency = (time.monotonic() - sent) * 1000
            latencies.append(latency)
            if opens_burst:
                first_keys.append(latency)
            last = sent
        if kind == "varnolet":
            # Escape closes the dialog and takes the focused field with it: the loops run again.
            time.sleep(0.5)
            display.key("Escape")
            time.sleep(1.0)
            closed = StepCounter(screen, window, box)
            closed.watch_until(time.monotonic() + WATCHED)
        loads.append(load_average())
    finally:
        display.close()
        startup_bench.stop_session(proc)
        time.sleep(0.3)
        shutil.rmtree(temp, ignore_errors=True)
    print(f"\n{label}")
    print(f"  {len(latencies)} keys in {len(first_keys)} bursts of {BURST_KEYS[0]}-{BURST_KEYS[1]}, "
          f"{KEY_GAPS[0] * 1000:.0f}-{KEY_GAPS[1] * 1000:.0f} ms apart, after pauses of "
          f"{PAUSES[0]:.0f}-{PAUSES[1]:.0f} s (seed {options.seed}), load {min(loads):.1f}-{max(loads):.1f}"
          + (f"; {lost} keys never changed the field within {TIMEOUT:.0f} s" if lost else ""))
    print(f"  every key: {summary(latencies)}")
    print(f"  first key of a burst: {summary(first_keys)}")
    print(f"  screen outside the field, changes a second: {unfocused.rate():.1f} with no field focused, "
          f"{pausing.rate():.1f} with the field focused in the pauses, {typing.rate():.1f} while typing"
          + (f", {closed.rate():.1f} once the dialog was closed" if closed else ""))
    return percentile_95(latencies), percentile_95(first_keys)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the launcher to measure")
    parser.add_argument("--keys", type=int, default=80, help="at least this many, in whole bursts")
    parser.add_argument("--seed", type=int, default=23, help="the bursts and pauses; fixed, so runs compare")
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
        ours, ours_first = one_program(f"varnolet ({binary}), sign-in form", [binary], "varnolet", options,
                                       f":{display}", screen_path)
        print(f"key to screen p95 {ours:.0f} ms")
        print(f"first key of a burst: key to screen p95 {ours_first:.0f} ms")
        if not options.no_reference and os.path.exists(startup_bench.MINIBROWSER):
            # Like for like: where the launcher paints on the CPU, so does the reference.
            cpu = not startup_bench.gpu_render_node_available()
            ref, ref_first = one_program("reference: MiniBrowser with a one-field page" +
                              (", WEBKIT_DISABLE_COMPOSITING_MODE=1 (CPU painting, as the launcher)" if cpu else ""),
                              [startup_bench.MINIBROWSER, "--bg-color=#0D0F12", REFERENCE_PAGE], "reference",
                              options, f":{display}", screen_path,
                              {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"} if cpu else None)
            print(f"\n  95th percentile, every key: varnolet {ours:.0f} ms, reference {ref:.0f} ms; first key of a "
                  f"burst: varnolet {ours_first:.0f} ms, reference {ref_first:.0f} ms (goal: varnolet <= 50 ms for both)")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
