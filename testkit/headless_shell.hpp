#pragma once
// A window shell without a window: records events, runs posted tasks on a queue the test
// drains, and answers calls through channels the test can wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell_seam.hpp"

namespace varn::testkit {

struct EmittedEvent {
  std::string name;
  std::string payload;
};

class HeadlessShell : public ShellSeam {
 public:
  void emit(std::string_view event, std::string payload_json) override;
  void post_to_main(std::function<void()> task) override;
  // None unless a test names a file (never the test binary: an update would replace it).
  std::optional<std::filesystem::path> executable_path() override;
  // Records the request and returns; no process is replaced unless the test asked for it.
  void restart_application(const std::filesystem::path& executable) override;
  // From now on the restart is the program's own: the process image is replaced for real. For a
  // launcher that a test runs in a child process of its own.
  void replace_process_on_restart();
  void set_executable_path(std::optional<std::filesystem::path> path);
  std::vector<std::filesystem::path> restarts() const;

  std::vector<EmittedEvent> events() const;
  // Called with every event right after it is recorded, on the emitting thread and outside the
  // shell's lock: lets a test act at the exact moment a state is published.
  void set_emit_hook(std::function<void(const EmittedEvent&)> hook);
  // Waits until at least `count` events were emitted.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void run_posted_tasks();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::shared_ptr<std::function<void(const EmittedEvent&)>> hook_;
  std::vector<std::function<void()>> posted_;
  std::optional<std::filesystem::path> executable_;
  std::vector<std::filesystem::path> restarts_;
  bool replace_process_ = false;
};

struct CallOutcome {
  bool ok = false;
  std::string json_text;
};

class RecordingReply : public ReplyChannel {
 public:
  void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
  void reject(std::string json_text) override { settle(false, std::move(json_text)); }
  std::future<CallOutcome> outcome() { return promise_.get_future(); }
  int replies() const { return replies_; }

 private:
  void settle(bool ok, std::string text);
  std::promise<CallOutcome> promise_;
  std::atomic<int> replies_{0};
};

CallingWindow main_window();
CallingWindow window_at(std::string label, std::optional<std::string> url);

}  // namespace varn::testkit
