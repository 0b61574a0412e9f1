#!/usr/bin/env python3
"""Processor time of an idle window: the launcher and every process it started (UI, web and
network processes together), as a share of one core, while the page sits with default
preferences, first shown and focused, then fully covered by another window, then taken off the
screen as a window manager iconifies it. Beside it the same figures for WebKit's MiniBrowser
showing the one-line reference page, measured in the same run, and the floor: MiniBrowser showing
only the launcher's winter particle layer (bench/particle_floor.py), drawn by the page's own rules
and stepped as the launcher steps it, at the launcher's size and painted the same way. The
launcher cannot go below what WebKit spends on that motion, so its shown figure is printed beside
the floor's with their ratio.

Each state is watched for --seconds (30 by default) after --settle seconds; the figure is the
share over the whole stretch, with the median and range of its 5 s slices. Processor shares
move with the machine's load; beside them, the repaints that reached the window and the area
they covered (in windows a second, from the X server's damage reports) do not, and processor
time per repaint tells what one costs.

    python3 bench/idle_cpu_bench.py --binary build/<dir>/varnolet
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
import particle_floor  # noqa: E402
import startup_bench  # noqa: E402  (its Xvfb and process helpers)
import xdisplay  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SLICE = 5.0


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, ValueError, IndexError):
            pass
    return total


def watch(proc, seconds, damage=None):
    """Share of one core used by the program's processes over `seconds`, and of each slice;
    with a damage watch, also the repaints a second and the windows' worth of area a second."""
    pids = [proc.pid] + startup_bench.descendants(proc.pid)
    shares = []
    if damage:
        damage.clear()
    start_ticks, start = cpu_ticks(pids), time.monotonic()
    last_ticks, last = start_ticks, start
    while time.monotonic() - start < seconds:
        slice_end = last + SLICE
        while time.monotonic() < slice_end:
            if damage:
                damage.poll()
            time.sleep(0.002 if damage else SLICE)
        ticks, now = cpu_ticks(pids), time.monotonic()
        shares.append((ticks - last_ticks) / TICKS / (now - last) * 100)
        last_ticks, last = ticks, now
    share = (last_ticks - start_ticks) / TICKS / (last - start) * 100
    painted = None
    if damage:
        damage.poll()
        painted = (damage.repaints / (last - start), damage.pixels / damage.area / (last - start))
    return share, shares, painted


def measure(label, command, options, display_name, extra_env=None, view=None, shown_only=False):
    """The program's figures in each state, and its window. With `view` (width, height) the window
    is first sized so that the page's view has that size (the floor page reports it in its title),
    and the damage is counted in windows of that size."""
    temp = tempfile.mkdtemp(prefix="varn-idle-")
    env = startup_bench.fresh_env(temp, extra_env)
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    display = xdisplay.Display(display_name)
    results = {}
    try:
        xdisplay.wait_for_window(display)
        if view:
            particle_floor.size_view(display, *view)
        time.sleep(options.settle)
        window = display.largest_window()
        display.focus(window[0])
        time.sleep(1)
        damage = xdisplay.DamageWatch(display_name, window[0])
        damage.area = view[0] * view[1] if view else window[3] * window[4]
        try:
            results["shown and focused"] = watch(proc, options.seconds, damage)
        finally:
            damage.close()
        if not shown_only:
            display.cover_screen(*startup_bench.SCREEN)
            time.sleep(2)
            results["fully covered"] = watch(proc, options.seconds)
            display.uncover()
            display.unmap(display.largest_window()[0])
            time.sleep(2)
            results["off the screen (iconified)"] = watch(proc, options.seconds)
        if proc.poll() is not None:
            raise RuntimeError(f"{command[0]} ended early with status {proc.returncode}")
    finally:
        display.close()
        startup_bench.stop_session(proc)
        time.sleep(0.3)
        shutil.rmtree(temp, ignore_errors=True)
    # Processor shares move with what else the machine runs: the load is printed beside them.
    print(f"\n{label} (load average {os.getloadavg()[0]:.2f})", flush=True)
    for state, (share, slices, painted) in results.items():
        print(f"  {state:<28} {share:6.1f} % of one core over {options.seconds:.0f} s; "
              f"5 s slices: median {statistics.median(slices):.1f} %, min {min(slices):.1f} %, max {max(slices):.1f} %")
        if painted:
            repaints, windows = painted
            print(f"  {'':<28} {repaints:6.1f} repaints a second covering {windows:.2f} windows a second; "
                  f"{cost_per_repaint(share, repaints):.0f} ms of processor time a repaint")
    return results, window


def cost_per_repaint(share, repaints):
    """Milliseconds of processor time a repaint, from a share of one core (%) and repaints a second."""
    return share * 10 / repaints if repaints else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the launcher to measure")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=6.0, help="seconds after the window appears")
    parser.add_argument("--no-reference", action="store_true", help="neither the one-line page nor the floor")
    parser.add_argument("--no-floor", action="store_true", help="the one-line page only")
    options = parser.parse_args()
    if not shutil.which("Xvfb"):
        sys.exit("idle_cpu_bench: Xvfb is missing")
    gpu = startup_bench.gpu_render_node_available()
    print(f"\nidle processor time ({'a GPU render node is present' if gpu else 'no GPU render node: CPU painting'})")
    folder = tempfile.mkdtemp(prefix="varn-idle-screen-")
    server, display = startup_bench.start_xvfb(folder)
    os.environ["VARN_BENCH_DISPLAY"] = f":{display}"
    try:
        binary = os.path.realpath(options.binary)
        ours, window = measure(f"varnolet ({binary})", [binary], options, f":{display}")
        if not options.no_reference and os.path.exists(startup_bench.MINIBROWSER):
            # The floor first, so that it meets the machine's load as close to ours as it can.
            if not options.no_floor:
                measure_floor(ours["shown and focused"], window, gpu, options, f":{display}", folder)
            ref, _ = measure("reference: MiniBrowser with a one-line page",
                             [startup_bench.MINIBROWSER, "--bg-color=#0D0F12", startup_bench.REFERENCE_PAGE],
                             options, f":{display}")
            print("\n  " + "; ".join(f"{state}: varnolet {ours[state][0]:.1f} %, reference {ref[state][0]:.1f} %"
                                     for state in ours))
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)


def measure_floor(ours, window, gpu, options, display_name, folder):
    """What WebKit alone spends on the motion the launcher keeps: its winter particle layer in
    MiniBrowser at the launcher's size, painted the same way (on the CPU where there is no GPU)."""
    page = os.path.join(folder, "particle-floor.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(particle_floor.page())
    # The page's own size, not the window's: the launcher's window adds the frame the shell draws.
    view = particle_floor.launcher_view()
    if window[3] < view[0] or window[4] < view[1]:
        raise RuntimeError(f"the launcher's window is {window[3]}x{window[4]}, smaller than its page's {view[0]}x{view[1]}")
    label = ("floor: the particle layer alone in MiniBrowser"
             + ("" if gpu else ", WEBKIT_DISABLE_COMPOSITING_MODE=1")
             + f", {particle_floor.AMBIENT_FRAMES_PER_SECOND} steps a second, a {view[0]}x{view[1]} view")
    floor, _ = measure(label, [startup_bench.MINIBROWSER, "--bg-color=#0D0F12", f"file://{page}"], options,
                       display_name, None if gpu else {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
                       view=view, shown_only=True)
    share, _, (repaints, windows) = ours
    floor_share, _, (floor_repaints, floor_windows) = floor["shown and focused"]
    ours_cost, floor_cost = cost_per_repaint(share, repaints), cost_per_repaint(floor_share, floor_repaints)
    print(f"\n  shown and focused, varnolet beside its floor: {share:.1f} % / {floor_share:.1f} % of one core, "
          f"{repaints:.1f} / {floor_repaints:.1f} repaints a second, {windows:.2f} / {floor_windows:.2f} windows a second, "
          f"{ours_cost:.0f} / {floor_cost:.0f} ms a repaint")
    print(f"  ratio varnolet / floor: share of a core {share / floor_share if floor_share else float('inf'):.2f}x, "
          f"processor time a repaint {ours_cost / floor_cost if floor_cost else float('inf'):.2f}x")


if __name__ == "__main__":
    main()
