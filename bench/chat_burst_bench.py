#!/usr/bin/env python3
"""A chat burst in the real window. The launcher, built with automation against a demo state of
the bench's own, runs under a private Xvfb driven by WebKitWebDriver, signed in to the demo
server, with the chat page open on the partner's conversation. The demo server (its loopback
control port) then has the partner post 1,000 messages over 15 s on the realtime stream; the
page marks each read, one `chat_read` each. Then 500 more while the servers page shows.

Per run it prints: when the burst's last message was in the page's DOM after the server posted
it (a MutationObserver in the page notes each message's first appearance, on the same wall
clock as the server's post times), how many read marks reached the server within 60 s of the
burst's first post and when the last of them came after the last post, and the resident memory
of the launcher process and, apart, of its web process before the first burst and after the
second. With --type, once the first burst has arrived, keys are typed into the chat's message
line through XTest as typing_bench.py types them (bursts after pauses, the same seed) and each
key's time to the screen is printed: the 95th percentile over every key and over the first key
of each burst. With --compare, launchers built from other source trees (an export of an older
commit) are measured too, the programs taking turns run by run; --compare-binary LABEL=PATH
measures a launcher built already against the bench's demo state (<build>/demo/burst-state),
for instance this tree's launcher with an older page embedded (VARNOLET_PAGE_DIR).

    python3 bench/chat_burst_bench.py --build build/<dir> [--runs 2] [--count 3000 --seconds 45 --type]
        [--compare /tmp/before ...]

The build folder is a configured build with the test suites (it holds the demo server); the
launchers are built the way demo/play_test.sh builds its play launcher, into
<build>/demo/burst-launcher and <tree>/build/burst-launcher.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "demo"))
import startup_bench  # noqa: E402  (its Xvfb, screen file and process table)
import typing_bench  # noqa: E402  (its typing plan and field reading)
import xdisplay  # noqa: E402
from real_window import (Driver, check, click, click_button, exists, free_port, launcher_pids,  # noqa: E402
                         open_page, private_profile_env, sign_in, text_of, wait_for)

USER = "demo"
PASSWORD = "varnolet-demo"
PARTNER = "Alisa"
READ_WINDOW = 60.0    # seconds after the first post in which read marks are counted
SETTLE = 3.0          # seconds between the page's last load and the first memory reading
AFTER_SECOND = 5.0    # seconds after the second burst's last post before the last reading

# Each burst message's first appearance in the DOM, on the wall clock (ms since the epoch).
WATCH_MESSAGES = """
if (!globalThis.__burstSeen) {
  const seen = globalThis.__burstSeen = {};
  // A message's body is its own paragraph; the whole node's text would run into the time below it.
  const note = (p, at) => {
    const m = /^Burst (\\d+)\\/(\\d+)$/.exec(p.textContent.trim());
    if (m && !(m[1] + '/' + m[2] in seen)) seen[m[1] + '/' + m[2]] = at;
  };
  const look = (node) => {
    if (node.nodeType !== 1) node = node.parentElement;
    if (!node || !node.textContent.includes('Burst ')) return;
    const at = performance.timeOrigin + performance.now();
    if (node.tagName === 'P') note(node, at);
    for (const p of node.querySelectorAll('p')) note(p, at);
  };
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'characterData') look(record.target);
      for (const node of record.addedNodes) look(node);
    }
  }).observe(document.body, {childList: true, subtree: true, characterData: true});
}
return true;
"""


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no VmRSS for {pid}")


def web_process(pid):
    """The launcher's web process: the page runs there, and its memory is what a long chat grows."""
    for child in startup_bench.descendants(pid):
        try:
            with open(f"/proc/{child}/comm") as comm:
                # The kernel keeps 15 characters of the name: "WebKitWebProces".
                if comm.read().strip().startswith("WebKitWebProc"):
                    return child
        except OSError:
            continue
    raise RuntimeError(f"no web process under {pid}")


# The message line's box on the page and the page's size, to place it on the screen.
FIELD_BOX = """
const r = document.querySelector('input[aria-label="Сообщение"]').getBoundingClientRect();
return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];
"""


def type_in_chat(d, options, screen_path):
    """Keys typed into the chat's message line as typing_bench.py types them: (every key's
    times, the first key of each burst's), in milliseconds."""
    display = xdisplay.Display(options.display)
    screen = startup_bench.Screen(screen_path)
    try:
        handle, x, y, w, h = display.largest_window()
        display.focus(handle)
        # The click brings the field into view first (a page taller than the window scrolls).
        click(d, 'input[aria-label="Сообщение"]')
        time.sleep(1.0)
        left, top, right, bottom, width, height = d.run(FIELD_BOX)
        # The page fills the window; a client-side shadow margin may surround it.
        ox, oy = x + (w - width) // 2, y + (h - height) // 2
        box = (ox + int(left), oy + int(top), ox + int(right), oy + int(bottom))
        letters = "abcdefghijklmnopqrstuvwxyz"
        every, first = [], []
        last = time.monotonic()
        for i, (wait, opens_burst) in enumerate(typing_bench.typing_plan(options.keys, options.seed)):
            time.sleep(max(0.0, last + wait - time.monotonic()))
            before = typing_bench.field_state(screen, box)
            sent = time.monotonic()
            display.key(letters[i % len(letters)])
            while typing_bench.field_state(screen, box) == before and time.monotonic() - sent < typing_bench.TIMEOUT:
                pass
            latency = (time.monotonic() - sent) * 1000
            every.append(latency)
            if opens_burst:
                first.append(latency)
            last = sent
        return every, first
    finally:
        display.close()


def control(port, method, target):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", method=method, data=b"" if method == "POST" else None)
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


def build_launcher(source, out, state):
    """As demo/play_test.sh builds its play launcher: automation on, the state's policy and CA.
    A worktree has no ui/node_modules of its own: it is given this tree's when the lock files
    are the same."""
    modules = os.path.join(source, "ui", "node_modules")
    ours = os.path.join(ROOT, "ui", "node_modules")
    if not os.path.exists(modules) and os.path.isdir(ours):
        with open(os.path.join(source, "ui", "package-lock.json"), "rb") as theirs, \
                open(os.path.join(ROOT, "ui", "package-lock.json"), "rb") as mine:
            if theirs.read() == mine.read():
                os.symlink(ours, modules)
    cache = []
    if shutil.which("ccache"):
        cache = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(["cmake", "-S", source, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DVARNOLET_TESTS=OFF", "-DVARNOLET_AUTOMATION=ON",
                    f"-DVARNOLET_POLICY_FILE={state}/policy.json", f"-DVARNOLET_EXTRA_CA_FILE={state}/tls/ca.pem",
                    *cache], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "-j4", "--target", "varnolet"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "varnolet")


def one_run(launcher, options, display, screen_path):
    temp = tempfile.mkdtemp(prefix="vcb-")
    env = private_profile_env(temp)
    env["DISPLAY"] = display
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    procs = []
    d = None
    try:
        server = subprocess.Popen([options.server, "--state", options.state, "--control-port", str(options.control_port)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(server)
        while server.stdout.readline().strip() != b"ready":
            check(server.poll() is None, "the demo server ended before it was ready")
        port = free_port()
        procs.append(subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        d = Driver(port)
        wait_for("the driver", lambda: d.request("GET", "/status", timeout=5) is not None, 20)
        d.start(launcher)
        wait_for("the page", lambda: d.run("return document.readyState") == "complete" and
                 exists(d, "button.primary.play"), 60)
        sign_in(d, "button.primary.play", USER, PASSWORD)
        open_page(d, "Чат")
        wait_for("the partner's conversation", lambda: PARTNER in text_of(d, ".conversation-list"), 30)
        click_button(d, PARTNER, ".conversation-list")
        wait_for("the history", lambda: "Как будешь в игре" in text_of(d, ".message-history"), 30)
        d.run(WATCH_MESSAGES)
        pids = launcher_pids(launcher, env["XDG_RUNTIME_DIR"])
        check(len(pids) == 1, f"one launcher process expected, found {pids}")
        time.sleep(SETTLE)
        web = web_process(pids[0])
        memory_before = rss_mib(pids[0])
        web_before = rss_mib(web)

        count, seconds = options.count, options.seconds
        control(options.control_port, "POST", f"/chat-burst?count={count}&seconds={seconds}")
        began = time.time()
        # Until every read mark arrived, or the window for them closed.
        while True:
            report = control(options.control_port, "GET", "/chat-burst")
            if len(report["posted"]) >= count and len(report["reads"]) >= count:
                break
            if time.time() - began > READ_WINDOW + 2:
                break
            time.sleep(0.5)
        # A read mark goes out when the page takes the message in, before React has committed it to
        # the DOM: the last messages may still be on their way there.
        shown_by = time.time() + 10
        while True:
            seen = d.run("return globalThis.__burstSeen")
            if sum(key.endswith(f"/{count}") for key in seen) >= count or time.time() > shown_by:
                break
            time.sleep(0.2)
        posted = report["posted"][:count]
        first_post, last_post = posted[0][1] / 1e9, posted[-1][1] / 1e9
        ids = {message_id for message_id, _ in posted}
        reads = sorted(at / 1e9 for message_id, at in report["reads"] if message_id in ids)
        in_window = [at for at in reads if at - first_post <= READ_WINDOW]
        shown = [seen.get(f"{i}/{count}") for i in range(1, count + 1)]
        lags = [s / 1000 - at / 1e9 for s, (_, at) in zip(shown, posted) if s is not None]
        last_shown = shown[-1] / 1000 - last_post if shown[-1] is not None else None
        keys = type_in_chat(d, options, screen_path) if options.type else None

        # The second burst, while another page shows: counted unread, not marked.
        open_page(d, "Серверы")
        more = options.more
        control(options.control_port, "POST", f"/chat-burst?count={more}&seconds={max(1, seconds * more // count)}")
        wait_for("the second burst", lambda: len(control(options.control_port, "GET", "/chat-burst")["posted"]) >=
                 count + more, seconds + 30, 0.5)
        time.sleep(AFTER_SECOND)
        memory_after = rss_mib(pids[0])
        web_after = rss_mib(web)
        second_reads = len(control(options.control_port, "GET", "/chat-burst")["reads"]) - len(report["reads"])
        return {
            "last_shown": last_shown,
            "shown": sum(s is not None for s in shown),
            "lag_p95": sorted(lags)[int(0.95 * (len(lags) - 1))] if lags else None,
            "reads": len(in_window),
            "last_read": (in_window[-1] - last_post) if in_window else None,
            "posting": last_post - first_post,
            "memory": (memory_before, memory_after),
            "web": (web_before, web_after),
            "keys": keys,
            "second_reads": second_reads,
        }
    finally:
        if d is not None:
            d.end(timeout=30)
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(temp, ignore_errors=True)


def describe(run, count):
    def seconds(value):
        return "never" if value is None else f"{value:.2f} s"
    before, after = run["memory"]
    web_before, web_after = run["web"]
    typed = ""
    if run["keys"]:
        every, first = run["keys"]
        typed = (f"; keys typed in the chat after the burst: every key {typing_bench.summary(every)}, "
                 f"first key of a burst {typing_bench.summary(first)}")
    return (f"last message shown {seconds(run['last_shown'])} after its post ({run['shown']} of {count} shown, "
            f"95th percentile {seconds(run['lag_p95'])}); read marks {run['reads']} of {count} within "
            f"{READ_WINDOW:.0f} s, the last {seconds(run['last_read'])} after the last message; launcher RSS "
            f"{before:.0f} -> {after:.0f} MB, web process {web_before:.0f} -> {web_after:.0f} MB; posting took "
            f"{run['posting']:.1f} s" + typed
            + (f"; {run['second_reads']} read marks during the second burst" if run["second_reads"] else ""))


def span(values, unit, digits):
    values = [v for v in values if v is not None]
    if not values:
        return "none"
    low, high = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return f"{low}{unit}" if low == high else f"{low}-{high}{unit}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="a configured build with the test suites (the demo server)")
    parser.add_argument("--compare", action="append", default=[], help="another source tree to build and measure")
    parser.add_argument("--compare-binary", action="append", default=[], metavar="LABEL=PATH",
                        help="a launcher already built against this bench's demo state, measured too")
    parser.add_argument("--no-build", action="store_true", help="measure only the --compare-binary launchers")
    parser.add_argument("--runs", type=int, default=2, help="per launcher, taking turns")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=15)
    parser.add_argument("--more", type=int, default=500, help="posted while another page shows")
    parser.add_argument("--api-port", type=int, default=47830, help="the state's API port; files and control follow it")
    parser.add_argument("--type", action="store_true", help="type into the chat's message line after the first burst")
    parser.add_argument("--keys", type=int, default=80, help="with --type: at least this many, in whole bursts")
    parser.add_argument("--seed", type=int, default=23, help="with --type: typing_bench.py's bursts and pauses")
    options = parser.parse_args()
    for tool in ("Xvfb", "WebKitWebDriver"):
        if not shutil.which(tool):
            sys.exit(f"chat_burst_bench: {tool} is missing")
    build = os.path.realpath(options.build)
    subprocess.run(["cmake", "--build", build, "--target", "varn_demo_server"], check=True, stdout=subprocess.DEVNULL)
    options.server = os.path.join(build, "demo", "varn_demo_server")
    options.state = os.path.join(build, "demo", "burst-state")
    options.control_port = options.api_port + 2
    # Made once: the launchers compile its policy and CA in.
    subprocess.run([options.server, "--state", options.state, "--init-only", "--api-port", str(options.api_port),
                    "--files-port", str(options.api_port + 1)], check=True, stdout=subprocess.DEVNULL)
    launchers = [] if options.no_build else [
        (f"this tree ({ROOT})", build_launcher(ROOT, os.path.join(build, "demo", "burst-launcher"), options.state))]
    for given in options.compare_binary:
        label, _, path = given.partition("=")
        launchers.append((label, os.path.realpath(path)))
    for tree in options.compare:
        tree = os.path.realpath(tree)
        launchers.append((tree, build_launcher(tree, os.path.join(tree, "build", "burst-launcher"), options.state)))

    folder = tempfile.mkdtemp(prefix="vcb-screen-")
    xvfb, display = startup_bench.start_xvfb(folder)
    results = {label: [] for label, _ in launchers}
    try:
        for turn in range(options.runs):
            for label, launcher in launchers:
                load = open("/proc/loadavg").read().split()[0]
                options.display = f":{display}"
                run = one_run(launcher, options, options.display, os.path.join(folder, "Xvfb_screen0"))
                results[label].append(run)
                print(f"{label}, run {turn + 1} (load {load}): {describe(run, options.count)}", flush=True)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"\n{options.count} messages over {options.seconds} s into the open conversation, then {options.more} "
          f"on another page; ranges over {options.runs} runs each")
    for label, runs in results.items():
        print(f"{label}:")
        print(f"  last message shown after its post: {span([r['last_shown'] for r in runs], ' s', 2)}")
        print(f"  read marks within {READ_WINDOW:.0f} s: {span([r['reads'] for r in runs], '', 0)} of {options.count}, "
              f"the last {span([r['last_read'] for r in runs], ' s', 2)} after the last message")
        print(f"  launcher RSS: {span([r['memory'][0] for r in runs], '', 0)} -> "
              f"{span([r['memory'][1] for r in runs], ' MB', 0)}")
        print(f"  web process RSS: {span([r['web'][0] for r in runs], '', 0)} -> "
              f"{span([r['web'][1] for r in runs], ' MB', 0)} (growth {span([r['web'][1] - r['web'][0] for r in runs], ' MB', 0)}; "
              f"goal: at most +100 MB)")
        typed = [r["keys"] for r in runs if r["keys"]]
        if typed:
            every = [typing_bench.percentile_95(k[0]) for k in typed]
            first = [typing_bench.percentile_95(k[1]) for k in typed]
            print(f"  keys in the chat after {options.count} messages, 95th percentile: every key {span(every, ' ms', 0)}, "
                  f"first key of a burst {span(first, ' ms', 0)} (goal: at most 50 ms, both)")


if __name__ == "__main__":
    main()
