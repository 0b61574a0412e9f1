#!/usr/bin/env python3
"""Start-up of the real window: time from starting the launcher to its first meaningful paint,
and the memory of the launcher and its WebKit processes once the page has settled.

It watches the pixels, not the page: a private Xvfb keeps its screen in a file (-fbdir), and the
bench reads that file while the program starts, so any build can be measured, also the one users
get. Times run from just before the process is spawned to the first screen in which the page's
light pixels (text, icons, art: colour channels >= 0xA0, inside the window's frame and below its
top 120 rows, found by a first run that is not counted) reach half of what
they are once the page has settled (the entrance animations start from transparent, so this
is the frame in which the page can be read).
Beside it, the same figures for WebKit's own MiniBrowser showing a one-line dark page, so a ratio
is read, not an absolute time.

    python3 bench/startup_bench.py --binary build/<dir>/varnolet [--runs 7]
"""

import argparse
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
REFERENCE_PAGE = ("data:text/html,<!doctype html><title>x</title>"
                  "<body style='margin:0;padding:200px;background:%230d0f12;color:%23fff;font:64px sans-serif'>"
                  "reference</body>")
SCREEN = (1600, 1000)
TOP_SKIPPED = 120      # below the window's top: MiniBrowser's tool bar is light
INSET = 12             # inside the window's frame
ROW_STEP = 4           # every 4th row is enough to see text appear
SETTLE_SECONDS = 3.0   # watched this long; the last second gives the settled figure
LIGHT = bytes(0 if b < 0xA0 else 1 for b in range(256))


class Screen:
    """The Xvfb screen file (XWD): a header, a colour map, then the pixels (32 bits each)."""

    def __init__(self, path):
        self.file = open(path, "rb")
        header = self.file.read(100)
        fields = struct.unpack(">25I", header)
        header_size, bits_per_pixel, bytes_per_line, colours = fields[0], fields[11], fields[12], fields[19]
        if bits_per_pixel != 32:
            raise RuntimeError(f"the screen has {bits_per_pixel} bits per pixel; 32 expected")
        self.offset = header_size + colours * 12
        self.line = bytes_per_line
        self.area = (0, TOP_SKIPPED, SCREEN[0], SCREEN[1])  # left, top, right, bottom

    def row(self, y, left=0, right=SCREEN[0]):
        self.file.seek(self.offset + y * self.line + left * 4)
        return self.file.read((right - left) * 4)

    def light_pixels(self):
        left, top, right, bottom = self.area
        count = 0
        for y in range(top, bottom, ROW_STEP):
            # A pixel is B, G, R and alpha (always opaque): the colour channels are counted.
            marks = self.row(y, left, right).translate(LIGHT)
            count += marks[0::4].count(1) + marks[1::4].count(1) + marks[2::4].count(1)
        return count

    def find_window(self):
        """Watch only inside the window from now on: its frame is light too, and it would
        count as the page. The root is black (-br), so the window is what is not."""
        rows = [y for y in range(0, SCREEN[1], 2) if self.row(y).strip(b"\0\xff")]
        if not rows:
            raise RuntimeError("no window was found on the screen")
        lines = [self.row(y) for y in range(rows[0], rows[-1] + 1, 16)]
        columns = [x for x in range(0, SCREEN[0], 2) if any(line[x * 4:x * 4 + 3] != b"\0\0\0" for line in lines)]
        self.area = (columns[0] + INSET, rows[0] + TOP_SKIPPED, columns[-1] - INSET, rows[-1] - INSET)


def start_xvfb(folder):
    for display in range(140, 240):
        if os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
            continue
        server = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-br",
                                   "-noreset", "-nolisten", "tcp", "-fbdir", folder],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            screen = os.path.join(folder, "Xvfb_screen0")
            # The screen file is usable once Xvfb has written all of it.
            if (os.path.exists(f"/tmp/.X11-unix/X{display}") and os.path.exists(screen)
                    and os.path.getsize(screen) >= SCREEN[0] * SCREEN[1] * 4):
                return server, display
            if server.poll() is not None:
                break
            time.sleep(0.02)
        server.kill()
        server.wait()
    raise RuntimeError("no Xvfb could be started")


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError):
                pass
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found.append(child)
                frontier.append(child)
    return found


def memory(pid):
    """(name, peak resident KiB, proportional set size KiB now)"""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        hwm = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        pss = 0
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
        return name, hwm, pss
    except OSError:
        return None


def one_run(command, env, screen, calibrating=False):
    started = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    samples = []
    try:
        while time.monotonic() - started < SETTLE_SECONDS:
            samples.append((time.monotonic() - started, screen.light_pixels()))
            if proc.poll() is not None:
                raise RuntimeError(f"{command[0]} ended early with status {proc.returncode}")
        processes = [m for m in (memory(p) for p in [proc.pid] + descendants(proc.pid)) if m]
        if calibrating:
            screen.find_window()
            return None
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        time.sleep(0.3)  # the web processes leave with their parent
    settled = statistics.median(count for t, count in samples if t >= SETTLE_SECONDS - 1.0)
    if settled == 0:
        raise RuntimeError(f"{command[0]} showed nothing within {SETTLE_SECONDS:.0f} s")
    meaningful = next(t for t, count in samples if count >= settled / 2)
    return {"meaningful_ms": meaningful * 1000, "processes": processes}


def fresh_env(temp):
    env = dict(os.environ)
    env["DISPLAY"] = os.environ["VARN_BENCH_DISPLAY"]
    env.pop("WAYLAND_DISPLAY", None)
    for name in ("XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        folder = os.path.join(temp, name.lower())
        os.makedirs(folder, mode=0o700)
        env[name] = folder
    return env


def measure(label, command, runs, screen):
    temp = tempfile.mkdtemp(prefix="varn-bench-")
    try:
        # One run to find where the window lies, with data folders of its own, so the first
        # measured run still starts with empty caches.
        screen.area = (0, TOP_SKIPPED, SCREEN[0], SCREEN[1])
        one_run(command, fresh_env(os.path.join(temp, "calibration")), screen, calibrating=True)
        env = fresh_env(os.path.join(temp, "runs"))
        results = [one_run(command, env, screen) for _ in range(runs)]
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    meaningful = [r["meaningful_ms"] for r in results]
    print(f"\n{label}")
    print(f"  start to first meaningful paint, {runs} runs (the first with empty caches): "
          f"first {meaningful[0]:.0f} ms, median {statistics.median(meaningful):.0f} ms, "
          f"min {min(meaningful):.0f} ms, max {max(meaningful):.0f} ms (all: {', '.join(f'{m:.0f}' for m in meaningful)})")
    last = results[-1]["processes"]
    print(f"  {'process':<24}{'peak RSS':>12}{'PSS':>12}")
    for name, hwm, pss in last:
        print(f"  {name:<24}{hwm / 1024:>9.1f} MB{pss / 1024:>9.1f} MB")
    print(f"  {'all':<24}{sum(p[1] for p in last) / 1024:>9.1f} MB{sum(p[2] for p in last) / 1024:>9.1f} MB")
    return statistics.median(meaningful), sum(p[2] for p in last)


def main():
    global SETTLE_SECONDS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the launcher to measure")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-reference", action="store_true")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds to watch each start")
    options = parser.parse_args()
    SETTLE_SECONDS = options.settle
    if not shutil.which("Xvfb"):
        sys.exit("startup_bench: Xvfb is missing")
    folder = tempfile.mkdtemp(prefix="varn-bench-screen-")
    server, display = start_xvfb(folder)
    os.environ["VARN_BENCH_DISPLAY"] = f":{display}"
    try:
        screen = Screen(os.path.join(folder, "Xvfb_screen0"))
        binary = os.path.realpath(options.binary)
        ours = measure(f"varnolet ({binary})", [binary], options.runs, screen)
        if not options.no_reference and os.path.exists(MINIBROWSER):
            ref = measure("reference: MiniBrowser with a one-line page",
                          [MINIBROWSER, "--bg-color=#0D0F12", REFERENCE_PAGE], options.runs, screen)
            print(f"\nratio varnolet / reference: first meaningful paint {ours[0] / ref[0]:.2f}, "
                  f"PSS {ours[1] / max(ref[1], 1):.2f}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
