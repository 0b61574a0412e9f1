#pragma once
// Header-only, for suites that link the desktop library. A launcher set up in a temporary data folder behind the headless shell, for driving the
// dispatcher the way the page does.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop_app.hpp"
#include "testkit/headless_shell.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/temp_dir.hpp"

namespace varn::testkit {

inline constexpr std::string_view kBuiltinLikePolicy = R"({
  "api_origin": "https://api.varnolet.test",
  "approved_sources": [],
  "manifest_public_keys": {},
  "minimum_sequence": {},
  "max_manifest_bytes": 4194304,
  "max_file_bytes": 2147483648,
  "max_build_bytes": 34359738368,
  "max_files": 100000,
  "download_concurrency": 4,
  "microsoft_client_id": null
})";

struct LauncherFixture {
  explicit LauncherFixture(std::string_view policy = kBuiltinLikePolicy,
                           const std::function<void(SetupOptions&)>& adjust = {}) {
    SetupOptions options{dir / "data", std::string(policy)};
    // The loopback test servers' CA, and short time-outs, so a test never waits on the network.
    HttpClientOptions http;
    http.extra_ca_pem = test_certificates().ca_pem;
    http.connect_timeout = std::chrono::seconds(5);
    http.request_timeout = std::chrono::seconds(20);
    options.state.http = http;
    if (adjust) adjust(options);
    auto made = app_setup(shell, std::move(options));
    if (made) app = std::move(*made);
    else error = made.error();
  }

  // The launcher goes on the test's thread, as its owner's: a command task that has just
  // answered may hold it a moment longer, and were that task its last holder, a run-time thread
  // would end the run time. A task still running after the bound is left to the run time's own
  // hand-off.
  ~LauncherFixture() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (app && app.use_count() > 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (app && app.use_count() > 1) std::fputs("LauncherFixture: a command task still holds the launcher\n", stderr);
    app.reset();
  }
  LauncherFixture(const LauncherFixture&) = delete;
  LauncherFixture& operator=(const LauncherFixture&) = delete;

  // Dispatches one call and waits for its reply; none when the name is not a command.
  std::optional<CallOutcome> call(std::string name, std::string arguments = "{}", CallingWindow window = main_window()) {
    auto reply = std::make_shared<RecordingReply>();
    auto outcome = reply->outcome();
    CommandCall command{std::move(name), SecretString(std::move(arguments)), std::move(window), reply};
    if (!dispatch_command(*app, std::move(command))) return std::nullopt;
    if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return CallOutcome{false, "<no reply>"};
    return outcome.get();
  }

  std::string log_text() const { return read_text_file(dir / "data" / "logs" / "launcher.log"); }

  TempDir dir;
  HeadlessShell shell;
  std::shared_ptr<DesktopApp> app;
  std::optional<LauncherError> error;
};

}  // namespace varn::testkit
