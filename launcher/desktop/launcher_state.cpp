#include "desktop/launcher_state.hpp"

#include "core/managed_paths.hpp"

namespace varn {

LauncherState::LauncherState(std::filesystem::path data, std::shared_ptr<StatePublisher> publisher,
                             SharedPolicy loaded_policy)
    : secrets_dir(data / "secrets"),
      data_dir(std::move(data)),
      policy(std::move(loaded_policy)),
      ops(std::move(publisher)),
      download_settings_(initial_download_settings(*policy)) {}

DownloadSettings LauncherState::download_settings_snapshot() {
  std::lock_guard lock(download_settings_mutex_);
  return download_settings_;
}

void LauncherState::set_download_settings(DownloadSettings settings) {
  std::lock_guard lock(download_settings_mutex_);
  download_settings_ = settings;
}

Result<SharedLauncherState> build_launcher_state(std::filesystem::path data_dir, std::shared_ptr<StatePublisher> publisher,
                                                 std::string_view policy_text) {
  // Links from the data folder down are refused; the folders above it are the user's own.
  if (auto ensured = ensure_managed_directory(data_dir, data_dir); !ensured) return fail(ensured.error());
  auto policy = load_policy(policy_text);
  if (!policy) return fail(policy.error());
  // The HTTPS client and the session store join here with the project API.
  const std::filesystem::path secrets = data_dir / "secrets";
  if (auto ensured = ensure_managed_directory(secrets, data_dir); !ensured) return fail(ensured.error());
  auto shared_policy = std::make_shared<const Policy>(std::move(*policy));
  return std::make_shared<LauncherState>(std::move(data_dir), std::move(publisher), std::move(shared_policy));
}

}  // namespace varn
