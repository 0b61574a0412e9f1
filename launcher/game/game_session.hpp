#pragma once
// One running game session: the pieces a launch needs from the launcher, the stop slot the
// page's stop command fires, and the monitor that admits the JVM through the join transport,
// reports "running", watches it to its end, collects its output, keeps a crash report when it
// crashed and then frees the operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/strand.hpp>

#include "auth/session_store.hpp"
#include "base/async.hpp"
#include "builds/build_installation.hpp"
#include "core/error.hpp"
#include "core/operation.hpp"
#include "game/crash_report.hpp"
#include "game/join_transport.hpp"
#include "game/output_capture.hpp"
#include "platform/child_process.hpp"

namespace varn {

// The running game's stop sender; only touched under `lock`.
struct GameStopSlot {
  AsyncMutex lock;
  std::optional<OneShotSender<bool>> sender;
};

struct GameTimings {
  JoinTimings join;
  std::chrono::milliseconds java_probe{15000};
  std::chrono::milliseconds pump_grace{2000};
  // Told the name of each launch step as it ends (the launch bench times them); none in use.
  std::function<void(std::string_view step)> step_done;
};

// What a launch and its session take from the launcher. `keep_alive` owns whatever the
// pointers point into, for as long as the session runs.
struct GamePieces {
  InstallPieces install;
  SessionStore* sessions = nullptr;
  GameStopSlot* game_stop = nullptr;
  GameTimings timings;
  std::function<std::optional<std::uint64_t>()> total_memory_bytes;  // none: the platform's
  // Set while the launcher installs an update of itself: its restart would end the game.
  const std::atomic<bool>* update_in_progress = nullptr;
  std::shared_ptr<void> keep_alive;
};

// One output pump task: aborted through `abort`, its end announced through `done`.
struct PumpTask : std::enable_shared_from_this<PumpTask> {
  asio::cancellation_signal abort;
  std::optional<OneShotReceiver<bool>> done;
  // The pump runs on its own strand, and the abort is emitted there: a cancellation signal
  // must not be emitted while the task it cancels runs on another thread.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  void request_abort();
};
using SharedPumpTask = std::shared_ptr<PumpTask>;
SharedPumpTask spawn_output_pump(const asio::any_io_executor& executor, ChildPipe pipe, std::string stream,
                                 SharedOutputCapture capture, SharedKnownSecrets secrets);

struct GameHandOver {
  GamePieces pieces;
  JoinPipe pipe;
  JoinFrame frame;
  OneShotReceiver<bool> stop;
  ChildProcess child;
  std::vector<SharedPumpTask> pumps;
  CrashContext crash_context;
  SharedOutputCapture capture;
};

asio::awaitable<void> monitor_game_session(std::shared_ptr<GameHandOver> session);

// Where the monitor runs: a strand of its own. Its waits race with `||`; were the branches to
// complete on two run-time threads at once, the cancellation one of them emits into the other
// could reach a handler the other has just freed.
asio::strand<asio::any_io_executor> game_monitor_executor(const asio::any_io_executor& executor);

// The command body after the caller check: the cancel flag set, the stop sender fired, or
// NO_GAME_PROCESS when there was none.
asio::awaitable<Status> stop_game(OperationState& ops, GameStopSlot& slot);

}  // namespace varn
