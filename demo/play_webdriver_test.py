#!/usr/bin/env python3
"""The demo's whole path in the real window, against the demo server, in one launcher build:

1. Under WebKitWebDriver: sign in with the demo account; open the chat with Alisa, send a message
   and see her answer arrive as a realtime `chat_message` event and on screen; have the server
   cut the realtime stream while a message is being typed and find the text still there after the
   reconnect's resync, then send it; run the
   diagnostics and find the rows in the native reply's order; revoke the laptop in the device
   list; press play, watch the download, see the demo game's window with the player's name,
   close it and find "exited"; play again and crash the game with its crash button, see the crash
   dialog open, read the report, consent and send it, and find it received by the demo server.
2. Started by hand (WebKit never opens the file chooser for a view under WebDriver): upload a
   skin through the real GTK file chooser, driven by X input, and see its head drawn.
3. Under WebKitWebDriver again: the sign-in (kept under the key of a private desktop keyring,
   with no key in the data folder) and the skin survived the restart, the head's pixels
   are the skin's; revoking this computer signs the player out.

Keeps a screenshot of each step. Needs a launcher built with automation and the policy and CA of
the state folder, and the demo server built from the same tree (demo/play_test.sh builds both).
Run under an X server.
Usage: play_webdriver_test.py --launcher PATH --server PATH --state DIR --artifacts DIR
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (X11, Failure, check, click, click_button, demo_options, end_processes,  # noqa: E402
                         ends_with_this_test, exists, install_recorder, keep_launcher_logs, launcher_pids,
                         launcher_window, native, open_page, private_profile_env, screen_shot, server_logged,
                         start_demo_server, start_driver, state_changes, states, text_of, type_into, wait_for)

USER = "demo"
PASSWORD = "varnolet-demo"
GAME_TITLE = "Varnolet Demo"
PARTNER = "Alisa"
PARTNER_REPLIES = ("Привет! Я на «Демо: Выживание», заходи — покажу базу.", "Отлично! Жду тебя у спавна.",
                   "Ха, согласна. Напиши, когда зайдёшь.")
CRASH_TEXT = "демо-сбой по кнопке игрока"
# The skin's face: left half red, right half blue; everything else, the hat included, clear.
FACE_LEFT = (230, 40, 40)
FACE_RIGHT = (40, 90, 230)

# The element that scrolls the page's content, scrolled to its end.
SCROLL_TO_END = """
const scroller = [...document.querySelectorAll('*')].find(e => e.scrollHeight > e.clientHeight + 10 &&
    /auto|scroll/.test(getComputedStyle(e).overflowY));
if (scroller) scroller.scrollTop = scroller.scrollHeight;
return scroller ? scroller.scrollTop : -1;
"""


def skin_png():
    """A 64 x 64 RGBA skin whose face is FACE_LEFT | FACE_RIGHT."""
    rows = []
    for y in range(64):
        row = bytearray(64 * 4)
        if 8 <= y < 16:
            for x in range(8, 16):
                row[x * 4:x * 4 + 4] = bytes(FACE_LEFT if x < 12 else FACE_RIGHT) + b"\xff"
        rows.append(b"\0" + bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def near(pixel, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def head_on_screen(image, area):
    """The drawn head inside `area` (x, y, w, h on the screen): a red block with a blue block of
    the same height beside it, each at least 16 pixels wide. Returns its box or None."""
    width, _, rgb = image
    ax, ay, aw, ah = area

    def pixel(px, py):
        i = (py * width + px) * 3
        return rgb[i:i + 3]

    for py in range(ay, ay + ah, 2):
        run = 0
        for px in range(ax, ax + aw):
            if near(pixel(px, py), FACE_LEFT):
                run += 1
                continue
            if run >= 16 and near(pixel(px, py), FACE_RIGHT) and near(pixel(px + 15, py), FACE_RIGHT):
                return (px - run, py, run * 2)
            run = 0
    return None


def crop(image, box):
    width, _, rgb = image
    bx, by, bw, bh = box
    return [rgb[((by + row) * width + bx) * 3:((by + row) * width + bx + bw) * 3] for row in range(bh)]


def similar(a, b, share=0.9):
    """Most pixels of two crops of one size within a small tolerance (the page's drifting
    particles may cross one)."""
    same = total = 0
    for row_a, row_b in zip(a, b):
        for i in range(0, len(row_a), 3):
            total += 1
            same += all(abs(row_a[i + k] - row_b[i + k]) <= 16 for k in range(3))
    return total > 0 and same >= share * total


def canvas_head_pixels(d, css):
    """The drawn head's left and right pixel colours, read back from the canvas."""
    return d.run("""
        const canvas = document.querySelector(arguments[0]);
        if (!canvas) return null;
        const data = canvas.getContext('2d').getImageData(0, 0, 64, 64).data;
        const at = (x, y) => Array.from(data.slice((y * 64 + x) * 4, (y * 64 + x) * 4 + 4));
        return [at(10, 32), at(54, 32)];""", css)


KEYRING_PASSWORD = b"varnolet-play"  # gnome-keyring makes no login collection for an empty one


def dbus_send(address, method, *args):
    """One call to the Secret Service on the test's own bus; its printed reply."""
    return subprocess.run(["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", f"org.freedesktop.Secret.Service.{method}", *args],
                          capture_output=True, text=True, timeout=10).stdout


def start_private_keyring(temp, env, procs):
    """A session bus of the test's own (no service files, so nothing else starts on it) with a
    GNOME Keyring whose login collection is unlocked, as a desktop login leaves it; `env` is
    pointed at it. The processes go into `procs` for the test's clean-up."""
    conf = os.path.join(temp, "bus.conf")
    with open(conf, "w") as out:
        out.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                  '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                  f'<busconfig><type>session</type><listen>unix:path={temp}/bus</listen><auth>EXTERNAL</auth>'
                  '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                  '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork", "--nosyslog", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=ends_with_this_test)
    procs.append(bus)
    address = bus.stdout.readline().decode().strip()
    check(address, "dbus-daemon printed no address")
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    keyring_env = {k: env[k] for k in ("PATH", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                       "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS") if k in env}
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=keyring_env, preexec_fn=ends_with_this_test)
    procs.append(keyring)
    keyring.stdin.write(KEYRING_PASSWORD)
    keyring.stdin.close()
    wait_for("the keyring's login collection",
             lambda: "/collection/" in dbus_send(address, "ReadAlias", "string:default"), 20)
    return address


def launcher_key_items(address):
    reply = dbus_send(address, "SearchItems", "dict:string:string:application,net.varnolet.launcher,"
                      "purpose,protected-secrets-key")
    return reply.count("object path")


def main():
    options, driver_exe = demo_options()

    # Short names: the join socket's path must fit a Unix socket address (108 bytes).
    temp = tempfile.mkdtemp(prefix="vdp-")
    env = private_profile_env(temp)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    # The sign-in is kept under the key of a desktop keyring, not in a file of the data folder.
    keyring_procs = []
    bus_address = start_private_keyring(temp, env, keyring_procs)
    data_folder = os.path.join(env["XDG_DATA_HOME"], "net.varnolet.launcher")

    def key_files():
        keys = os.path.join(data_folder, "keys")
        return sorted(os.listdir(keys)) if os.path.isdir(keys) else []
    skin_file = os.path.join(temp, "skin.png")
    with open(skin_file, "wb") as out:
        out.write(skin_png())

    server, server_log_path = start_demo_server(options)
    driver_proc, d = start_driver(driver_exe, env, options.artifacts)
    x = None
    by_hand = None
    steps = []
    shots = []

    def shot(name):
        shots.append(name)
        d.screenshot(os.path.join(options.artifacts, f"{len(shots):02d}-{name}.png"))

    def x_shot(name):
        shots.append(name)
        return screen_shot(x, os.path.join(options.artifacts, f"{len(shots):02d}-{name}.png"))

    def server_said(text):
        return server_logged(server, server_log_path, text)

    def start_session():
        d.start(options.launcher)
        wait_for("the page", lambda: d.run("return document.readyState") == "complete" and
                 exists(d, "button.primary.play"), 60)
        install_recorder(d)

    def end_session():
        try:
            d.request("DELETE", f"/session/{d.session}", timeout=30)
        except RuntimeError:
            pass  # the driver answers "no such window" when the launcher went with the session
        d.session = None
        # Gone as a process, not only as a window: the next start needs its single-instance lock.
        wait_for("the launcher to end", lambda: launcher_window(x) is None and
                 not launcher_pids(options.launcher, env["XDG_RUNTIME_DIR"]), 30)

    def page_origin(window):
        # The page's frame fills the window; a client-side shadow margin may surround it.
        gx, gy, gw, gh = x.geometry(window)
        return gx + (gw - 1280) // 2, gy + (gh - 820) // 2

    try:
        wait_for("the demo server", lambda: server_said("ready\n"), 60)
        wait_for("the driver", lambda: d.request("GET", "/status", timeout=5) is not None, timeout=20)
        x = X11()
        start_session()
        shot("start")

        # --- Sign in: play while signed out asks for the account first.
        click(d, "button.primary.play")
        wait_for("the sign-in dialog", lambda: exists(d, "dialog.auth-dialog[open]"), 15)
        type_into(d, "dialog.auth-dialog input[autocomplete=username]", USER)
        type_into(d, "dialog.auth-dialog input[type=password]", PASSWORD)
        shot("sign-in")
        click(d, "dialog.auth-dialog button[type=submit]")
        wait_for("the signed-in player", lambda: not exists(d, "dialog.auth-dialog[open]") and USER in text_of(d), 30)
        shot("signed-in")
        steps.append("signed in as demo")
        check(key_files() == [] and launcher_key_items(bus_address) == 1,
              f"the key is not in the keyring alone: files {key_files()}, items {launcher_key_items(bus_address)}")

        wait_for("the demo servers", lambda: "Демо: Выживание" in text_of(d), 30)
        shot("servers")
        steps.append("the page lists the demo servers")

        # --- Chat: a message to Alisa, her answer pushed over the realtime stream.
        open_page(d, "Чат")
        wait_for("Alisa's conversation", lambda: PARTNER in text_of(d, ".conversation-list"), 30)
        click_button(d, PARTNER, ".conversation-list")
        wait_for("the history", lambda: "Как будешь в игре" in text_of(d, ".message-history"), 30)
        sent = "Привет, Алиса! Зайду через минуту."
        type_into(d, ".chat-compose input", sent)
        click(d, ".chat-compose button[type=submit]")
        wait_for("my message", lambda: sent in text_of(d, ".message-history"), 30)
        answer = wait_for("Alisa's answer on screen", lambda: next(
            (r for r in PARTNER_REPLIES if r in text_of(d, ".message-history")), None), 30)
        pushed = d.run("""return globalThis.__demoEvents.filter(([name]) => name === 'launcher://realtime')
                          .map(([, p]) => JSON.parse(p)).filter(e => e.type === 'chat_message')
                          .map(e => e.message.body)""")
        check(answer in pushed, f"the answer did not come as a realtime chat_message: {pushed}")
        order = d.run("return [...document.querySelectorAll('.message-history .message p')].map(p => p.innerText)")
        check(order.index(sent) < order.index(answer), f"the answer is not below my message: {order}")
        shot("chat-answer")
        steps.append(f"chat: sent a message, Alisa's realtime answer is on screen: {answer}")

        # --- Chat: what is being typed survives a reconnect of the realtime stream. The server cuts
        # the stream; the launcher reconnects and asks for a resync, which reloads the conversation.
        def resyncs():
            return d.run("""return globalThis.__demoEvents.filter(([name]) => name === 'launcher://realtime')
                            .map(([, p]) => JSON.parse(p)).filter(e => e.type === 'resync_required').length""")
        typing = "Пишу, пока связь моргнула"
        type_into(d, ".chat-compose input", typing)
        before = resyncs()
        server.send_signal(signal.SIGUSR1)
        wait_for("the server to cut the stream", lambda: server_said("realtime dropped\n"), 15)
        wait_for("the resync after the reconnect", lambda: resyncs() > before, 30)
        wait_for("the reloaded history", lambda: not exists(d, ".message-history[aria-busy=true]") and
                 sent in text_of(d, ".message-history"), 30)
        kept = d.run("return document.querySelector('.chat-compose input').value")
        check(kept == typing, f"the text being typed was lost in the resync: {kept!r}")
        click(d, ".chat-compose button[type=submit]")
        wait_for("the typed message sent", lambda: typing in text_of(d, ".message-history"), 30)
        shot("chat-after-reconnect")
        steps.append("chat: text typed while the realtime stream reconnected stayed in the field and was sent")

        # --- Settings: diagnostics rows in the native reply's order.
        open_page(d, "Настройки")
        # The device rows above the button arrive with their own load and would move it.
        wait_for("the device list", lambda: "Ноутбук" in text_of(d, ".content"), 30)
        click_button(d, "Провести диагностику")
        wait_for("the diagnostics rows", lambda: exists(d, ".diagnostics > div"), 60)
        rows = d.run("return [...document.querySelectorAll('.diagnostics > div')].map(r => "
                     "[r.children[0].innerText, r.children[1].innerText])")
        _, reply = native(d, "run_diagnostics")
        check(reply[0][0] == "ok", f"run_diagnostics failed: {reply}")
        keys = [key for key, _ in reply[0][1]]
        check([label for label, _ in rows] == keys, f"rows {rows} are not in the reply's order {keys}")
        check(len(keys) >= 8, f"only {len(keys)} diagnostics rows")
        storage = dict(reply[0][1]).get("Secure storage")
        check(storage == "Linux Secret Service (keyring) current user", f"the key's store reads {storage!r}")
        d.run("document.querySelector('.diagnostics').scrollIntoView({block: 'center'})")
        shot("diagnostics")
        steps.append("diagnostics: %d rows in the reply's order: %s" % (len(keys), ", ".join(keys)))

        # --- Devices: revoking the laptop, the list reflects it.
        d.run("document.querySelector('.device')?.scrollIntoView({block: 'center'})")
        click_button(d, "Отозвать устройство Ноутбук")
        wait_for("the safety dialog", lambda: exists(d, "dialog.safety-dialog[open]"), 15)
        shot("revoke-laptop")
        click(d, "dialog.safety-dialog button[type=submit]")
        device_rows = """return [...document.querySelectorAll('.device')].map(r => [r.querySelector('strong').innerText,
                         r.querySelector('.pill').innerText, r.querySelector('button') !== null])"""
        wait_for("the laptop revoked", lambda: ["Ноутбук", "Отозвано", False] in d.run(device_rows), 30)
        check(["Этот компьютер", "Это устройство", True] in d.run(device_rows), f"this computer: {d.run(device_rows)}")
        shot("laptop-revoked")
        steps.append(f"devices: the laptop revoked, the list now reads {d.run(device_rows)}")

        # --- Play: download, the game window, closing it.
        click(d, "button.primary.play")
        wait_for("the download", lambda: "downloading" in states(d), 60)
        time.sleep(1.5)  # for a screenshot with progress on it, not for correctness
        progress = text_of(d, "footer")
        shot("downloading")
        steps.append("downloading: " + " ".join(progress.split())[:160])

        game = wait_for("the demo game window", lambda: x.find(GAME_TITLE), 120)
        wait_for("the game to confirm its join credential", lambda: any(t.endswith(" - joined") for _, t in x.find(GAME_TITLE)), 60)
        check("running" in states(d), f"the launcher never reported running: {states(d)}")
        x_shot("game-window")
        shot("running")
        steps.append("the demo game window appeared: " + game[0][1])

        x.close(game[0][0])
        wait_for("exited", lambda: states(d)[-1:] == ["exited"], 60)
        wait_for("the game window to go", lambda: not x.find(GAME_TITLE), 30)
        shot("exited")
        steps.append("closing the game returned the launcher to exited")

        # --- Crash: play again, the game crashes, the crash dialog, consent and send.
        wait_for("the play button", lambda: d.run("return !document.querySelector('button.primary.play').disabled"), 30)
        # "Играть" has just taken the stop button's place, and ignores presses for 500 ms so that
        # a double-click is one intent; a player's next press comes later than that.
        time.sleep(0.6)
        click(d, "button.primary.play")
        game = wait_for("the demo game window again", lambda: [g for g in x.find(GAME_TITLE) if g[1].endswith(" - joined")], 120)
        gx, gy, gw, gh = x.geometry(game[0][0])
        x_shot("game-before-crash")
        x.pointer_click(gx + gw // 2, gy + gh - 12)  # the crash button along the window's bottom edge
        wait_for("crashed", lambda: states(d)[-1:] == ["crashed"], 60)
        wait_for("the crash dialog", lambda: exists(d, "dialog.crash-dialog[open]"), 30)
        wait_for("the crashed game's window to go", lambda: not x.find(GAME_TITLE), 30)
        shot("crash-dialog")
        _, preview = native(d, "crash_preview")
        check(preview[0][0] == "ok" and preview[0][1], f"no crash preview: {preview}")
        report_id = dict(preview[0][1])["id"]
        check(d.run("return document.querySelector('label.crash-consent input').disabled"),
              "consent could be given before the report was viewed")
        click_button(d, "Посмотреть диагностику", "dialog.crash-dialog")
        report_text = wait_for("the report text", lambda: text_of(d, "dialog.crash-dialog pre.crash-output"), 15)
        check(CRASH_TEXT in report_text, f"the game's own output is not in the report: {report_text[-600:]}")
        with open(os.path.join(options.artifacts, "crash-report.txt"), "w") as out:
            out.write(report_text)
        shot("crash-report")
        click(d, "label.crash-consent input")
        click(d, "dialog.crash-dialog button[type=submit]")
        wait_for("the crash dialog to close", lambda: not exists(d, "dialog.crash-dialog[open]"), 30)
        wait_for("the thank-you notice", lambda: "Отчёт отправлен. Спасибо за помощь!" in text_of(d, ".toast"), 15)
        wait_for("the server to get the report", lambda: server_said(f"crash report {report_id} received from {USER}"), 30)
        shot("crash-sent")
        steps.append(f"the game crashed, the dialog showed its report, consent sent it: {report_id} received")

        # --- Where the skin upload will be pressed: the end of the settings page, before any skin.
        open_page(d, "Настройки")
        nav = d.run("return JSON.parse(JSON.stringify([...document.querySelectorAll('nav button')]"
                    ".find(b => b.innerText.includes('Настройки')).getBoundingClientRect()))")
        wait_for("the end of the settings page", lambda: d.run(SCROLL_TO_END) >= 0 and
                 d.run("const r = document.querySelector('button.upload-skin').getBoundingClientRect();"
                       "return r.bottom <= innerHeight && r.top >= 0;"), 15)
        upload = d.run("return JSON.parse(JSON.stringify(document.querySelector('button.upload-skin').getBoundingClientRect()))")
        panel = d.run("return JSON.parse(JSON.stringify(document.querySelector('button.upload-skin')"
                      ".closest('section').getBoundingClientRect()))")
        ox, oy = page_origin(launcher_window(x))
        label_box = (ox + int(upload["x"]), oy + int(upload["y"]), int(upload["width"]), int(upload["height"]))
        label_look = crop(x.root_image(), label_box)
        end_session()
        steps.append("the WebDriver session ended with the launcher")

        # --- By hand: the real GTK file chooser, driven by X input.
        by_hand = subprocess.Popen([options.launcher], env=env, stdout=open(os.path.join(options.artifacts, "by-hand.log"), "wb"),
                                   stderr=subprocess.STDOUT, preexec_fn=ends_with_this_test)
        window = wait_for("the launcher's window", lambda: launcher_window(x), 60)
        check(page_origin(window) == (ox, oy), "the window opened elsewhere than before")
        label_at = (label_box[0] + label_box[2] // 2, label_box[1] + label_box[3] // 2)

        def chooser():
            return [w for w, t in x.titled().items() if t in ("Select File", "Выберите файл", "Open File")]

        def press_upload():
            # Settings, then to the end of the page, then the upload button; again until the
            # chooser opens (the page may still be starting or restoring the account).
            x.pointer_click(int(ox + nav["x"] + nav["width"] / 2), int(oy + nav["y"] + nav["height"] / 2))
            for _ in range(40):
                x.pointer_click(ox + 700, oy + 400, 5)  # the wheel, over the page's content
            # Pressed only where the button is drawn as it was before: a press elsewhere on the
            # settings page could sign out or change a setting.
            if not similar(crop(x.root_image(), label_box), label_look):
                return None
            x.pointer_click(*label_at)
            return wait_for_chooser(8)

        def wait_for_chooser(timeout):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if chooser():
                    return chooser()
                time.sleep(0.2)
            return None

        dialog = wait_for("the GTK file chooser", press_upload, 120, interval=0.5)
        cx, cy, cw, ch = x.geometry(dialog[0])

        def drawn_white():
            width, _, rgb = x.root_image()
            i = ((cy + ch // 2) * width + cx + cw // 2) * 3
            return near(rgb[i:i + 3], (255, 255, 255), 8)

        wait_for("the chooser to be drawn", drawn_white, 30)  # its file list is white
        x_shot("gtk-file-chooser")
        x.focus(dialog[0])
        x.key("Control_L", "l")
        entry_strip = (cx + cw // 4, cy, cw // 2, 60)
        before = crop(x.root_image(), entry_strip)
        x.type_text(skin_file)
        # For the screenshot only: the typed path drawn in the location entry.
        try:
            wait_for("the typed path drawn", lambda: not similar(crop(x.root_image(), entry_strip), before, 0.995), 10)
        except Failure:
            pass
        x_shot("gtk-file-chooser-path")
        x.key("Return")

        def chooser_closed():
            # The first Return may only take the entry's completion; then the Open button (at
            # the dialog's lower right) is pressed.
            if wait_for_gone(5):
                return True
            if chooser():
                # On a loaded machine keys typed before the location entry is made are lost: the
                # path is typed again into the entry, over whatever it holds.
                x.focus(chooser()[0])
                x.key("Control_L", "l")
                x.key("Control_L", "a")
                x.type_text(skin_file)
                x.key("Return")
                if wait_for_gone(5):
                    return True
            if chooser():
                cx, cy, cw, ch = x.geometry(chooser()[0])
                x.pointer_click(cx + cw - 50, cy + ch - 24)
            return wait_for_gone(5)

        def wait_for_gone(timeout):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if not chooser():
                    return True
                time.sleep(0.2)
            return False

        wait_for("the chooser to take the file and close", chooser_closed, 60, interval=0.5)
        area = (ox + int(panel["x"]), oy + int(panel["y"]), int(panel["width"]), int(panel["height"]))
        head = wait_for("the skin's head on screen", lambda: head_on_screen(x.root_image(), area), 30)
        x_shot("skin-head-by-hand")
        steps.append(f"skin uploaded through the GTK file chooser; its head drawn at {head[0]},{head[1]} ({head[2]} px)")

        x.close(window)
        try:
            by_hand.wait(timeout=30)
        except subprocess.TimeoutExpired:
            by_hand.terminate()
            by_hand.wait(timeout=15)
        by_hand = None

        # --- WebDriver again: the session and the skin came back; revoking this computer.
        start_session()
        wait_for("the restored player", lambda: exists(d, "button.account[aria-label='Настройки аккаунта']"), 30)
        check(key_files() == [], f"the data folder holds a key: {key_files()}")
        check(launcher_key_items(bus_address) == 1, "the keyring holds no launcher key")
        steps.append("after the restart the session came back under the keyring's key; the data folder holds none")
        open_page(d, "Настройки")
        wait_for("the uploaded skin", lambda: "Загруженный скин" in text_of(d), 30)
        pixels = wait_for("the head on the canvas", lambda: (lambda p: p if p and p[0][3] == 255 else None)(
            canvas_head_pixels(d, "canvas.skin-head")), 30)
        check(near(pixels[0][:3], FACE_LEFT, 2) and near(pixels[1][:3], FACE_RIGHT, 2),
              f"the head's pixels are not the skin's face: {pixels}")
        d.run("document.querySelector('canvas.skin-head').scrollIntoView({block: 'center'})")
        shot("skin-after-restart")
        steps.append(f"after a restart the player is signed in and the head's pixels are the skin's: {pixels}")

        d.run("document.querySelector('.device')?.scrollIntoView({block: 'center'})")
        click_button(d, "Отозвать устройство Этот компьютер")
        wait_for("the safety dialog", lambda: exists(d, "dialog.safety-dialog[open]"), 15)
        check("Вы выйдете из аккаунта на этом устройстве." in text_of(d, "dialog.safety-dialog"),
              "the dialog does not say the player will be signed out")
        shot("revoke-this-computer")
        click(d, "dialog.safety-dialog button[type=submit]")
        wait_for("the sign-out", lambda: exists(d, "button.account[aria-label='Войти в аккаунт']"), 30)
        check(not exists(d, "dialog.safety-dialog[open]"), "the safety dialog stayed open")
        shot("signed-out")
        steps.append("revoking this computer signed the player out")
    except (Failure, RuntimeError, OSError, KeyError, TypeError, StopIteration, ValueError) as failure:
        print("FAILED:", failure, file=sys.stderr)
        try:
            if x:
                x_shot("failure-screen")
            if d.session:
                shot("failure")
                print("states seen:", state_changes(d), file=sys.stderr)
        except Exception:
            pass
        return 1
    finally:
        for step in steps:
            print("ok -", step)
        d.end()
        end_processes((by_hand, driver_proc, server, *reversed(keyring_procs)))
        keep_launcher_logs(env, options.artifacts)
        shutil.rmtree(temp, ignore_errors=True)
    print("the demo plays from sign-in through chat, settings, a crash and a skin to sign-out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
