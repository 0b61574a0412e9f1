#!/usr/bin/env python3
"""Answers that come late, in the real window against the demo server. The test starts the
launcher itself (its exit status and output are the test's to read) with WebKitWebDriver attached
to it, signs in as the demo player, and runs side by side in that one session:

- four page reads of the news answered 15, 40, 65 and 90 seconds after they were asked (the demo
  server answers them that late, as a slow project API);
- `prepare_build` of the playable server while the demo origin sends the world file at 128 KiB/s
  (a first install of over two minutes), with the origin sending nothing for 12 seconds on the
  way: while it sends nothing the launch bar's speed falls to 0 and no time left is shown, and a
  "downloading" state keeps arriving at least once a second.

Every answer must reach the page with the launcher alive, and closing the window afterwards must
end it with status 0.

Needs a launcher built with automation and the policy and CA of the state folder, and the demo
server built from the same tree (demo/play_test.sh builds both). Run under an X server.
Usage: late_answers_test.py --launcher PATH --server PATH --state DIR --artifacts DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (Failure, check, demo_options, end_processes, ends_with_this_test, install_recorder,  # noqa: E402
                         keep_launcher_logs, private_profile_env, server_logged, sign_in, start_demo_server,
                         state_changes, wait_for)
from webdriver_test import AttachedDriver, free_port  # noqa: E402

USER = "demo"
PASSWORD = "varnolet-demo"
PLAYABLE_SERVER = "3b1f7c2a-9d4e-4f61-8a2b-5c6d7e8f9a01"
LATE_SECONDS = (15, 40, 65, 90)
WORLD_KIB_PER_SECOND = 128
HOLD_SECONDS = 12

# The calls, sent at once; each answer (the message of the rejection the shell answers with) lands
# in __late with the page's time of its arrival.
ASK = """
const [reads, serverId] = arguments;
globalThis.__late = {};
globalThis.__asked = performance.now();
const ask = (key, command, args) => window.webkit.messageHandlers.varn.postMessage({command, args: JSON.stringify(args)})
  .then(v => { __late[key] = ['resolved: ' + v, performance.now()]; }, e => { __late[key] = [e.message, performance.now()]; });
for (let i = 0; i < reads; i++) ask('news ' + i, 'api_get', {resource: 'news'});
ask('prepare_build', 'prepare_build', {request: {serverId}});
return true;
"""

# The launch bar's byte line ("7.2 МБ / 16.0 МБ • 1.2 МБ/с • ~8 сек."), or null.
BYTE_LINE = """
const line = [...document.querySelectorAll('.launchbar-status small')].map(e => e.innerText).find(t => t.includes(' / '));
return line ?? null;
"""

# The "downloading" states from index `from` on: [time, completed, total, speed, time left].
DOWNLOADING = """
const from = arguments[0];
return (globalThis.__demoStates || []).slice(from).map((s, i) => [__demoStateTimes[from + i], s.state,
  s.completedBytes, s.totalBytes, s.bytesPerSecond, s.etaSeconds]).filter(s => s[1] === 'downloading');
"""


def control(port, path):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=b"", method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        check(reply.status in (200, 202, 204), f"{path}: {reply.status}")


def main():
    options, driver_exe = demo_options()
    temp = tempfile.mkdtemp(prefix="vla-")
    env = private_profile_env(temp)
    inspector_port = free_port()
    env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector_port}"
    control_port = free_port()
    server, server_log_path = start_demo_server(options, "--control-port", str(control_port),
                                                "--world-kib-per-second", str(WORLD_KIB_PER_SECOND))
    output_path = os.path.join(options.artifacts, "launcher-output.log")
    launcher = None
    attached = None
    steps = []
    try:
        wait_for("the demo server", lambda: server_logged(server, server_log_path, "ready\n"), 60)
        with open(output_path, "wb") as output:
            launcher = subprocess.Popen([options.launcher], env=env, stdout=output, stderr=subprocess.STDOUT,
                                        preexec_fn=ends_with_this_test)
        attached = AttachedDriver(driver_exe, inspector_port, env, os.path.join(options.artifacts, "webdriver.log"))
        d = attached.d
        install_recorder(d)
        sign_in(d, ".launchbar button.primary.play", USER, PASSWORD)
        steps.append("signed in as the demo player")

        first_state = len(d.run("return globalThis.__demoStates") or [])
        control(control_port, "/news-late?seconds=" + ",".join(str(s) for s in LATE_SECONDS))
        d.run(ASK, len(LATE_SECONDS), PLAYABLE_SERVER)
        asked = time.monotonic()

        def alive():
            if launcher.poll() is not None:
                raise Failure(f"the launcher ended with {launcher.returncode} "
                              f"{time.monotonic() - asked:.0f} s after the calls were asked")
            return True

        def downloaded_share():
            alive()
            rows = d.run(DOWNLOADING, first_state)
            return rows[-1][2] / rows[-1][3] if rows and rows[-1][3] else 0.0

        # Under way at the paced speed first, with a speed and a time left on the bar.
        wait_for("a third of the build", lambda: downloaded_share() > 0.33, 120, 0.5)
        line = d.run(BYTE_LINE)
        check(line and "/с" in line and "сек." in line, f"the bar shows no speed or time left while bytes arrive: {line!r}")
        steps.append(f"downloading at the paced speed: {line}")

        # The origin sends nothing for a while: the speed falls to 0 and no time left is shown.
        control(control_port, f"/files-hold?seconds={HOLD_SECONDS}")
        held = time.monotonic()
        held_from = len(d.run("return globalThis.__demoStates") or [])
        stalled_line = None
        while time.monotonic() - held < HOLD_SECONDS - 1:
            alive()
            line = d.run(BYTE_LINE)
            if time.monotonic() - held > 5 and line is not None and stalled_line is None and \
                    "/с" not in line and "сек." not in line:
                stalled_line = line
            time.sleep(0.5)
        check(stalled_line is not None, f"the bar kept a speed or a time left while nothing arrived: {d.run(BYTE_LINE)!r}")
        rows = [r for r in d.run(DOWNLOADING, held_from) if r[0] is not None]
        check(len(rows) >= HOLD_SECONDS - 2, f"{len(rows)} downloading states in a stall of {HOLD_SECONDS} s")
        gaps = [later[0] - earlier[0] for earlier, later in zip(rows, rows[1:])]
        check(max(gaps) <= 1000, f"no downloading state for {max(gaps):.0f} ms while the download stalled")
        check(any(r[4] == 0 for r in rows), f"the speed never fell to 0 in the stall: {[r[4] for r in rows]}")
        check(all(r[5] is None for r in rows if r[4] == 0), "a time left was sent at speed 0")
        steps.append(f"the stall: {len(rows)} states, at most {max(gaps):.0f} ms apart; the bar read {stalled_line!r}")

        # Every answer arrives, however late, with the launcher alive.
        def answers():
            alive()
            late = d.run("return globalThis.__late")
            return late if len(late) == len(LATE_SECONDS) + 1 else None
        late = wait_for("every answer", answers, 240, 1.0)
        started = d.run("return globalThis.__asked")
        # The reads reach the server in any order, and each takes the next delay: the n-th answer
        # to arrive must have waited at least the n-th delay.
        reads = sorted((late[f"news {i}"] for i in range(len(LATE_SECONDS))), key=lambda answer: answer[1])
        for seconds, (reply, at) in zip(sorted(LATE_SECONDS), reads):
            check(json.loads(reply).get("ok", {}).get("items"), f"the news read answered after {seconds} s: {reply[:200]!r}")
            check(at - started >= seconds * 1000, f"an answer due after {seconds} s came at {(at - started) / 1000:.1f} s")
        reply, at = late["prepare_build"]
        check(json.loads(reply) == {"ok": None}, f"prepare_build: {reply!r}")
        check(at - started >= 120000, f"the install took only {(at - started) / 1000:.0f} s")
        check(state_changes(d)[-1:] == ["idle"], f"states after the install: {state_changes(d)}")
        steps.append("answers delivered after " + ", ".join(f"{s} s" for s in LATE_SECONDS) +
                     f" and prepare_build after {(at - started) / 1000:.0f} s, the launcher alive")

        # Closing the window ends the launcher cleanly after all that waiting.
        d.run("setTimeout(() => document.querySelector('.titlebar button[aria-label=\"Закрыть\"]').click(), 200);"
              " return true;")
        launcher.wait(timeout=30)
        check(launcher.returncode == 0, f"the launcher ended with {launcher.returncode} after its window closed")
        with open(output_path, "rb") as output:
            text = output.read().decode("utf-8", "replace")
        check("pas panic" not in text and "Segmentation" not in text, f"the launcher's output: {text[-2000:]}")
        steps.append("closing the window ended the launcher with status 0")
    except (Failure, RuntimeError, OSError, KeyError, TypeError, ValueError, subprocess.TimeoutExpired) as failure:
        print("FAILED:", failure, file=sys.stderr)
        try:
            if attached and launcher and launcher.poll() is None:
                attached.d.screenshot(os.path.join(options.artifacts, "failure.png"))
                print("states seen:", state_changes(attached.d), file=sys.stderr)
        except Exception:  # noqa: BLE001  (the failure above is the one to report)
            pass
        return 1
    finally:
        for step in steps:
            print("ok -", step)
        if attached:
            attached.stop()
        end_processes((launcher if launcher and launcher.poll() is None else None, server))
        keep_launcher_logs(env, options.artifacts)
        shutil.rmtree(temp, ignore_errors=True)
    print("late answers reach the page, a stalled download says so, and the launcher ends with status 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
