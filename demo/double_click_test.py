#!/usr/bin/env python3
"""A double-click is one intent, in the real window against the demo server: the launcher under
WebKitWebDriver, signed in as the demo player, and the clicks made as X pointer input (XTest) on
the launch bar, the second one 60, 250 and 330 ms after the first on the same spot.

For each gap: a double-click on "Играть" starts one game, which joins and runs (the second click
lands on the "Отменить" that took the play button's place, and must not cancel it); then a
double-click on "Завершить игру" stops it (the second click lands on the "Играть" that took the
stop button's place, and must not start another game), and nothing starts after the stop.

A key held down is one press: Enter held on "Играть" (an X key press the server auto-repeats, as
for a key held by hand) starts one game, and its repeats on the buttons that took the focused one's
place ("Отменить", then maybe "Завершить игру") neither cancel nor stop it; held on "Завершить
игру", it stops the game, and its repeats on "Играть" start nothing.

Then a single click is a new intent whatever just changed: the repair button, clicked once the
moment it is back after a repair, starts the next repair (the page's clock and the engine's event
times differ by seconds here, so no time-based rule may drop it).

Needs a launcher built with automation and the policy and CA of the state folder, and the demo
server built from the same tree (demo/play_test.sh builds both and runs this after the play test).
Run under an X server.
Usage: double_click_test.py --launcher PATH --server PATH --state DIR --artifacts DIR
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (X11, Failure, check, demo_options, end_processes, exists, install_recorder,  # noqa: E402
                         keep_launcher_logs, launcher_pids, launcher_window, private_profile_env, server_logged,
                         sign_in, start_demo_server, start_driver, state_changes, states, wait_for)

USER = "demo"
PASSWORD = "varnolet-demo"
GAME_TITLE = "Varnolet Demo"
# Inside GTK's double-click time (400 ms), with room for a loaded machine's late sleep: past it the
# desktop counts the second click as one of its own, a new intent the page must take.
GAPS = (0.06, 0.25, 0.33)

# The centre of the launch bar's action button, and the page's size, to place it on the screen.
ACTION_SPOT = """
const button = document.querySelector(arguments[0]);
if (!button) return null;
const r = button.getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2, innerWidth, innerHeight, button.innerText.trim()];
"""


# The page's own record of when the repair button came back enabled, and of each click it handled.
WATCH_REPAIR = """
const css = 'button[title="Проверить и восстановить файлы"]';
globalThis.__repairBack = null;
globalThis.__repairGone = false;
globalThis.__clicks = [];
const note = () => {
  const button = document.querySelector(css);
  if (button && !button.disabled) { if (globalThis.__repairBack === null) globalThis.__repairBack = performance.now(); }
  else { globalThis.__repairBack = null; globalThis.__repairGone = true; }
};
globalThis.__repairWatch?.disconnect();
globalThis.__repairWatch = new MutationObserver(note);
globalThis.__repairWatch.observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['disabled']});
if (!globalThis.__clickLog) {
  globalThis.__clickLog = true;
  // Each click handled: what it pressed, its click count, and how long the repair button had been back then.
  document.addEventListener('click', (e) => {
    const button = e.target.closest('button');
    const back = globalThis.__repairBack;
    globalThis.__clicks.push([button?.title || button?.innerText.trim() || '', e.detail,
      back === null ? null : performance.now() - back]);
  }, true);
}
note();
return true;
"""
REPAIR_CSS = 'button[title="Проверить и восстановить файлы"]'

# Focuses the launch bar's button and, from now on, logs each key and click the page sees, with
# the button it landed on.
WATCH_KEYS = """
const button = document.querySelector(arguments[0]);
if (!button) return null;
globalThis.__keys = [];
if (!globalThis.__keyLog) {
  globalThis.__keyLog = true;
  const on = (e) => { const b = e.target.closest?.('button'); return b ? b.title || b.innerText.trim() : e.target.nodeName; };
  addEventListener('keydown', (e) => globalThis.__keys.push(['keydown', e.key, e.repeat, on(e)]), true);
  addEventListener('keyup', (e) => globalThis.__keys.push(['keyup', e.key, false, on(e)]), true);
  addEventListener('click', (e) => globalThis.__keys.push(['click', e.detail, false, on(e)]), true);
}
button.focus();
return document.activeElement === button ? button.innerText.trim() : null;
"""
# What has the keyboard now: a button's label, else the element's name.
FOCUSED = """
const e = document.activeElement;
const b = e?.closest?.('button');
return b ? (b.title || b.innerText.trim()) + (b.disabled ? ' (disabled)' : '') : e?.nodeName ?? null;
"""
# The play button's text, and whether it can be pressed: a press it took would have held it.
PLAY_STATE = """
const button = document.querySelector('.launchbar button.primary.play');
return button ? [button.innerText.trim(), button.disabled] : null;
"""
# Answers the moment the repair button, gone while the repair ran, is back and enabled.
REPAIR_BACK = """
const done = arguments[arguments.length - 1];
const poll = () => (globalThis.__repairGone && globalThis.__repairBack !== null ? done(true) : setTimeout(poll, 5));
poll();
"""


def launches(seen):
    """How many operations began in these states: each starts with "checking"."""
    return sum(1 for i, state in enumerate(seen) if state == "checking" and (i == 0 or seen[i - 1] != "checking"))


def main():
    options, driver_exe = demo_options()

    # Short names: the join socket's path must fit a Unix socket address (108 bytes).
    temp = tempfile.mkdtemp(prefix="vdc-")
    env = private_profile_env(temp)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    server, server_log_path = start_demo_server(options)
    driver_proc, d = start_driver(driver_exe, env, options.artifacts)
    x = None
    steps = []

    def double_click(css, gap):
        """Two presses of the pointer on the button's centre, `gap` seconds apart, as a person's
        double-click lands: the second on whatever is there by then."""
        px, py, label = spot_of(css)
        x.pointer_click(px, py)
        time.sleep(max(0.0, gap - 0.05))  # pointer_click waits 50 ms before its press
        x.pointer_click(px, py)
        return label

    def hold_enter(css):
        """Enter held down on the focused button until the desktop's auto-repeat has clicked the
        buttons that took its place five times, then let go: what the page saw."""
        window = launcher_window(x)
        check(window is not None, "the launcher's window is gone")
        x.focus(window)
        pressed = d.run(WATCH_KEYS, css)
        check(pressed is not None, f"no focus on {css}")

        def repeated_clicks():
            keys = d.run("return globalThis.__keys")
            return [k for k in keys if k[0] == "click" and k[3] != pressed]

        def five_repeats():
            # The game's window takes the X focus as it opens, often before the first repeat: the
            # launcher gets it back, as a player's click would, and the held key goes on to it.
            if not d.run("return document.hasFocus()"):
                x.focus(window)
            return len(repeated_clicks()) >= 5

        x.key_down("Return")
        try:
            wait_for(f"Enter's repeats on what took the place of {pressed!r}", five_repeats, 60)
        except Failure as failure:
            raise Failure(f"{failure}; the page saw {d.run('return globalThis.__keys')[:40]}, "
                          f"the focus on {d.run(FOCUSED)}, the window's focus {d.run('return document.hasFocus()')}, "
                          f"the states {state_changes(d)}") from None
        finally:
            x.key_up("Return")
        wait_for("the key let go", lambda: any(k[0] == "keyup" for k in d.run("return globalThis.__keys")), 10)
        keys = d.run("return globalThis.__keys")
        downs = [k for k in keys if k[0] == "keydown"]
        check(downs[0][1:] == ["Enter", False, pressed] and all(k[1] == "Enter" and k[2] for k in downs[1:]),
              f"not one press and its repeats: {downs}")
        clicks = [k for k in keys if k[0] == "click"]
        check(clicks[0] == ["click", 0, False, pressed] and all(k[1] == 0 for k in clicks),
              f"the key's clicks: {clicks}")
        return pressed, sorted({k[3] for k in clicks[1:]})

    def games():
        return [title for _, title in x.find(GAME_TITLE)]

    def spot_of(css):
        """The button's centre on the screen, and its text."""
        window = launcher_window(x)
        check(window is not None, "the launcher's window is gone")
        x.focus(window)
        spot = d.run(ACTION_SPOT, css)
        check(spot is not None, f"no {css} in the launch bar")
        left, top, width, height, label = spot
        gx, gy, gw, gh = x.geometry(window)
        # The page fills the window; a client-side shadow margin may surround it.
        return gx + (gw - width) // 2 + int(left), gy + (gh - height) // 2 + int(top), label

    try:
        wait_for("the demo server", lambda: server_logged(server, server_log_path, "ready\n"), 60)
        wait_for("the driver", lambda: d.request("GET", "/status", timeout=5) is not None, timeout=20)
        x = X11()
        d.start(options.launcher)
        wait_for("the page", lambda: d.run("return document.readyState") == "complete" and
                 exists(d, "button.primary.play"), 60)
        install_recorder(d)
        sign_in(d, ".launchbar button.primary.play", USER, PASSWORD)
        wait_for("the play button", lambda: d.run(
            "return document.querySelector('.launchbar button.primary.play')?.disabled === false"), 30)

        for gap in GAPS:
            ms = round(gap * 1000)
            # A person's first click comes well after the button appeared.
            time.sleep(1.0)
            earlier = len(states(d))
            label = double_click(".launchbar button.primary.play", gap)
            check(label == "Играть" or label == "Продолжить", f"the play button read {label!r}")
            wait_for(f"the game to join ({ms} ms)", lambda: any(t.endswith(" - joined") for t in games()), 180)
            wait_for("running", lambda: "running" in states(d)[earlier:], 60)
            seen = states(d)[earlier:]
            check("cancelled" not in seen and "failed" not in seen, f"the second click ended the launch: {seen}")
            check(launches(seen) == 1, f"{launches(seen)} launches for one double-click: {seen}")
            check(len(games()) == 1, f"game windows: {games()}")
            steps.append(f"a double-click {ms} ms apart on {label!r} started one game, which joined and runs")

            time.sleep(1.0)
            earlier = len(states(d))
            label = double_click(".launchbar button.danger", gap)
            check(label == "Завершить игру", f"the stop button read {label!r}")
            wait_for(f"exited ({ms} ms)", lambda: "exited" in states(d)[earlier:], 60)
            wait_for("the game window to go", lambda: not games(), 30)
            # Long enough for a launch the second click started to show.
            time.sleep(2.0)
            seen = states(d)[earlier:]
            check(launches(seen) == 0 and seen[-1:] == ["exited"], f"something started after the stop: {seen}")
            check(not games(), f"a game runs after the stop: {games()}")
            check(d.run("return document.querySelector('.launchbar button.primary.play')?.innerText.trim()") == "Играть",
                  "the bar does not offer to play again")
            steps.append(f"a double-click {ms} ms apart on 'Завершить игру' stopped it, and nothing started after")

        # Enter held on "Играть", then on "Завершить игру": each is one press.
        time.sleep(1.0)
        earlier = len(states(d))
        pressed, repeated_on = hold_enter(".launchbar button.primary.play")
        check(pressed == "Играть", f"the play button read {pressed!r}")
        wait_for("the game to join (Enter held)", lambda: any(t.endswith(" - joined") for t in games()), 180)
        wait_for("running", lambda: "running" in states(d)[earlier:], 60)
        seen = states(d)[earlier:]
        check("cancelled" not in seen and "failed" not in seen and "exited" not in seen, f"the key's repeats ended the launch: {seen}")
        check(launches(seen) == 1 and len(games()) == 1, f"one held Enter: {seen}, game windows {games()}")
        steps.append(f"Enter held on 'Играть' started one game; its repeats on {repeated_on} left it running")

        time.sleep(1.0)
        earlier = len(states(d))
        pressed, repeated_on = hold_enter(".launchbar button.danger")
        check(pressed == "Завершить игру", f"the stop button read {pressed!r}")
        wait_for("exited (Enter held)", lambda: "exited" in states(d)[earlier:], 60)
        wait_for("the game window to go", lambda: not games(), 30)
        check("Играть" in repeated_on, f"the repeats landed on {repeated_on}, not on the play button")
        # A repeat the play button took would hold it disabled, or show as a launch's first state.
        check(d.run(PLAY_STATE) == ["Играть", False], f"the play button after the repeats: {d.run(PLAY_STATE)}")
        seen = states(d)[earlier:]
        check(launches(seen) == 0 and seen[-1:] == ["exited"], f"something started after the stop: {seen}")
        steps.append("Enter held on 'Завершить игру' stopped the game; its repeats on 'Играть' started nothing")

        # A single click the moment the repair button is back: the first repair's "Отменить" held
        # the spot until then. The two clicks land farther apart than GTK's double-click distance
        # (5 px), so the desktop counts the second as a click of its own however soon it comes.
        time.sleep(1.0)
        px, py, _ = spot_of(REPAIR_CSS)
        d.run(WATCH_REPAIR)
        earlier = len(states(d))
        x.pointer_click(px - 7, py)
        wait_for("the first repair", lambda: "checking" in states(d)[earlier:], 30)
        check(d.run_async(REPAIR_BACK) is True, "the repair button did not come back")
        x.pointer_click(px + 7, py)
        wait_for("the click handled", lambda: len(d.run("return globalThis.__clicks")) >= 2, 10)
        clicks = d.run("return globalThis.__clicks")
        target, detail, since = clicks[-1]
        check(target == "Проверить и восстановить файлы" and detail == 1 and since is not None, f"the second click: {clicks}")
        late = round(since)
        # Later than that, a rule that held the pointer off for a while after a change would pass too.
        check(late < 500, f"the click came {late} ms after the button, too late to show anything")
        wait_for("the second repair", lambda: launches(states(d)[earlier:]) == 2, 30)
        wait_for("the second repair to end", lambda: states(d)[-1:] == ["idle"], 60)
        steps.append(f"a single click {late} ms after the repair button came back started the next repair")
    except (Failure, RuntimeError, OSError, KeyError, TypeError, ValueError) as failure:
        print("FAILED:", failure, file=sys.stderr)
        try:
            if d.session:
                d.screenshot(os.path.join(options.artifacts, "failure.png"))
                print("states seen:", state_changes(d), file=sys.stderr)
        except Exception:  # noqa: BLE001  (the failure above is the one to report)
            pass
        return 1
    finally:
        for step in steps:
            print("ok -", step)
        d.end()
        end_processes((driver_proc, server))
        try:
            wait_for("the launcher to end", lambda: not launcher_pids(options.launcher, env["XDG_RUNTIME_DIR"]), 30)
        except Failure:
            pass
        keep_launcher_logs(env, options.artifacts)
        shutil.rmtree(temp, ignore_errors=True)
    print("a double-click on the launch bar is one intent at 60, 250 and 330 ms, a held Enter is one press;"
          " a single click always counts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
