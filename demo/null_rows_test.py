#!/usr/bin/env python3
"""Rows the page cannot show, in the real window against the demo server started with
--null-rows: a null among the news, the store's products and the player's orders. The home page
at start-up, the news page and the store (signed out, then signed in with the player's orders)
must each show every other row, with the frame and no internal-error text.

Needs a launcher built with automation and the policy and CA of the state folder, and the demo
server built from the same tree (demo/play_test.sh builds both). Run under an X server.
Usage: null_rows_test.py --launcher PATH --server PATH --state DIR --artifacts DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window import (Failure, check, demo_options, end_processes, ends_with_this_test,  # noqa: E402
                         keep_launcher_logs, open_page, private_profile_env, server_logged, sign_in,
                         start_demo_server, wait_for)
from webdriver_test import AttachedDriver, free_port  # noqa: E402

USER = "demo"
PASSWORD = "varnolet-demo"
INTERNAL_ERROR = "Внутренняя ошибка лаунчера"
# What the demo project lists around its null rows, in order.
NEWS = ["Добро пожаловать в демо Varnolet", "Творчество на обслуживании", "Подписанная сборка"]
PRODUCTS = ["Ранг «Искатель»", "1 000 монет", "5 000 монет"]
ORDERS = ["Ранг «Искатель»"]

# The page as far as these checks read it: whether a page or the frame failed, and the rows shown.
SHOWN = """
const texts = (css) => [...document.querySelectorAll(css)].map(e => e.innerText.trim());
return {
  failed: document.querySelector('.page-failure') !== null || document.body.innerText.includes(arguments[0]),
  frame: document.querySelector('.sidebar') !== null,
  news: texts('.news-card h3'),
  products: texts('.product h3'),
  orders: texts('.order strong'),
};
"""


def rows_shown(d, where, key, expected):
    """Waits until `where` shows the `expected` rows under `key`; a failed page ends the wait."""
    def probe():
        shown = d.run(SHOWN, INTERNAL_ERROR)
        if shown["failed"] or not shown["frame"]:
            raise Failure(f"{where}: the page failed to render: {shown}")
        return shown if shown[key] == expected else None
    return wait_for(f"{where}: {key} {expected}", probe, 30)


def main():
    options, driver_exe = demo_options()
    temp = tempfile.mkdtemp(prefix="vnr-")
    env = private_profile_env(temp)
    inspector_port = free_port()
    env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector_port}"
    server, server_log_path = start_demo_server(options, "--null-rows")
    launcher = None
    attached = None
    steps = []
    try:
        wait_for("the demo server", lambda: server_logged(server, server_log_path, "ready\n"), 60)
        with open(os.path.join(options.artifacts, "launcher-output.log"), "wb") as output:
            launcher = subprocess.Popen([options.launcher], env=env, stdout=output, stderr=subprocess.STDOUT,
                                        preexec_fn=ends_with_this_test)
        attached = AttachedDriver(driver_exe, inspector_port, env, os.path.join(options.artifacts, "webdriver.log"))
        d = attached.d

        rows_shown(d, "the home page at start-up", "news", NEWS)
        steps.append("the home page at start-up shows the three news around the null one")
        open_page(d, "Новости")
        rows_shown(d, "the news page", "news", NEWS)
        steps.append("the news page shows the three news")
        open_page(d, "Магазин")
        shown = rows_shown(d, "the store signed out", "products", PRODUCTS)
        check(shown["orders"] == [], f"orders shown signed out: {shown['orders']}")
        steps.append("the store shows the three products around the null ones")

        sign_in(d, ".launchbar button.primary.play", USER, PASSWORD)
        shown = rows_shown(d, "the store signed in", "orders", ORDERS)
        check(shown["products"] == PRODUCTS, f"the products after sign-in: {shown['products']}")
        steps.append("signed in, the store shows the paid order around the null ones, and the products")
        open_page(d, "Главная")
        rows_shown(d, "the home page signed in", "news", NEWS)
        steps.append("the home page signed in still shows the three news")
        check(launcher.poll() is None, f"the launcher ended with {launcher.returncode}")
    except (Failure, RuntimeError, OSError, KeyError, TypeError, ValueError, subprocess.TimeoutExpired) as failure:
        print("FAILED:", failure, file=sys.stderr)
        try:
            if attached and launcher and launcher.poll() is None:
                attached.d.screenshot(os.path.join(options.artifacts, "failure.png"))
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
    print("null rows leave the other news, products and orders on their pages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
