/*
 * Keeps the shared snapshot of the current operation, sends each published change to the page and
 * logs changes of the state key. set_operation_state and fail_operation both go through
 * update_operation, which hands a copy to StatePublisher. begin_operation takes the atomic flag
 * before it resets anything, and the flag must be released only after the last state is published;
 * OperationFlagGuard keeps that order when an exception or its own fail ends the operation.
 */
#include "core/operation.hpp"

#include <exception>
#include <utility>

#include "base/json.hpp"
#include "core/log.hpp"

namespace varn {

nlohmann::ordered_json operation_snapshot_json(const OperationSnapshot& snapshot) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["state"] = snapshot.state;
  value["completedBytes"] = snapshot.completed_bytes;
  value["totalBytes"] = snapshot.total_bytes;
  value["bytesPerSecond"] = snapshot.bytes_per_second;
  value["etaSeconds"] = optional_json(snapshot.eta_seconds);
  value["message"] = snapshot.message;
  value["code"] = optional_json(snapshot.code);
  value["processId"] = optional_json(snapshot.process_id);
  return value;
}

std::string serialize_operation_snapshot(const OperationSnapshot& snapshot) {
  return write_json(operation_snapshot_json(snapshot));
}

// Serialises before taking the lock, so an exception from that reaches the caller. The log
// compares only the state key: a new message or counter under the same key is sent but not logged.
void StatePublisher::operator()(const OperationSnapshot& snapshot) {
  std::string payload = serialize_operation_snapshot(snapshot);
  std::lock_guard lock(mutex_);
  if (!broken_) {
    try {
      if (snapshot.state != last_logged_key_) {
        std::string line = snapshot.state;
        line += ' ';
        line += snapshot.code ? *snapshot.code : std::string("-");
        line += ' ';
        line += snapshot.message;
        write_log(LogLevel::info, LogTarget::launch, line);
        last_logged_key_ = snapshot.state;
      }
    } catch (...) {
      // One failure here stops logging for the life of this publisher; events are still sent
      // below.
      broken_ = true;
    }
  }
  // Emitted under the lock: the shell queues events in call order.
  try {
    // The callback must not update the same OperationState: this mutex and publish_order_mutex_
    // are both held, and neither is recursive.
    if (emit_) emit_(kStateEvent, std::move(payload));
  } catch (...) {
    // A failure to deliver the event is dropped.
  }
}

OperationState::OperationState(std::shared_ptr<StatePublisher> publisher) : publish_state(std::move(publisher)) {}

OperationSnapshot operation_snapshot(OperationState& ops) {
  std::lock_guard lock(ops.operation_mutex_);
  return ops.operation_;
}

void update_operation(OperationState& ops, const std::function<void(OperationSnapshot&)>& change) {
  std::lock_guard order(ops.publish_order_mutex_);
  OperationSnapshot copy;
  {
    std::lock_guard lock(ops.operation_mutex_);
    // Runs under operation_mutex_, so `change` must not call operation_snapshot or another helper
    // that locks it. If it throws, nothing is published, but edits already made stay.
    change(ops.operation_);
    copy = ops.operation_;
  }
  if (ops.publish_state) (*ops.publish_state)(copy);
}

void set_operation_state(OperationState& ops, std::string_view key, std::string_view message) {
  update_operation(ops, [&](OperationSnapshot& snapshot) {
    snapshot.state = std::string(key);
    snapshot.message = std::string(message);
    snapshot.code.reset();
    if (key != "running") snapshot.process_id.reset();
  });
}

void fail_operation(OperationState& ops, const LauncherError& error) {
  update_operation(ops, [&](OperationSnapshot& snapshot) {
    snapshot.state = error.code == "OPERATION_CANCELLED" ? "cancelled" : "failed";
    snapshot.message = error.message;
    snapshot.code = error.code;
    snapshot.process_id.reset();
  });
}

LauncherError operation_busy_error() {
  return launcher_error_new("LAUNCH_ALREADY_ACTIVE", "Одна операция или игровая сессия уже выполняется.");
}

Status begin_operation(OperationState& ops) {
  bool expected = false;
  // The weak form could fail although the flag is free. A refused caller returns before the
  // resets, so it cannot wipe the cancel request of the operation that holds the flag.
  if (!ops.operation_active.compare_exchange_strong(expected, true)) return fail(operation_busy_error());
  ops.cancel_requested->store(false);
  clear_last_crash(ops);
  reset_operation_counters(ops);
  return {};
}

// State, message, code and process id stay as the previous operation left them until the next
// update.
void reset_operation_counters(OperationState& ops) {
  std::lock_guard lock(ops.operation_mutex_);
  ops.operation_.completed_bytes = 0;
  ops.operation_.total_bytes = 0;
  ops.operation_.bytes_per_second = 0;
  ops.operation_.eta_seconds.reset();
}

void finish_operation_with_failure(OperationState& ops, const LauncherError& error) {
  fail_operation(ops, error);
  release_operation(ops);
}

void release_operation(OperationState& ops) { ops.operation_active.store(false); }

// Counts the exceptions already in flight, so a guard made during unwinding is judged rightly: 1
// at the start and 1 at the end publishes nothing, 2 at the end publishes the failure.
OperationFlagGuard::OperationFlagGuard(OperationState& ops, std::function<void()> before_release)
    : ops_(ops), before_release_(std::move(before_release)), exceptions_at_start_(std::uncaught_exceptions()) {}

OperationFlagGuard::~OperationFlagGuard() {
  if (!armed_) return;
  // A task destroyed unfinished by the run time's end publishes nothing: the window it would
  // tell may be gone already.
  if (std::uncaught_exceptions() > exceptions_at_start_) publish(internal_error());
  release();
}

void OperationFlagGuard::fail(const LauncherError& error) noexcept {
  if (!armed_) return;
  publish(error);
  release();
}

void OperationFlagGuard::publish(const LauncherError& error) noexcept {
  try {
    fail_operation(ops_, error);
  } catch (...) {
    // Nothing more can be told; the flag is freed all the same.
  }
}

void OperationFlagGuard::release() noexcept {
  // Disarmed first, so that after fail() the destructor returns at once and before_release_ does
  // not run twice.
  armed_ = false;
  if (before_release_) {
    try {
      before_release_();
    } catch (...) {
    }
  }
  release_operation(ops_);
}

void clear_last_crash(OperationState& ops) {
  std::lock_guard lock(ops.last_crash_mutex_);
  ops.last_crash_.reset();
}

void set_last_crash(OperationState& ops, LastCrash crash) {
  std::lock_guard lock(ops.last_crash_mutex_);
  ops.last_crash_ = std::move(crash);
}

bool clear_last_crash_if(OperationState& ops, std::string_view report_id) {
  std::lock_guard lock(ops.last_crash_mutex_);
  // Compared and emptied under one hold of the lock, so no other crash can be stored in between.
  if (!ops.last_crash_ || ops.last_crash_->preview.id != report_id) return false;
  ops.last_crash_.reset();
  return true;
}

std::optional<LastCrash> last_crash(OperationState& ops) {
  std::lock_guard lock(ops.last_crash_mutex_);
  return ops.last_crash_;
}

}  // namespace varn
