#pragma once
// The one operation snapshot the page follows, the helpers through which an operation starts,
// changes state and ends, and the publisher that sends each snapshot to the page.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace varn {

inline constexpr std::string_view kStateEvent = "launcher://state";
inline constexpr std::string_view kInitialOperationMessage = "Выберите сервер после входа в аккаунт.";

struct OperationSnapshot {
  std::string state = "idle";
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_second = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::string message = std::string(kInitialOperationMessage);
  std::optional<std::string> code;
  std::optional<std::uint32_t> process_id;
  bool operator==(const OperationSnapshot&) const = default;
};

// All eight members in their fixed order; absent values are null, never left out.
nlohmann::ordered_json operation_snapshot_json(const OperationSnapshot& snapshot);
std::string serialize_operation_snapshot(const OperationSnapshot& snapshot);

// The crash report kept for the page until it is sent or the account changes.
struct CrashPreview {
  std::string id;
  std::string build_id;
  std::optional<std::int64_t> exit_code;
  std::int64_t created_at = 0;
  std::string report;
};

struct LastCrash {
  std::string account_key;
  CrashPreview preview;
};

// Sends every snapshot as the state event and logs each change of the state key.
class StatePublisher {
 public:
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;
  explicit StatePublisher(Emit emit) : emit_(std::move(emit)) {}
  void operator()(const OperationSnapshot& snapshot);

 private:
  std::mutex mutex_;
  std::string last_logged_key_;
  bool broken_ = false;  // set when a holder failed under the lock; skips the comparison
  Emit emit_;
};

// The operation part of the launcher state: the snapshot, the one-operation and cancel flags,
// the last crash, and the publisher.
class OperationState {
 public:
  explicit OperationState(std::shared_ptr<StatePublisher> publisher);

  std::shared_ptr<StatePublisher> publish_state;
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> operation_active{false};

 private:
  friend OperationSnapshot operation_snapshot(OperationState&);
  friend void update_operation(OperationState&, const std::function<void(OperationSnapshot&)>&);
  friend void reset_operation_counters(OperationState&);
  friend void clear_last_crash(OperationState&);
  friend void set_last_crash(OperationState&, LastCrash);
  friend std::optional<LastCrash> last_crash(OperationState&);
  friend bool clear_last_crash_if(OperationState&, std::string_view);

  // Held from the change until its event is handed on, so events reach the page in the order
  // the changes were made. Taken before `operation_mutex_`.
  std::mutex publish_order_mutex_;
  std::mutex operation_mutex_;
  OperationSnapshot operation_;
  std::mutex last_crash_mutex_;
  std::optional<LastCrash> last_crash_;
};

OperationSnapshot operation_snapshot(OperationState& ops);
// Changes the snapshot under its lock and publishes the result: the one road for direct
// writers (download progress, the running report) as well as the helpers below.
void update_operation(OperationState& ops, const std::function<void(OperationSnapshot&)>& change);
void set_operation_state(OperationState& ops, std::string_view key, std::string_view message);
void fail_operation(OperationState& ops, const LauncherError& error);
// The refusal while another operation or a game session holds the flag.
LauncherError operation_busy_error();
// Takes the operation flag (LAUNCH_ALREADY_ACTIVE when held), clears the cancel request and
// the last crash, and zeroes the counters without publishing.
Status begin_operation(OperationState& ops);
void reset_operation_counters(OperationState& ops);
// Publishes the failure first and only then releases the flag, so a stale failure can never
// overwrite the first state of the next operation.
void finish_operation_with_failure(OperationState& ops, const LauncherError& error);
void release_operation(OperationState& ops);

// Held by an operation from the moment it owns the flag. Its ordinary ends dismiss it (or end
// the operation through `fail`); any other end (an exception leaving the operation, its task
// destroyed unfinished) still frees the flag, after publishing the internal failure when an
// exception is the cause. `before_release`, when given, runs after the publication and before
// the flag is freed, on every end but a dismissal.
class OperationFlagGuard {
 public:
  explicit OperationFlagGuard(OperationState& ops, std::function<void()> before_release = {});
  OperationFlagGuard(const OperationFlagGuard&) = delete;
  OperationFlagGuard& operator=(const OperationFlagGuard&) = delete;
  ~OperationFlagGuard();

  // Ends the operation with `error` now: published first, then `before_release`, then the flag freed.
  void fail(const LauncherError& error) noexcept;
  // The owner ended the operation itself, or handed it on; nothing is left to do.
  void dismiss() noexcept { armed_ = false; }

 private:
  void publish(const LauncherError& error) noexcept;
  void release() noexcept;

  OperationState& ops_;
  std::function<void()> before_release_;
  int exceptions_at_start_;
  bool armed_ = true;
};
void clear_last_crash(OperationState& ops);
void set_last_crash(OperationState& ops, LastCrash crash);
std::optional<LastCrash> last_crash(OperationState& ops);
// Empties the slot only while it still holds the report `report_id`, so a crash stored by a
// later session is never lost. True when it emptied it.
bool clear_last_crash_if(OperationState& ops, std::string_view report_id);

}  // namespace varn
