#pragma once
// The one shared record of the native side, built once by the setup step. The record never
// changes after it is built; what changes lives behind the locks and atomics of its fields.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/async.hpp"
#include "api/api_client.hpp"
#include "auth/session_store.hpp"
#include "base/url.hpp"
#include "builds/download_settings.hpp"
#include "core/error.hpp"
#include "core/operation.hpp"
#include "game/game_session.hpp"
#include "policy/policy.hpp"

namespace varn {

struct LauncherState {
  LauncherState(std::filesystem::path data, std::shared_ptr<StatePublisher> publisher, ApiClient client,
                SharedSessionStore sessions, std::optional<HttpClientOptions> client_options,
                GameTimings game_timings = {});

  const std::filesystem::path secrets_dir;
  const std::filesystem::path data_dir;
  const SharedPolicy policy;
  const ApiClient api;
  const SharedSessionStore session_store;
  // The settings the API client was built with; each build installation builds its own client
  // the same way (none: the release defaults).
  const std::optional<HttpClientOptions> http_options;
  OperationState ops;
  AsyncMutex crash_upload_lock;
  // Held while a self-update installs, so a second one never races on the staged file.
  std::atomic<bool> update_in_progress{false};
  // The running game's stop signal; the last crash report lives in `ops`.
  GameStopSlot game_stop;
  const GameTimings game_timings;
  // Opens checked payment pages and bot links; open_in_browser unless a test records them.
  std::function<Status(const Url&)> open_browser;

  DownloadSettings download_settings_snapshot();
  void set_download_settings(DownloadSettings settings);

 private:
  std::mutex download_settings_mutex_;
  DownloadSettings download_settings_;
};

using SharedLauncherState = std::shared_ptr<LauncherState>;

// What tests change: the HTTPS client's trust and time-outs, the session store's clock.
struct LauncherStateOptions {
  std::optional<HttpClientOptions> http;
  SessionStoreOptions sessions;
  GameTimings game;
  // None: the system browser.
  std::function<Status(const Url&)> open_browser;
};

// Data folder, policy, HTTPS client, secrets folder, then the record; the first failure is
// returned.
Result<SharedLauncherState> build_launcher_state(std::filesystem::path data_dir, std::shared_ptr<StatePublisher> publisher,
                                                 std::string_view policy_text, LauncherStateOptions options = {});

}  // namespace varn
