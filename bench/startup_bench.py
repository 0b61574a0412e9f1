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
is read, not an absolute time. Like for like: where the launcher paints on the CPU (no GPU render
node), MiniBrowser runs with WEBKIT_DISABLE_COMPOSITING_MODE=1; the two take turns run by run, and
every figure is printed as its median with the range [lowest-highest].
Memory is each program's own pages: every page resident in any process of its tree, counted once
(from the frame numbers in /proc/<pid>/pagemap, which needs root), so another WebKit program on
the machine does not change it; without root it falls back to system-wide PSS and says so.

    python3 bench/startup_bench.py --binary build/<dir>/varnolet [--runs 7]
"""

import argparse
import array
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
    """A free display: one whose lock another server does not hold. Xvfb takes the lock before it
    writes its screen file, so a server that lost a race for a number ends without one and the
    next number is tried. Where to start differs per process, so helpers running their own
    Xvfb at the same time seldom try the same numbers."""
    candidates = [140 + (os.getpid() + i) % 100 for i in range(100)]
    # A helper sharing the machine may be given its own numbers: VARN_BENCH_DISPLAYS=180-189.
    wanted = os.environ.get("VARN_BENCH_DISPLAYS", "")
    if wanted:
        low, _, high = wanted.partition("-")
        candidates = list(range(int(low), int(high or low) + 1))
    for display in candidates:
        if os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
            continue
        server = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-br",
                                   "-noreset", "-nolisten", "tcp", "-fbdir", folder],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        screen = os.path.join(folder, "Xvfb_screen0")
        for _ in range(500):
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


def process_table():
    """pid -> (parent pid, session id)"""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                table[int(entry)] = (int(fields[1]), int(fields[3]))
            except (OSError, ValueError, IndexError):
                pass
    return table


def descendants(pid):
    table = process_table()
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, (its_parent, _) in table.items():
            if its_parent == parent:
                found.append(child)
                frontier.append(child)
    return found


def stop_session(proc):
    """Ends the program's whole process group: politely, then for good after 10 s."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def wait_for_session_end(session, timeout=10.0):
    """The web processes leave after their parent: the next start must not share pages with them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(s == session for _, s in process_table().values()):
            return
        time.sleep(0.05)
    for pid, (_, s) in process_table().items():
        if s == session:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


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


PAGE = os.sysconf("SC_PAGE_SIZE")
FRAME_MASK = (1 << 55) - 1


def resident_frames(pid):
    """The physical page frames this process has resident (None when the kernel hides them:
    reading frame numbers needs CAP_SYS_ADMIN)."""
    frames = set()
    ranges = []
    with open(f"/proc/{pid}/smaps") as f:
        current = None
        for line in f:
            first = line.split(" ", 1)[0]
            if "-" in first and ":" not in first:
                start, end = (int(x, 16) for x in first.split("-"))
                current = (start, end)
            elif line.startswith("Rss:") and current and int(line.split()[1]) > 0:
                ranges.append(current)
    present = 0
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end in ranges:
            pagemap.seek(start // PAGE * 8)
            entries = array.array("Q", pagemap.read((end - start) // PAGE * 8))
            for entry in entries:
                if entry >> 63:
                    present += 1
                    frames.add(entry & FRAME_MASK)
    if present and frames == {0}:
        return None
    return frames


def own_pages_kib(pids):
    """Memory of one program: every page resident in any of its processes, counted once, however
    many of its processes share it and whatever other programs map it too. System-wide PSS
    would instead split a library page with every other program that maps it, so the same
    program would seem smaller while another WebKit program runs. None when the frame numbers
    cannot be read."""
    frames = set()
    for pid in pids:
        try:
            mine = resident_frames(pid)
        except OSError:
            continue  # it has just ended
        if mine is None:
            return None
        frames |= mine
    return len(frames) * PAGE // 1024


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
        tree = [proc.pid] + descendants(proc.pid)
        processes = [m for m in (memory(p) for p in tree) if m]
        own = own_pages_kib(tree)
        if calibrating:
            screen.find_window()
            return None
    finally:
        stop_session(proc)
        wait_for_session_end(proc.pid)
    settled = statistics.median(count for t, count in samples if t >= SETTLE_SECONDS - 1.0)
    if settled == 0:
        raise RuntimeError(f"{command[0]} showed nothing within {SETTLE_SECONDS:.0f} s")
    meaningful = next(t for t, count in samples if count >= settled / 2)
    return {"meaningful_ms": meaningful * 1000, "processes": processes, "own_kib": own,
            "pss_kib": sum(p[2] for p in processes)}


def fresh_env(temp, extra=None):
    env = dict(os.environ)
    env["DISPLAY"] = os.environ["VARN_BENCH_DISPLAY"]
    env.pop("WAYLAND_DISPLAY", None)
    for name in ("XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        folder = os.path.join(temp, name.lower())
        os.makedirs(folder, mode=0o700)
        env[name] = folder
    env.update(extra or {})
    return env


def spread(values, unit="", digits=0):
    return (f"median {statistics.median(values):.{digits}f}{unit} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")


class Program:
    def __init__(self, label, command, temp, extra_env=None):
        self.label, self.command = label, command
        self.calibration_env = fresh_env(os.path.join(temp, "calibration"), extra_env)
        self.env = fresh_env(os.path.join(temp, "runs"), extra_env)
        self.area = None
        self.results = []

    def calibrate(self, screen):
        # One run to find where the window lies, with data folders of its own, so the first
        # measured run still starts with empty caches.
        screen.area = (0, TOP_SKIPPED, SCREEN[0], SCREEN[1])
        one_run(self.command, self.calibration_env, screen, calibrating=True)
        self.area = screen.area

    def run(self, screen):
        screen.area = self.area
        self.results.append(one_run(self.command, self.env, screen))

    def memory_kib(self):
        """Per run: the program's own pages, or system-wide PSS where frames cannot be read."""
        return [r["own_kib"] if r["own_kib"] is not None else r["pss_kib"] for r in self.results]

    def report(self):
        meaningful = [r["meaningful_ms"] for r in self.results]
        memory_mb = [m / 1024 for m in self.memory_kib()]
        print(f"\n{self.label}")
        print(f"  start to first meaningful paint, {len(meaningful)} runs (the first with empty caches): "
              f"first {meaningful[0]:.0f} ms, {spread(meaningful, ' ms')} (all: {', '.join(f'{m:.0f}' for m in meaningful)})")
        kind = "own pages" if self.results[0]["own_kib"] is not None else "system-wide PSS"
        print(f"  memory once settled ({kind}): {spread(memory_mb, ' MB', 1)}; system-wide PSS, which other "
              f"programs change: {spread([r['pss_kib'] / 1024 for r in self.results], ' MB', 1)}")
        last = self.results[-1]["processes"]
        print(f"  last run: {'process':<24}{'peak RSS':>12}{'PSS':>12}")
        for name, hwm, pss in last:
            print(f"            {name:<24}{hwm / 1024:>9.1f} MB{pss / 1024:>9.1f} MB")


def gpu_render_node_available():
    """The launcher's own test: without a render node it paints on the CPU."""
    return any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))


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
    temp = tempfile.mkdtemp(prefix="varn-bench-")
    server, display = start_xvfb(folder)
    os.environ["VARN_BENCH_DISPLAY"] = f":{display}"
    try:
        screen = Screen(os.path.join(folder, "Xvfb_screen0"))
        binary = os.path.realpath(options.binary)
        programs = [Program(f"varnolet ({binary})", [binary], os.path.join(temp, "ours"))]
        if not options.no_reference and os.path.exists(MINIBROWSER):
            # Like for like: where the launcher paints on the CPU, so does the reference.
            cpu = not gpu_render_node_available()
            programs.append(Program("reference: MiniBrowser with a one-line page" +
                                    (", WEBKIT_DISABLE_COMPOSITING_MODE=1" if cpu else ""),
                                    [MINIBROWSER, "--bg-color=#0D0F12", REFERENCE_PAGE], os.path.join(temp, "ref"),
                                    {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"} if cpu else None))
            print("both paint on the CPU (no GPU render node)" if cpu else "both may composite on the GPU")
        for program in programs:
            program.calibrate(screen)
        # Taking turns, so both meet the same machine; each program keeps its own data folders.
        for index in range(options.runs):
            for program in (programs if index % 2 == 0 else programs[::-1]):
                program.run(screen)
        for program in programs:
            program.report()
        if len(programs) == 2:
            ours, ref = programs
            paint = [a["meaningful_ms"] / b["meaningful_ms"] for a, b in zip(ours.results, ref.results)]
            memory_ratio = [a / max(b, 1) for a, b in zip(ours.memory_kib(), ref.memory_kib())]
            print(f"\nratio varnolet / reference, run by run: first meaningful paint {spread(paint, 'x', 2)}, "
                  f"memory {spread(memory_ratio, 'x', 2)}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
