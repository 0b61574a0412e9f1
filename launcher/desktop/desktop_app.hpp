#pragma once
// What the command hook works with: the shell, the async run time and the shared state.

#include <memory>

#include "base/async.hpp"
#include "desktop/launcher_state.hpp"
#include "desktop/shell_seam.hpp"

namespace varn {

class DesktopApp {
 public:
  DesktopApp(ShellSeam& shell, std::shared_ptr<Runtime> runtime, SharedLauncherState state)
      : shell_(shell), runtime_(std::move(runtime)), state_(std::move(state)) {}

  ShellSeam& shell() { return shell_; }
  Runtime& runtime() { return *runtime_; }
  const SharedLauncherState& state() const { return state_; }

 private:
  ShellSeam& shell_;
  std::shared_ptr<Runtime> runtime_;
  SharedLauncherState state_;
};

}  // namespace varn
