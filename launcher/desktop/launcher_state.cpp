/*
 * Builds the launcher's shared record from a data folder, a policy text and options, and keeps its
 * download settings behind a mutex. A failed check returns its error at once, so no half-built
 * record reaches a caller. Folders created before a later failure stay on disk.
 */
#include "desktop/launcher_state.hpp"

#include "core/managed_paths.hpp"
#include "core/system_helpers.hpp"

namespace varn {

// Members initialise in the header's declaration order, and that order matters: secrets_dir reads
// data before data_dir moves it away, policy is copied before client is moved, and
// download_settings_ reads the policy member set earlier.
LauncherState::LauncherState(std::filesystem::path data, std::shared_ptr<StatePublisher> publisher, ApiClient client,
                             SharedSessionStore sessions, std::optional<HttpClientOptions> client_options,
                             GameTimings timings)
    : secrets_dir(data / "secrets"),
      data_dir(std::move(data)),
      policy(client.policy),
      api(std::move(client)),
      session_store(std::move(sessions)),
      http_options(std::move(client_options)),
      ops(std::move(publisher)),
      game_timings(timings),
      download_settings_(initial_download_settings(*policy)) {}

// Hands out a copy made under the lock, so later changes never show in it.
DownloadSettings LauncherState::download_settings_snapshot() {
  std::lock_guard lock(download_settings_mutex_);
  return download_settings_;
}

void LauncherState::set_download_settings(DownloadSettings settings) {
  std::lock_guard lock(download_settings_mutex_);
  download_settings_ = settings;
}

Result<SharedLauncherState> build_launcher_state(std::filesystem::path data_dir, std::shared_ptr<StatePublisher> publisher,
                                                 std::string_view policy_text, LauncherStateOptions options) {
  // Links from the data folder down are refused; the folders above it are the user's own.
  if (auto ensured = ensure_managed_directory(data_dir, data_dir); !ensured) return fail(ensured.error());
  auto policy = load_policy(policy_text);
  if (!policy) return fail(policy.error());
  // The record built below still needs options.http, so it must not be moved here.
  auto http = build_api_http_client(options.http);
  if (!http) return fail(http.error());
  const std::filesystem::path secrets = data_dir / "secrets";
  if (auto ensured = ensure_managed_directory(secrets, data_dir); !ensured) return fail(ensured.error());
  // One policy object for the state, the API client and the session store.
  ApiClient client{std::make_shared<const Policy>(std::move(*policy)), std::move(*http)};
  // Must run before the next statement, which moves client away.
  auto sessions = new_session_store(client, secrets, std::move(options.sessions));
  auto state = std::make_shared<LauncherState>(std::move(data_dir), std::move(publisher), std::move(client),
                                               std::move(sessions), std::move(options.http), options.game);
  // An empty function selects the system browser.
  state->open_browser = options.open_browser ? std::move(options.open_browser)
                                             : [](const Url& url) { return open_in_browser(url); };
  return state;
}

}  // namespace varn
