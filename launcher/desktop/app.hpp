#pragma once
// The top of the program below the window: the setup step that builds the shared state, and
// the command hook that every page call goes through.

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "auth/microsoft_flow.hpp"
#include "community/realtime_channel.hpp"
#include "core/error.hpp"
#include "desktop/launcher_state.hpp"
#include "desktop/shell_seam.hpp"

namespace varn {

class DesktopApp;

struct SetupOptions {
  SetupOptions(std::filesystem::path data, std::string policy)
      : data_dir(std::move(data)), policy_text(std::move(policy)) {}

  // Where the data folder lives; normally the platform's per-user data folder.
  std::filesystem::path data_dir;
  // The policy text to load; normally the one compiled into the program.
  std::string policy_text;
  // Tests pass loopback trust and endpoints here; the program keeps the defaults.
  LauncherStateOptions state;
  MicrosoftFlowOptions microsoft;
  RealtimeTiming realtime;
};

// The setup step: log, update leftovers, start-up line, shared state, background tasks.
// The shell runs it once on its main thread before it serves any page call.
Result<std::shared_ptr<DesktopApp>> app_setup(ShellSeam& shell);
Result<std::shared_ptr<DesktopApp>> app_setup(ShellSeam& shell, SetupOptions options);

// The command hook: true when the name is one of the launcher's commands (the call is then
// answered through its reply channel), false when it is not (the shell refuses it).
bool dispatch_command(DesktopApp& app, CommandCall call);

// The 29 command names, in table order.
std::span<const std::string_view> command_names();

}  // namespace varn
