#pragma once
// What the command layer sees of the window shell: a call record per page call, events to the
// page and a way back onto the main thread. The GTK shell implements it; the test kit has a
// headless one, so the dispatcher and every command body run in tests without a window.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "platform/paths.hpp"
#include "updater/process_services.hpp"

namespace varn {

// The window a call came from, as the shell saw it when the call arrived on the main thread.
struct CallingWindow {
  std::string label;
  std::optional<std::string> url;  // none when the shell could not tell
};

// One reply or refusal goes back per call; both carry JSON text (member order and 64-bit
// integers survive). Callable from any thread: the shell hops to its main thread itself.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string json_text) = 0;
};

struct CommandCall {
  std::string name;
  SecretString arguments;  // the JSON text the page sent; may carry passwords, so it is wiped
  CallingWindow window;
  std::shared_ptr<ReplyChannel> reply;
};

class ShellSeam {
 public:
  virtual ~ShellSeam() = default;
  // Sends an event to every web view of the application; the payload is JSON text, delivered
  // as a value, never pasted into script. Callable from any thread; failures are dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void post_to_main(std::function<void()> task) = 0;
  // The running program's file as read once at start-up; none when it could not be read.
  virtual std::optional<std::filesystem::path> executable_path() { return running_executable_path(); }
  // The application restart: the exit clean-up (the standard streams flushed, the children's
  // process groups ended), `executable` started in place of this process with the same
  // arguments. It does not return here; a shell without a process of its own (tests) may
  // record the request and return.
  virtual void restart_application(const std::filesystem::path& executable) { restart_executable(executable); }
};

}  // namespace varn
