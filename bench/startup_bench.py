#!/usr/bin/env python3
"""Start-up of the real window: time from the launcher's process start to the page's first
contentful paint, and the peak memory of the launcher and its WebKit processes.

Needs a launcher built with VARNOLET_AUTOMATION=ON (WebKitWebDriver starts it) and an X
server; without DISPLAY it re-runs itself under xvfb-run. Beside it, the same figures for
WebKit's own MiniBrowser showing a one-line page, so a ratio is read, not an absolute time.

    python3 bench/startup_bench.py --binary build/<dir>/varnolet [--runs 5]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
REFERENCE_PAGE = "data:text/html,<!doctype html><title>x</title><p>reference</p>"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None, timeout=90):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        return json.loads(reply.read() or b"{}").get("value")


def process_start_boottime(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / TICKS  # field 22: start time in clock ticks since boot


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def memory(pid):
    """(name, peak resident KiB, proportional set size KiB now)"""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return name, hwm, pss


FIRST_PAINT = """
const done = arguments[0];
const look = () => {
  const paint = performance.getEntriesByType('paint');
  const fcp = paint.find(p => p.name === 'first-contentful-paint') || paint[0];
  if (fcp && document.readyState === 'complete')
    done({origin: performance.timeOrigin, paint: fcp.startTime, name: fcp.name,
          load: performance.getEntriesByType('navigation')[0]?.loadEventEnd ?? null});
  else setTimeout(look, 20);
};
look();
"""


def one_run(driver, binary, args, navigate, env):
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    proc = subprocess.Popen([driver, f"--port={port}"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session = None
    try:
        for _ in range(100):
            try:
                call(base, "GET", "/status", timeout=2)
                break
            except (urllib.error.URLError, ConnectionError):
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        session = call(base, "POST", "/session", caps)["sessionId"]
        if navigate:
            call(base, "POST", f"/session/{session}/url", {"url": navigate})
        timing = call(base, "POST", f"/session/{session}/execute/async", {"script": FIRST_PAINT, "args": []})
        time.sleep(1.0)  # let the page settle before memory is read
        real = os.path.realpath(binary)
        app = [p for p in children(proc.pid) if os.path.realpath(f"/proc/{p}/exe") == real]
        if not app:
            raise RuntimeError("the program's process was not found under the driver")
        pid = app[0]
        processes = [memory(pid)] + [memory(c) for c in children(pid)]
        # Boot-time clock of the paint, from the page's epoch clock.
        offset = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
        painted = (timing["origin"] + timing["paint"]) / 1000.0 - offset
        started = process_start_boottime(pid)
        return {"paint_ms": (painted - started) * 1000.0, "paint_entry": timing["name"], "processes": processes}
    finally:
        if session:
            try:
                call(base, "DELETE", f"/session/{session}", timeout=20)
            except Exception:
                pass
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


def measure(label, driver, binary, args, navigate, runs):
    temp = tempfile.mkdtemp(prefix="varn-bench-")
    env = dict(os.environ)
    for name in ("XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        folder = os.path.join(temp, name.lower())
        os.makedirs(folder, mode=0o700)
        env[name] = folder
    results = []
    try:
        for _ in range(runs):
            results.append(one_run(driver, binary, args, navigate, env))
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    paints = [r["paint_ms"] for r in results]
    print(f"\n{label}")
    print(f"  start to first paint ({results[0]['paint_entry']}), {runs} runs: first {paints[0]:.0f} ms, "
          f"median {statistics.median(paints):.0f} ms, min {min(paints):.0f} ms, max {max(paints):.0f} ms "
          f"(process start has {1000 / TICKS:.0f} ms resolution)")
    last = results[-1]["processes"]
    print(f"  {'process':<24}{'peak RSS':>12}{'PSS now':>12}")
    for name, hwm, pss in last:
        print(f"  {name:<24}{hwm / 1024:>9.1f} MB{pss / 1024:>9.1f} MB")
    print(f"  {'all':<24}{sum(p[1] for p in last) / 1024:>9.1f} MB{sum(p[2] for p in last) / 1024:>9.1f} MB")
    return statistics.median(paints), sum(p[2] for p in last)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="a launcher built with VARNOLET_AUTOMATION=ON")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-reference", action="store_true")
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        xvfb = shutil.which("xvfb-run")
        if not xvfb:
            sys.exit("startup_bench: no DISPLAY and no xvfb-run")
        # -noreset: the server would otherwise reset as each measured launcher leaves, and the next
        # start could find no display.
        os.execv(xvfb, [xvfb, "-a", "-s", "-screen 0 1600x1000x24 -noreset", sys.executable, *sys.argv])
    driver = shutil.which("WebKitWebDriver")
    if not driver:
        sys.exit("startup_bench: WebKitWebDriver is missing")
    binary = os.path.realpath(options.binary)
    ours = measure(f"varnolet ({binary})", driver, binary, [], None, options.runs)
    if not options.no_reference and os.path.exists(MINIBROWSER):
        ref = measure("reference: MiniBrowser with a one-line page", driver, MINIBROWSER, ["--automation"],
                      REFERENCE_PAGE, options.runs)
        print(f"\nratio varnolet / reference: first paint {ours[0] / ref[0]:.2f}, PSS {ours[1] / max(ref[1], 1):.2f}")


if __name__ == "__main__":
    main()
