#!/usr/bin/env bash
# The demo's whole path in the real window: a fresh demo state on ports of its own, one launcher
# built against it with WebDriver automation, then play_webdriver_test.py under Xvfb (WebDriver
# for most steps, XTest input for the game's crash button and the GTK file chooser),
# double_click_test.py (double-clicks on the launch bar as XTest pointer input),
# null_rows_test.py (null rows among the news, the products and the orders), and
# late_answers_test.py (page calls answered minutes late, a slow first install that stalls).
# Usage: demo/play_test.sh BUILD_DIR   (a configured build with the test suites, e.g. build/test)
# Screenshots land in BUILD_DIR/demo/play-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:?usage: demo/play_test.sh BUILD_DIR}" && pwd)

server=$build/demo/varn_demo_server
state=$build/demo/play-state
launcher_build=$build/demo/play-launcher
artifacts=$build/demo/play-artifacts

cmake --build "$build" --target varn_demo_server
rm -rf "$state" "$artifacts"
# Ports apart from the interactive demo's, so both can run side by side.
"$server" --state "$state" --init-only --api-port 47820 --files-port 47821 >/dev/null

cache=()
command -v ccache >/dev/null && cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$launcher_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOLET_TESTS=OFF \
  -DVARNOLET_AUTOMATION=ON -DVARNOLET_POLICY_FILE="$state/policy.json" -DVARNOLET_EXTRA_CA_FILE="$state/tls/ca.pem" \
  "${cache[@]}" >/dev/null
cmake --build "$launcher_build" -j"$(nproc)" --target varnolet

xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" python3 "$root/demo/play_webdriver_test.py" \
  --launcher "$launcher_build/varnolet" --server "$server" --state "$state" --artifacts "$artifacts"
# Double-clicks on the launch bar, as X pointer input, against the same demo state.
xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" python3 "$root/demo/double_click_test.py" \
  --launcher "$launcher_build/varnolet" --server "$server" --state "$state" --artifacts "$artifacts/double-click"
# Null rows among the news, the store's products and the orders: every page shows the other rows.
xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" python3 "$root/demo/null_rows_test.py" \
  --launcher "$launcher_build/varnolet" --server "$server" --state "$state" --artifacts "$artifacts/null-rows"
# Answers minutes late and a first install that stalls on the way, in one launcher session.
exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" python3 "$root/demo/late_answers_test.py" \
  --launcher "$launcher_build/varnolet" --server "$server" --state "$state" --artifacts "$artifacts/late-answers"
