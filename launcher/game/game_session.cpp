/*
 * Follows a started game from hand-over to the release of the operation. The monitor polls for
 * admission, then waits for the JVM's exit or a stop, lets the output pumps finish, stores a crash
 * report if one is due, and frees the launcher last. stop_game reaches it from outside through the
 * shared cancel flag and the sender in the stop slot. That slot is emptied under its lock before
 * the operation is released, so a following launch finds it free.
 */
#include "game/game_session.hpp"

#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "game/game_operation_guard.hpp"

namespace varn {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kRunningMessage = "Minecraft process запущен. Admission подтверждается сервером.";
constexpr std::string_view kCrashedMessage =
    "Игра неожиданно завершилась. Просмотрите диагностику; отправка требует вашего согласия.";

// Gives a number from 0 to branches - 1, so `branches` must not be zero. The engine is per thread
// and needs no lock.
unsigned random_branch(unsigned branches) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return static_cast<unsigned>(engine() % branches);
}

// Waits for the pump to end, or until `deadline`; then aborts it and waits for the abort.
asio::awaitable<void> settle_pump(PumpTask& pump, std::chrono::steady_clock::time_point deadline) {
  if (!pump.done) co_return;
  // A deadline already in the past completes the timer at once, so a pump reached late is aborted
  // without a further grace period.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto ended = co_await (pump.done->receive() || timer.async_wait(asio::use_awaitable));
  if (ended.index() == 0) co_return;
  pump.request_abort();
  // The timer's win cancelled the first receive, so the same receiver is awaited again. The caller
  // reads the capture next, and the pump must have stopped writing to it by then.
  co_await pump.done->receive();
}

}  // namespace

void PumpTask::request_abort() {
  if (!strand) {
    abort.emit(asio::cancellation_type::all);
    return;
  }
  // The task stays alive until the signal has gone out, even if the pump ended meanwhile.
  asio::post(*strand, [self = shared_from_this()] { self->abort.emit(asio::cancellation_type::all); });
}

SharedPumpTask spawn_output_pump(const asio::any_io_executor& executor, ChildPipe pipe, std::string stream,
                                 SharedOutputCapture capture, SharedKnownSecrets secrets) {
  auto task = std::make_shared<PumpTask>();
  task->strand.emplace(asio::make_strand(executor));
  auto [sender, receiver] = make_one_shot<bool>();
  task->done.emplace(std::move(receiver));
  auto announce = std::make_shared<OneShotSender<bool>>(std::move(sender));
  // The handler holds the task, which keeps the abort signal alive for as long as the pump runs,
  // even if the caller drops its pointer. The exception is ignored: a pump that failed counts as
  // ended, and nobody waits for it forever.
  auto finished = [announce, task](std::exception_ptr) { announce->send(true); };
  auto pump = pump_game_output(std::move(pipe), std::move(stream), std::move(capture), std::move(secrets));
  asio::co_spawn(*task->strand, std::move(pump), asio::bind_cancellation_slot(task->abort.slot(), std::move(finished)));
  return task;
}

asio::strand<asio::any_io_executor> game_monitor_executor(const asio::any_io_executor& executor) {
  return asio::make_strand(executor);
}

asio::awaitable<void> monitor_game_session(std::shared_ptr<GameHandOver> session) {
  GamePieces& pieces = session->pieces;
  OperationState& ops = *pieces.install.ops;
  // However the monitor ends, an exception included, the stop slot is emptied and the flag freed.
  OperationFlagGuard operation = game_operation_guard(ops, *pieces.game_stop);
  const std::shared_ptr<std::atomic<bool>> cancel = ops.cancel_requested;
  const std::uint32_t pid = session->child.pid();
  JoinServer server(std::move(session->pipe), std::move(session->frame), cancel, pid, pieces.timings.join);
  ChildProcess& child = session->child;

  bool stopped = false;
  bool crashed = false;
  // Stays empty when the JVM is killed here or ends without a code; the crash report then shows
  // null.
  std::optional<std::int32_t> exit_code;
  std::optional<LauncherError> admission_error;
  bool decided = false;
  // Admission: the transport, the stop signal and the JVM's exit, the first branch looked at
  // chosen at random on every pass so that none is favoured when several are ready.
  while (!decided) {
    // With first = 2 the pass looks at the exit, then the transport, then the stop signal.
    const unsigned first = random_branch(3);
    for (unsigned k = 0; k < 3 && !decided; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (auto done = server.poll()) {
            if (!*done) admission_error = done->error();
            decided = true;
          }
          break;
        case 1:
          if (auto got = session->stop.try_receive()) {
            stopped = true;
            admission_error = launcher_error_recoverable("OPERATION_CANCELLED", "Игровая сессия остановлена.");
            decided = true;
          }
          break;
        default:
          // An exit before admission is an error whatever its code. Even 0 ends as a crash unless
          // the player asked for the stop.
          if (auto ended = child.try_wait()) {
            exit_code = ended->exit_code;
            admission_error = launcher_error_new("JVM_EXITED_EARLY",
                                                 "JVM завершилась до подключения обязательного VarnJoinProof mod.");
            decided = true;
          }
          break;
      }
    }
    if (decided) break;
    co_await server.until_next_pass();
  }

  if (!admission_error) {
    update_operation(ops, [pid](OperationSnapshot& snapshot) {
      snapshot.state = "running";
      snapshot.message = std::string(kRunningMessage);
      snapshot.process_id = pid;
    });
    if (pieces.timings.step_done) pieces.timings.step_done("join_round_trip");
    auto ended = co_await (child.async_wait() || session->stop.receive());
    ChildExit exit;
    if (ended.index() == 0) {
      exit = std::get<0>(ended);
    } else {
      stopped = true;
      child.kill();
      // The stop cancelled the first wait, so the exit is awaited again. The process has to be
      // gone before its output is settled and the operation freed.
      exit = co_await child.async_wait();
    }
    // stop_game sets the flag before it fires the sender. A game that dies between the two is
    // still reported as stopped, not as crashed.
    if (stopped || cancel->load()) {
      set_operation_state(ops, "exited", "Minecraft остановлен по вашему запросу.");
    } else if (!exit.exit_code) {
      crashed = true;
    } else {
      exit_code = exit.exit_code;
      if (*exit_code == 0) {
        set_operation_state(ops, "exited", "Minecraft завершён.");
      } else {
        crashed = true;
      }
    }
  } else {
    // A JVM that was not admitted must not outlive the operation, or a new launch could start
    // beside it.
    if (child.running()) {
      child.kill();
      co_await child.async_wait();
    }
    if (stopped || cancel->load() || admission_error->code == "OPERATION_CANCELLED") {
      fail_operation(ops, *admission_error);
    } else {
      crashed = true;
    }
  }

  // The pumps share one deadline, so two stuck pumps cost one grace period before they are
  // aborted, not two. Settling them comes before the report so that its tail holds the last
  // output.
  const auto deadline = std::chrono::steady_clock::now() + pieces.timings.pump_grace;
  for (const SharedPumpTask& pump : session->pumps) co_await settle_pump(*pump, deadline);

  if (crashed) {
    auto report = build_crash_report(std::move(session->crash_context), exit_code, *session->capture);
    // The report is stored before the state changes, so whoever sees "crashed" can already find
    // it. If building it failed, the state still becomes "crashed", just without a new report.
    if (report) set_last_crash(ops, std::move(*report));
    set_operation_state(ops, "crashed", kCrashedMessage);
  }
  {
    AsyncMutexGuard guard = co_await pieces.game_stop->lock.lock();
    pieces.game_stop->sender.reset();
  }
  release_operation(ops);
  // Once the flag is released a new launch may own it. Without the dismissal the guard's
  // destructor would clean up a second time and could free that launch's flag.
  operation.dismiss();
  server.release();
}

asio::awaitable<Status> stop_game(OperationState& ops, GameStopSlot& slot) {
  ops.cancel_requested->store(true);
  std::optional<OneShotSender<bool>> sender;
  {
    AsyncMutexGuard guard = co_await slot.lock.lock();
    // The swap takes the sender out, so a second stop finds the slot empty and gets
    // NO_GAME_PROCESS.
    std::swap(sender, slot.sender);
    if (sender) sender->send(true);
  }
  if (!sender) co_return fail(launcher_error_new("NO_GAME_PROCESS", "Активный Minecraft process отсутствует."));
  co_return Status{};
}

}  // namespace varn
