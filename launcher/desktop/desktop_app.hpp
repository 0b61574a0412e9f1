#pragma once
// What the command hook works with: the shell, the async run time and the shared state.

#include <memory>

#include "auth/microsoft_flow.hpp"
#include "base/async.hpp"
#include "community/realtime_channel.hpp"
#include "desktop/launcher_state.hpp"
#include "desktop/shell_seam.hpp"

namespace varn {

class DesktopApp : public std::enable_shared_from_this<DesktopApp> {
 public:
  DesktopApp(ShellSeam& shell, std::shared_ptr<Runtime> runtime, SharedLauncherState state, SharedMicrosoftFlow flow,
             std::shared_ptr<RealtimeChannel> realtime = {})
      : shell_(shell),
        runtime_(std::move(runtime)),
        state_(std::move(state)),
        flow_(std::move(flow)),
        realtime_(std::move(realtime)) {}
  // The realtime task lets go of the session store and its stream before the run time ends.
  ~DesktopApp() {
    if (realtime_) realtime_->stop();
  }
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  ShellSeam& shell() { return shell_; }
  Runtime& runtime() { return *runtime_; }
  const SharedLauncherState& state() const { return state_; }
  const SharedMicrosoftFlow& flow() const { return flow_; }

 private:
  ShellSeam& shell_;
  std::shared_ptr<Runtime> runtime_;
  SharedLauncherState state_;
  SharedMicrosoftFlow flow_;
  std::shared_ptr<RealtimeChannel> realtime_;
};

}  // namespace varn
