#pragma once
// The window shell: one GTK window labelled "main" with a WebKit view that shows the embedded
// page from varn://localhost, the page bridge, and the six permitted window operations.

#include <functional>
#include <string>

#include "core/error.hpp"
#include "desktop/shell_seam.hpp"
#include "shell/shell_config.hpp"

namespace varn {

struct ShellHooks {
  // Runs once on the main thread when the event loop starts, before any page call is served.
  std::function<Status(ShellSeam&)> setup;
  // Every page command; false when the name is not one of the launcher's commands.
  std::function<bool(CommandCall)> command;
};

// Shows the window and serves it until the application ends, then ends the process: status 0
// when the window closed, 101 after a fatal failure whose text goes to standard error.
// Returns only when the shell cannot be built (no display, for instance), with the reason.
std::string run_shell(AppContext context, ShellHooks hooks);

// Brings the main window to the front. Callable from any thread; does nothing before the
// window exists.
void present_main_window();

}  // namespace varn
