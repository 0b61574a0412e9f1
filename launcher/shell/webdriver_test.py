#!/usr/bin/env python3
"""The real window under WebKitWebDriver: the embedded page under its policy, the command
bridge, an event, the window operations, navigation refusal and the single-instance rule.

Run under an X server (ctest wraps it in xvfb-run). Needs only the Python standard library.
Usage: webdriver_test.py --binary PATH --artifacts DIR
"""

import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

START_URL = "varn://localhost/index.html"
STATUS_KEYS = ["platform", "configured", "api", "capabilities", "launch", "physicalMemoryMb",
               "downloadConcurrencyMax", "version"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, timeout=30.0, interval=0.2):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
            if last:
                return last
        except Failure:
            raise
        except Exception as error:  # the driver or page may not be ready yet
            last = error
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read()[:400]!r}") from None

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.request("POST", "/session", caps, timeout=90)
        self.session = value["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def url(self):
        return self.request("GET", self.s("/url"))

    def run(self, script, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=60):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)}, timeout)

    def end(self, timeout=10):
        """Ends the session, if one is open; a browser that went already ends it by itself."""
        try:
            if self.session:
                self.request("DELETE", f"/session/{self.session}", timeout=timeout)
        except Exception:  # noqa: BLE001  (the launcher may be gone already)
            pass
        self.session = None

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", self.s("/screenshot")))
        with open(path, "wb") as out:
            out.write(png)


# The shell answers every call as the message of the promise's rejection.
CALL = """
const [command, args, done] = arguments;
window.webkit.messageHandlers.varn.postMessage({command, args}).then(v => done('resolved: ' + v), e => done(e.message));
"""
WINDOW_OP = """
const [name, done] = arguments;
window.webkit.messageHandlers.varnWindow.postMessage(name).then(v => done('resolved: ' + v), e => done(e.message));
"""

# Asks `automation_echo` `count` times in a row for `part` repeated `repeat` times; gives how many
# answers held that text. The calls stay short: only the answers are large.
ECHO_MANY = """
const [count, part, repeat, done] = arguments;
const args = JSON.stringify({value: part, repeat});
const text = part.repeat(repeat);
(async () => {
  let right = 0;
  for (let i = 0; i < count; i++) {
    const answer = await window.webkit.messageHandlers.varn.postMessage({command: 'automation_echo', args})
      .then(v => 'resolved: ' + v, e => e.message);
    if (answer === JSON.stringify({ok: text})) right++;
  }
  return right;
})().then(done, e => done('failed: ' + e));
"""
# Asks for an answer `delayMs` late; it lands in globalThis.__lateEcho.
ECHO_LATER = """
const [delayMs, value] = arguments;
window.webkit.messageHandlers.varn.postMessage({command: 'automation_echo', args: JSON.stringify({value, delayMs})})
  .then(v => { globalThis.__lateEcho = 'resolved: ' + v; }, e => { globalThis.__lateEcho = e.message; });
return true;
"""


def private_profile_env(temp):
    """This environment with the data, runtime, cache and configuration folders of a fresh user
    made under `temp`, so a test's launcher shares no profile, lock or socket with another."""
    # Short names: the launcher's join socket lives in the runtime folder, and its path must fit
    # a Unix socket address (108 bytes).
    env = dict(os.environ)
    for name, short in (("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache"),
                        ("XDG_CONFIG_HOME", "config")):
        folder = os.path.join(temp, short)
        os.makedirs(folder, mode=0o700)
        env[name] = folder
    # Never the desktop's own keyring: a test that wants one starts a private bus and keyring.
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    return env


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class AttachedDriver:
    """WebKitWebDriver attached to the inspector port of a launcher the test started itself (so
    its exit status and output are the test's to read), and its session."""

    def __init__(self, executable, inspector_port, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([executable, f"--port={self.port}", f"--target=127.0.0.1:{inspector_port}"],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.d = Driver(self.port)
        wait_for("the driver", lambda: self.d.request("GET", "/status", timeout=5) is not None, timeout=30)

        def attach():
            value = self.d.request("POST", "/session", {"capabilities": {"alwaysMatch": {}}}, timeout=60)
            self.d.session = value["sessionId"]
            return True
        # The launcher's inspector may not listen yet (a fresh start, or the image just replaced).
        wait_for("a session on the launcher", attach, timeout=120, interval=1.0)
        wait_for("the page", lambda: self.d.url() == START_URL and
                 self.d.run("return document.readyState") == "complete" and
                 self.d.run("return document.getElementById('root')?.childNodes.length ?? 0") > 0, timeout=60)

    def call(self, command, arguments):
        return json.loads(self.d.run_async(CALL, command, json.dumps(arguments)))

    def click(self, xpath):
        found = self.d.request("POST", self.d.s("/element"), {"using": "xpath", "value": xpath})
        self.d.request("POST", self.d.s(f"/element/{found[ELEMENT]}/click"), {})

    def stop(self):
        self.d.end()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def launcher_pids(binary, runtime_dir):
    """Processes of our binary started with this test's runtime folder."""
    real = os.path.realpath(binary)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != real:
                continue
            with open(f"/proc/{entry}/environ", "rb") as env:
                if f"XDG_RUNTIME_DIR={runtime_dir}".encode() in env.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--driver", default="WebKitWebDriver")
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under xvfb-run")
    driver_exe = shutil.which(options.driver)
    check(driver_exe, f"{options.driver} is missing")

    temp = tempfile.mkdtemp(prefix="varn-window-")
    env = private_profile_env(temp)
    runtime_dir = env["XDG_RUNTIME_DIR"]

    # Start-up refusals that end before any window: exactly one line, status 0.
    blocker = os.path.join(temp, "not-a-folder")
    open(blocker, "w").close()
    refusals = [
        ("SINGLE_INSTANCE_UNAVAILABLE\n", dict(env, XDG_RUNTIME_DIR=blocker)),
        ("LAUNCHER_INITIALIZATION_FAILED\n", {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}),
    ]
    for expected, refusal_env in refusals:
        run = subprocess.run([options.binary], env=refusal_env, capture_output=True, timeout=60)
        if run.returncode != 0 or run.stderr != expected.encode():
            print(f"FAILED: expected {expected!r} and status 0, got {run.stderr!r} and {run.returncode}",
                  file=sys.stderr)
            shutil.rmtree(temp, ignore_errors=True)
            return 1
    print("ok - lock unavailable and display missing end with their one line and status 0")

    port = free_port()
    driver_log = open(os.path.join(options.artifacts, "webdriver.log"), "wb")
    driver_proc = subprocess.Popen([driver_exe, f"--port={port}"], env=env, stdout=driver_log,
                                   stderr=subprocess.STDOUT)
    d = Driver(port)
    steps = []
    try:
        wait_for("the driver", lambda: d.request("GET", "/status", timeout=5) is not None, timeout=20)
        d.start(options.binary)

        # The page: served from the local origin, its module script ran under the policy.
        wait_for("the page", lambda: d.url() == START_URL and
                 d.run("return document.readyState") == "complete" and
                 d.run("return document.getElementById('root')?.childNodes.length ?? 0") > 0)
        check(d.run("return document.title") == "Varnolet", "page title")
        steps.append("page loaded from varn://localhost")

        # Without a render node WebKit paints on the CPU, and the shell tells the page so.
        dri = "/dev/dri"
        gpu = os.path.isdir(dri) and any(name.startswith("renderD") and os.access(os.path.join(dri, name), os.R_OK | os.W_OK)
                                         for name in os.listdir(dri))
        marked = d.run("return document.documentElement.classList.contains('cpu-painting')")
        check(marked == (not gpu), f"the root's cpu-painting mark is {marked} with a GPU {gpu}")
        if not gpu:
            bar = wait_for("the launch bar", lambda: d.run(
                "const bar = document.querySelector('.launchbar'); return bar && getComputedStyle(bar).backdropFilter"), 10)
            check(bar == "none", f"the launch bar still asks for a backdrop filter: {bar}")
        steps.append(f"painting on the {'GPU' if gpu else 'CPU'}, and the page marked so")

        policy = d.run_async("""
            const done = arguments[0];
            const seen = [];
            document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
            const inline = document.createElement('script');
            inline.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(inline);
            fetch('https://example.com/').then(() => 'fetched', () => 'refused').then(fetched =>
              setTimeout(() => done({ran: !!window.__inlineRan, fetched, seen}), 300));
        """)
        check(policy["ran"] is False, f"an inline script ran despite the policy: {policy}")
        check(policy["fetched"] == "refused", f"the page reached the network: {policy}")
        check(any(v.startswith("script-src") for v in policy["seen"]), f"no script-src violation: {policy}")
        check("connect-src" in policy["seen"], f"no connect-src violation: {policy}")
        steps.append("inline script and fetch refused by the policy")

        # A command: the reply is JSON text whose member order survives.
        reply = d.run_async(CALL, "native_status", "{}")
        check(isinstance(reply, str), f"native_status reply is not text: {reply!r}")
        parsed = json.loads(reply, object_pairs_hook=lambda pairs: pairs)
        check(parsed[0][0] == "ok", f"native_status refused: {reply}")
        status = parsed[0][1]
        check([k for k, _ in status] == STATUS_KEYS, f"member order changed: {reply}")
        check(dict(status)["platform"] == "linux", f"platform: {reply}")
        steps.append("native_status round trip, member order intact: " + reply[:300])

        unknown = json.loads(d.run_async(CALL, "Native_status", "{}"))
        check(isinstance(unknown.get("error"), str), f"unknown command not refused with the shell's text: {unknown}")
        steps.append("unknown command refused")

        # An event from a worker thread reaches the page's entry point, payload as exact text.
        d.run("""
            globalThis.__testEvents = [];
            const previous = globalThis.__varnEvent;
            globalThis.__varnEvent = (name, payload) => { __testEvents.push([name, payload]); previous?.(name, payload); };
        """)
        payload = '{"key":"idle","bytes":18446744073709551615,"text":"\\u0027); alert(1); //"}'
        emitted = json.loads(d.run_async(CALL, "automation_emit",
                                         json.dumps({"event": "launcher://state", "payload": json.loads(payload)})))
        check(emitted == {"ok": None}, f"automation_emit: {emitted}")
        events = wait_for("the state event", lambda: d.run("return __testEvents.length ? __testEvents : null"), 10)
        check(events[0][0] == "launcher://state", f"event name: {events}")
        check("18446744073709551615" in events[0][1], f"payload not delivered as text: {events}")
        check(json.loads(events[0][1])["text"] == "'); alert(1); //", f"payload altered: {events}")
        steps.append("state event delivered with its payload as a value")

        # Answers of one large text, one after another, then one that comes after the page was
        # quiet for longer than WebKit keeps its JS context for replies: each reaches the page and
        # the launcher lives on. An answer sent as a JS value of another context than WebKit's of
        # the moment took the process down within about fifty such answers.
        # The 200 answers take seconds here and more under a sanitizer, beyond WebDriver's 30 s for
        # a script; a lost answer still ends the step, at these limits.
        d.request("POST", d.s("/timeouts"), {"script": 180_000})
        echoed = d.run_async(ECHO_MANY, 200, "abcdefghijklmnopqrstuvwxyz", 3847, timeout=200)
        d.request("POST", d.s("/timeouts"), {"script": 30_000})
        check(echoed == 200, f"the answers of one large text: {echoed}")
        d.run(ECHO_LATER, 25_000, "late")
        time.sleep(30)
        late = wait_for("the late answer", lambda: d.run("return globalThis.__lateEcho ?? null"), 20)
        check(late == '{"ok":"late"}', f"the late answer: {late!r}")
        check(d.run("return 6 * 7") == 42, "the window stopped answering after the answers")
        steps.append("200 answers of one 100 KB text, and one 25 s late, reached the page")

        # Window operations: the permitted ones answer ok, anything else is refused.
        for name in ("listen", "unlisten", "toggle_maximize", "toggle_maximize", "minimize"):
            answer = json.loads(d.run_async(WINDOW_OP, name))
            check(answer == {"ok": None}, f"{name}: {answer}")
        for name in ("set_title", "Close", "maximize", ""):
            answer = json.loads(d.run_async(WINDOW_OP, name))
            check(answer == {"error": "not allowed"}, f"{name!r} not refused: {answer}")
        steps.append("permitted window operations run, others refused")

        d.screenshot(os.path.join(options.artifacts, "main_window.png"))

        # The window opens at 1280 x 820 and cannot be made smaller than 1000 x 700.
        size = d.run("return [window.innerWidth, window.innerHeight]")
        check(size == [1280, 820], f"the page area is {size}, not 1280 x 820")
        # A resize above the minimum applies, so the refusal below is the minimum's doing.
        d.request("POST", d.s("/window/rect"), {"width": 1100, "height": 760})
        wait_for("the resize", lambda: d.run("return [window.innerWidth, window.innerHeight]") == [1100, 760], 5)
        d.request("POST", d.s("/window/rect"), {"width": 640, "height": 480})
        time.sleep(0.5)
        size = d.run("return [window.innerWidth, window.innerHeight]")
        check(size[0] >= 1000 and size[1] >= 700, f"the window shrank below its minimum: {size}")
        steps.append("window size 1280 x 820, minimum 1000 x 700 kept")

        # Navigation away from the local origin and new windows are refused.
        d.run("location.href = 'https://example.com/';")
        time.sleep(1.0)
        check(d.url() == START_URL, f"the view left the local origin: {d.url()}")
        check(d.run("return window.open('https://example.com/') === null"), "a new window opened")
        steps.append("navigation away and new windows refused")

        # A second start: exactly one line on standard error, status 0, no second window.
        pids = wait_for("the launcher process", lambda: launcher_pids(options.binary, runtime_dir), 10)
        check(len(pids) == 1, f"expected one launcher, found {pids}")
        second = subprocess.run([options.binary], env=env, capture_output=True, timeout=60)
        check(second.returncode == 0, f"second start ended with {second.returncode}")
        check(second.stderr == b"LAUNCHER_ALREADY_RUNNING\n", f"second start wrote {second.stderr!r}")
        check(launcher_pids(options.binary, runtime_dir) == pids, "the first launcher did not keep running")
        check(d.run("return 6 * 7") == 42, "the first window stopped answering")
        steps.append("second start refused with LAUNCHER_ALREADY_RUNNING, first keeps running")

        # Closing the only window ends the launcher.
        d.run("localStorage.setItem('varn-window-test', 'kept');")
        # The page's own frame is drawn: its title bar with the three window buttons, enabled
        # because the page found the native host. Its close button is what ends the launcher.
        buttons = wait_for("the page's window buttons", lambda: d.run("""
            const labels = [...document.querySelectorAll('.titlebar .window-controls button')]
                .filter(b => !b.disabled).map(b => b.getAttribute('aria-label'));
            return labels.length === 3 ? labels : null;"""), 15)
        check(buttons == ["Свернуть", "Развернуть", "Закрыть"], f"window buttons: {buttons}")
        steps.append("the page's frame rendered with its window buttons")
        # The window goes away with the view that would carry the answer, so none is awaited.
        d.run("setTimeout(() => document.querySelector('.titlebar button[aria-label=\"Закрыть\"]').click(), 200);"
              " return true;")
        wait_for("the launcher to end", lambda: not launcher_pids(options.binary, runtime_dir), 15)
        storage = os.path.join(env["XDG_DATA_HOME"], "net.varnolet.launcher")
        check(os.path.isdir(storage), "the web view's storage is not under the application identifier")
        steps.append("close ended the launcher")

        # The lock went with it, and the page's storage outlived it.
        d.end()
        d.start(options.binary)
        kept = wait_for("the page again", lambda: d.url() == START_URL and
                        d.run("return document.readyState") == "complete" and
                        d.run("return localStorage.getItem('varn-window-test')"))
        check(kept == "kept", f"local storage was not kept: {kept!r}")
        steps.append("a new start after close comes up with the page's storage kept")
    except (Failure, RuntimeError, OSError, KeyError, TypeError) as failure:
        print("FAILED:", failure, file=sys.stderr)
        try:
            d.screenshot(os.path.join(options.artifacts, "failure.png"))
        except Exception:
            pass
        return 1
    finally:
        for step in steps:
            print("ok -", step)
        d.end()
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        for pid in launcher_pids(options.binary, runtime_dir):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(temp, ignore_errors=True)
    print("all window checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
