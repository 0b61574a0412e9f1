/*
 * Records what the program asks of its window, so a test can drive and inspect it without one.
 * Events, posted tasks and restart requests go into lists under one mutex, and the getters return
 * copies of them. The emit hook, the posted tasks and a real restart run after that mutex is
 * released, so they can call back into the shell.
 */
#include "testkit/headless_shell.hpp"

namespace varn::testkit {

void HeadlessShell::emit(std::string_view event, std::string payload_json) {
  // Shared ownership keeps the function alive during the call, even when set_emit_hook replaces it
  // meanwhile.
  std::shared_ptr<std::function<void(const EmittedEvent&)>> hook;
  EmittedEvent copy;
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    hook = hook_;
    // Copied under the lock, since another thread's emit can reallocate events_ and leave a
    // reference dangling.
    if (hook) copy = events_.back();
  }
  changed_.notify_all();
  if (hook) (*hook)(copy);
}

void HeadlessShell::set_emit_hook(std::function<void(const EmittedEvent&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = hook ? std::make_shared<std::function<void(const EmittedEvent&)>>(std::move(hook)) : nullptr;
}

void HeadlessShell::post_to_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

std::optional<std::filesystem::path> HeadlessShell::executable_path() {
  std::lock_guard lock(mutex_);
  return executable_;
}

void HeadlessShell::restart_application(const std::filesystem::path& executable) {
  {
    std::lock_guard lock(mutex_);
    restarts_.push_back(executable);
    if (!replace_process_) return;
  }
  ShellSeam::restart_application(executable);
}

void HeadlessShell::replace_process_on_restart() {
  std::lock_guard lock(mutex_);
  replace_process_ = true;
}

void HeadlessShell::set_executable_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  executable_ = std::move(path);
}

std::vector<std::filesystem::path> HeadlessShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool HeadlessShell::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void HeadlessShell::run_posted_tasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // A task posted by a running task lands in the emptied queue and waits for the next run.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

// The counter admits the first reply alone, because a second set_value on the promise would throw.
void RecordingReply::settle(bool ok, std::string text) {
  // A second reply is a fault of the caller; count it so tests can see it.
  if (replies_.fetch_add(1) == 0) promise_.set_value(CallOutcome{ok, std::move(text)});
}

CallingWindow main_window() { return CallingWindow{"main", "varn://localhost/index.html"}; }

CallingWindow window_at(std::string label, std::optional<std::string> url) {
  return CallingWindow{std::move(label), std::move(url)};
}

}  // namespace varn::testkit
