#include "desktop/app.hpp"

#include "base/version.hpp"
#include "core/log.hpp"
#include "core/protected_secrets.hpp"
#include "desktop/desktop_app.hpp"
#include "platform/join_socket.hpp"
#include "platform/paths.hpp"
#include "updater/update_cleanup.hpp"

namespace varn {

Result<std::shared_ptr<DesktopApp>> app_setup(ShellSeam& shell) {
  auto data_dir = data_folder();
  if (!data_dir) {
    // The log is not open yet, so this error is not written anywhere but the shell's text.
    return fail(LauncherError{"DATA_DIR_UNAVAILABLE", "unknown path: the per-user data folder", false});
  }
  return app_setup(shell, SetupOptions{std::move(*data_dir), std::string(builtin_policy_text())});
}

Result<std::shared_ptr<DesktopApp>> app_setup(ShellSeam& shell, SetupOptions options) {
  init_logger(options.data_dir);
  if (auto executable = shell.executable_path()) finish_pending_update(*executable);
  write_log(LogLevel::info, LogTarget::startup, "Varnolet " + std::string(launcher_version()) + " linux/x86_64");
  // A launcher killed during a launch leaves its join socket's folder behind. Removed quietly:
  // the start-up line is the setup's one line in the log.
  (void)remove_stale_join_folders();

  auto publisher = std::make_shared<StatePublisher>(
      [&shell](std::string_view event, std::string payload) { shell.emit(event, std::move(payload)); });
  auto runtime = std::make_shared<Runtime>();
  auto state = build_launcher_state(std::move(options.data_dir), std::move(publisher), options.policy_text,
                                    std::move(options.state));
  if (!state) return fail(state.error());
  // Finds where the protection key is kept, and moves a key file into the keyring, before the
  // page asks for anything; on the blocking pool, which the run time joins before it ends.
  asio::post(runtime->blocking_pool(), [secrets = (*state)->secrets_dir] {
    (void)protected_secret_settle_key_store(secrets);
  });
  // One realtime task for the life of the process, started once the state exists.
  RealtimeEmit emit_realtime = [&shell](std::string payload) { shell.emit(kRealtimeEvent, std::move(payload)); };
  auto realtime = RealtimeChannel::start(runtime->executor(), std::move(emit_realtime), (*state)->session_store,
                                         options.realtime);
  auto flow = new_microsoft_flow(std::move(options.microsoft));
  return std::make_shared<DesktopApp>(shell, std::move(runtime), std::move(*state), std::move(flow),
                                      std::move(realtime));
}

}  // namespace varn
