#!/usr/bin/env python3
"""The self-update in the real window: a launcher build started from a temporary install folder
shows the update banner for the newer release on the fake API, a press on its button with a
damaged package shows the refusal and keeps the old build, a second press installs the signed
second build, the same process comes back as it (same arguments), and the new build answers
native_status with its version and finds nothing newer.

The launcher is started by this test (not by the driver) with its inspector on a port of ours,
and WebKitWebDriver attaches to it with --target, so the process and its window survive the
driver across the restart; a new driver attaches to the restarted process.

Run under an X server (ctest wraps it in xvfb-run). Needs only the Python standard library.
"""

import argparse
import decimal
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell"))
from webdriver_test import (AttachedDriver, Failure, check, free_port, private_profile_env,  # noqa: E402
                            wait_for)

BANNER_PREFIX = "Доступна версия лаунчера "
BANNER_TAIL = "). Файл проверяется по подписи проекта и подписи издателя."
HASH_REFUSAL = "Загруженный update package не совпадает с signed metadata."
UPDATE_BANNER = """
const banner = [...document.querySelectorAll('.remote-banner')]
    .find(b => (b.querySelector('span')?.textContent ?? '').startsWith(arguments[0]));
if (!banner) return null;
const button = banner.querySelector('button');
return {text: banner.querySelector('span').textContent, button: button?.textContent ?? null,
        disabled: button ? button.disabled : null};
"""
PAGE_ERROR = "return document.querySelector('.error[role=alert] span')?.textContent ?? null"


def format_bytes(size):
    """The page's formatBytes (toFixed rounds a tie up)."""
    unit, name = (1 << 30, "ГБ") if size >= 1 << 30 else (1 << 20, "МБ")
    value = (decimal.Decimal(size) / decimal.Decimal(unit)).quantize(decimal.Decimal("0.1"), decimal.ROUND_HALF_UP)
    return f"{value} {name}"


class Server:
    """The fake API process: one answer line per command line."""

    def __init__(self, command, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write("< " + line)
            self.log.flush()
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=60):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure("the fake API did not answer in time") from None
        check(line is not None, "the fake API ended (see server.log)")
        return line

    def ask(self, command):
        self.log.write("> " + command + "\n")
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.next_line()

    def counts(self):
        return dict(field.split("=", 1) for field in self.ask("count").split(" "))

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def children_of(pid):
    """(pid, name, state) of each child process of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                with open(f"/proc/{entry}/comm") as f:
                    found.append((int(entry), f.read().strip(), fields[0]))
        except OSError:
            continue
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--current", "--next", "--current-version", "--next-version", "--server", "--fixture",
                 "--port", "--artifacts"):
        parser.add_argument(name, required=True)
    parser.add_argument("--driver", default="WebKitWebDriver")
    parser.add_argument("--keep-temp", action="store_true", help="keep the install and data folders for a look")
    options = parser.parse_args()
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under xvfb-run")
    driver_exe = shutil.which(options.driver)
    check(driver_exe, f"{options.driver} is missing")
    shutil.rmtree(options.artifacts, ignore_errors=True)
    os.makedirs(options.artifacts)

    temp = tempfile.mkdtemp(prefix="varn-update-window-")
    env = private_profile_env(temp)
    inspector_port = free_port()
    env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector_port}"

    # A copy in an install folder of its own: the update replaces it, never the build's file.
    install = os.path.join(temp, "install folder")
    os.makedirs(install)
    executable = os.path.join(install, "varnolet")
    shutil.copyfile(options.current, executable)
    os.chmod(executable, 0o755)
    current_build, next_build = read(executable), read(options.next)
    check(current_build != next_build, "the two builds are the same file")
    backup, staged = executable + ".old", os.path.join(install, ".varn-update.exe")
    arguments = ["--kept-across-restart", "two words"]

    server = launcher = attached = None
    steps = []
    try:
        server = Server([options.server, "serve", "--fixture", options.fixture, "--port", options.port,
                         "--package", options.next, "--version", options.next_version],
                        os.path.join(options.artifacts, "server.log"))
        ready = server.next_line()
        check(ready.startswith("ready "), f"the fake API did not start: {ready!r}")
        check(server.ask("corrupt") == "ok corrupt", "the fake API did not take 'corrupt'")

        first_inode = os.stat(executable).st_ino
        launcher_log = open(os.path.join(options.artifacts, "launcher.log"), "wb")
        launcher = subprocess.Popen([executable, *arguments], env=env, stdout=launcher_log,
                                    stderr=subprocess.STDOUT)
        driver_log = os.path.join(options.artifacts, "webdriver.log")
        attached = AttachedDriver(driver_exe, inspector_port, env, driver_log)
        status = attached.call("native_status", {})
        check(status.get("ok", {}).get("version") == options.current_version, f"first build's status: {status}")
        steps.append(f"the first build runs from the install folder and reports {options.current_version}")

        # The banner: the page's own check found the signed release on the fake API.
        banner = wait_for("the update banner", lambda: attached.d.run(UPDATE_BANNER, BANNER_PREFIX), timeout=60)
        expected = BANNER_PREFIX + options.next_version + " (" + format_bytes(len(next_build)) + BANNER_TAIL
        check(banner["text"] == expected, f"banner text {banner['text']!r}, expected {expected!r}")
        check(banner["button"] == "Обновить" and banner["disabled"] is False, f"banner button: {banner}")
        attached.d.screenshot(os.path.join(options.artifacts, "banner.png"))
        steps.append("the update banner shows " + banner["text"])

        # A package that does not match its signed record: refused, the old build stays whole.
        button = ("//div[contains(@class,'remote-banner')][.//span[starts-with(., '" + BANNER_PREFIX + "')]]"
                  "//button")
        attached.click(button)
        refusal = wait_for("the refusal in the page", lambda: attached.d.run(PAGE_ERROR), timeout=120)
        check(refusal == HASH_REFUSAL, f"page error {refusal!r}")
        banner = wait_for("the button back", lambda: (lambda b: b if b and b["disabled"] is False else None)(
            attached.d.run(UPDATE_BANNER, BANNER_PREFIX)), timeout=30)
        check(banner["button"] == "Обновить", f"button after the refusal: {banner}")
        check(read(executable) == current_build, "the refused package touched the executable")
        check(not os.path.lexists(staged) and not os.path.lexists(backup), "the refusal left files behind")
        check(launcher.poll() is None, "the launcher ended after the refusal")
        attached.d.screenshot(os.path.join(options.artifacts, "refused.png"))
        steps.append("a damaged package is refused in the page; the old build stays, nothing is left over")

        # The signed package: installed, and the same process comes back as the new build.
        check(server.ask("good") == "ok good", "the fake API did not take 'good'")
        attached.click(button)
        # The process image is the new file once the exec is done (the old one is another inode).
        wait_for("the restart into the new build",
                 lambda: launcher.poll() is None and os.stat(f"/proc/{launcher.pid}/exe").st_ino != first_inode and
                 os.stat(f"/proc/{launcher.pid}/exe").st_ino == os.stat(executable).st_ino,
                 timeout=180, interval=0.5)
        check(launcher.poll() is None, "the launcher ended instead of restarting")
        attached.stop()
        attached = AttachedDriver(driver_exe, inspector_port, env, driver_log)
        status = attached.call("native_status", {})
        check(status.get("ok", {}).get("version") == options.next_version, f"new build's status: {status}")
        steps.append(f"the same process restarted as the new build, native_status reports {options.next_version}")

        # The old image's window helpers end after the exec and are reaped by the new image.
        wait_for("no zombie left by the old image",
                 lambda: not [c for c in children_of(launcher.pid) if c[2] == "Z"], timeout=60, interval=0.5)
        steps.append("the old window's helper processes ended and were reaped: " +
                     ", ".join(f"{name} {state}" for _, name, state in children_of(launcher.pid)))
        with open(f"/proc/{launcher.pid}/cmdline", "rb") as f:
            cmdline = f.read().split(b"\0")[:-1]
        check(cmdline == [os.fsencode(executable)] + [a.encode() for a in arguments], f"arguments: {cmdline}")
        check(read(executable) == next_build, "the executable is not the new build")
        check(os.stat(executable).st_mode & 0o777 == 0o755, "the new executable's mode")
        # The new build's start removed the old one's backup.
        check(not os.path.lexists(backup) and not os.path.lexists(staged), "leftovers after the restart")
        steps.append("same arguments; the install folder holds the new build alone")

        # Nothing newer for the new build: its check answers null and its page shows no offer.
        check(attached.call("check_update", {"channel": "stable"}) == {"ok": None}, "the new build sees an update")
        counts = server.counts()
        check(counts["package"] == "2", f"package requests: {counts}")
        versions = counts["versions"].split(",")
        agents = counts["agents"].split(",")
        # The first page's check and both installations came from the first build, the last
        # checks (the new page's and ours) from the new one.
        check(versions[:3] == [options.current_version] * 3 and versions[-1] == options.next_version and
              len(versions) >= 4, f"launcher versions of the release requests: {counts}")
        check(agents[0] == "Varnolet/" + options.current_version and agents[-1] == "Varnolet/" + options.next_version,
              f"user agents of the release requests: {counts}")
        check(attached.d.run(UPDATE_BANNER, BANNER_PREFIX) is None, "the new build's page offers an update")
        attached.d.screenshot(os.path.join(options.artifacts, "restarted.png"))
        steps.append("the new build finds nothing newer: " + " ".join(f"{k}={v}" for k, v in counts.items()))

        logs = os.path.join(env["XDG_DATA_HOME"], "net.varnolet.launcher", "logs", "launcher.log")
        log = read(logs).decode("utf-8", "replace")
        check(f"installed {options.next_version} (sequence 5)" in log, "no installation line in the log")
        check(f"Varnolet {options.next_version} linux/x86_64" in log, "the new build's start is not in the log")
        steps.append("the log holds the installation and the new build's start")

        # The new image holds the single-instance lock again: a second start is refused.
        second = subprocess.run([executable], env=env, capture_output=True, timeout=60)
        check(second.returncode == 0 and second.stderr == b"LAUNCHER_ALREADY_RUNNING\n",
              f"a second start next to the restarted launcher: {second.returncode} {second.stderr!r}")
        check(launcher.poll() is None, "the restarted launcher ended at the second start")
        steps.append("the restarted launcher holds the single-instance lock: a second start is refused")

        # Closing the window ends the restarted launcher as it ends any other.
        attached.d.run("setTimeout(() => document.querySelector('.titlebar button[aria-label=\"Закрыть\"]').click(),"
                       " 200); return true;")
        wait_for("the launcher to end", lambda: launcher.poll() is not None, timeout=30)
        check(launcher.returncode == 0, f"the launcher ended with {launcher.returncode}")
        steps.append("close ends the restarted launcher with status 0")
    except (Failure, RuntimeError, OSError, KeyError, TypeError, ValueError) as failure:
        print("FAILED:", failure, file=sys.stderr)
        try:
            attached.d.screenshot(os.path.join(options.artifacts, "failure.png"))
        except Exception:
            pass
        return 1
    finally:
        for step in steps:
            print("ok -", step)
        if attached:
            attached.stop()
        if launcher and launcher.poll() is None:
            launcher.kill()
            launcher.wait()
        if server:
            server.stop()
        if options.keep_temp:
            print("kept", temp)
        else:
            shutil.rmtree(temp, ignore_errors=True)
    print("all update window checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
