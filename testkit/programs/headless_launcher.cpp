// The launcher without its window: the setup step over a data folder, then page commands in
// order through the dispatcher, as the page would send them. Prints a line for each state the
// launcher publishes ("state <key> <completed bytes> <total bytes>", then the game's process id
// where the state names one) and for each reply, so a test can tell how far it got; the
// installation crash test ends it with SIGKILL at a download progress it has read. A test that
// needs a whole launcher in a process of its own starts it here, never in a forked copy of
// itself: the test process runs threads, and its copy may hold locks nobody will release.
//
//   headless_launcher <config file>
//
// The config is JSON: {"data_dir", "policy" (text), "ca_pem", "machine_id",
// "executable" (optional: the file the shell names as the running executable; the restart then
// replaces this process for real), "commands": [...]}. Each entry of "commands" is either
// [name, arguments text], sent and waited for (an error reply ends the program with 1), or one
// of the program's own steps:
//   {"step": "send", "name": ..., "arguments": ...}  sent without waiting ("reply" when it comes)
//   {"step": "await_state", "state": ...}            until the launcher publishes that state
//   {"step": "await_word"}                           until the test writes a line to its input
//   {"step": "restart"}                              the restart the window shell performs
//   {"step": "hold"}                                 until its input ends
// The end of its input while it waits for a word also ends it ("input ended", status 0).

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop_app.hpp"
#include "testkit/headless_shell.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace varn;

std::mutex g_say_mutex;

void say(const std::string& line) {
  std::lock_guard lock(g_say_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Says its reply when it comes, on whichever thread answers.
class SayingReply : public ReplyChannel {
 public:
  explicit SayingReply(std::string name) : name_(std::move(name)) {}
  void resolve(std::string json_text) override { say("reply " + name_ + " ok " + json_text); }
  void reject(std::string json_text) override { say("reply " + name_ + " error " + json_text); }

 private:
  std::string name_;
};

// The states published so far, for the steps that wait for one.
class StatesSeen {
 public:
  void add(const std::string& state) {
    {
      std::lock_guard lock(mutex_);
      seen_.insert(state);
    }
    changed_.notify_all();
  }
  bool wait_for(const std::string& state, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.count(state) != 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> seen_;
};

// One line from the test; none at the end of the input.
bool read_word() {
  std::string line;
  return static_cast<bool>(std::getline(std::cin, line));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const Json config = Json::parse(testkit::read_text_file(argv[1]));
  SetupOptions options{config.at("data_dir").get<std::string>(), config.at("policy").get<std::string>()};
  HttpClientOptions http;
  http.extra_ca_pem = config.at("ca_pem").get<std::string>();
  http.connect_timeout = std::chrono::seconds(5);
  http.request_timeout = std::chrono::seconds(30);
  options.state.http = http;
  const std::string machine_id = config.at("machine_id").get<std::string>();
  options.state.sessions.read_machine_id = [machine_id] { return SysResult<std::string>(machine_id); };

  StatesSeen states;
  testkit::HeadlessShell shell;
  if (config.contains("executable")) {
    shell.set_executable_path(config.at("executable").get<std::string>());
    shell.replace_process_on_restart();
  }
  shell.set_emit_hook([&states](const testkit::EmittedEvent& event) {
    if (event.name != "launcher://state") return;
    const Json state = Json::parse(event.payload);
    const std::string key = state.value("state", "");
    std::string line = "state " + key + " " + std::to_string(state.value("completedBytes", 0ULL)) + " " +
                       std::to_string(state.value("totalBytes", 0ULL));
    if (state.contains("processId") && state["processId"].is_number()) {
      line += " " + std::to_string(state["processId"].get<std::uint64_t>());
    }
    say(line);
    states.add(key);
  });
  auto app = app_setup(shell, std::move(options));
  if (!app) {
    say("setup failed " + app.error().code);
    return 1;
  }
  for (const Json& command : config.at("commands")) {
    if (command.is_object()) {
      const std::string step = command.at("step").get<std::string>();
      if (step == "send") {
        const std::string name = command.at("name").get<std::string>();
        say("send " + name);
        if (!dispatch_command(**app, CommandCall{name, SecretString(command.at("arguments").get<std::string>()),
                                                 testkit::main_window(), std::make_shared<SayingReply>(name)})) {
          say("unknown " + name);
          return 1;
        }
      } else if (step == "await_state") {
        const std::string state = command.at("state").get<std::string>();
        if (!states.wait_for(state, std::chrono::seconds(60))) {
          say("no state " + state);
          return 1;
        }
      } else if (step == "await_word") {
        say("awaiting a word");
        if (!read_word()) {
          say("input ended");
          std::fflush(nullptr);
          ::_exit(0);
        }
      } else if (step == "restart") {
        say("restarting");
        shell.restart_application(config.at("executable").get<std::string>());
        say("the restart returned");
        return 1;
      } else if (step == "hold") {
        say("holding");
        while (read_word()) {
        }
        say("input ended");
        std::fflush(nullptr);
        ::_exit(0);
      } else {
        say("unknown step " + step);
        return 1;
      }
      continue;
    }
    const std::string name = command.at(0).get<std::string>();
    auto reply = std::make_shared<testkit::RecordingReply>();
    auto outcome = reply->outcome();
    say("call " + name);
    if (!dispatch_command(**app, CommandCall{name, SecretString(command.at(1).get<std::string>()),
                                             testkit::main_window(), reply})) {
      say("unknown " + name);
      return 1;
    }
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      say("no reply " + name);
      return 1;
    }
    const testkit::CallOutcome got = outcome.get();
    say("reply " + name + (got.ok ? " ok" : " error " + got.json_text));
    if (!got.ok) return 1;
  }
  return 0;
}
