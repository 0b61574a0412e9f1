// The launcher without its window: the setup step over a data folder, then page commands in
// order through the dispatcher, as the page would send them. Prints a line for each state the
// launcher publishes ("state <key> <completed bytes> <total bytes>") and for each reply, so a
// test can tell how far it got; the installation crash test ends it with SIGKILL at a
// download progress it has read.
//
//   headless_launcher <config file>
//
// The config is JSON: {"data_dir", "policy" (text), "ca_pem", "machine_id",
// "commands": [[name, arguments text], ...]}.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop_app.hpp"
#include "testkit/headless_shell.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace varn;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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

  testkit::HeadlessShell shell;
  shell.set_emit_hook([](const testkit::EmittedEvent& event) {
    if (event.name != "launcher://state") return;
    const Json state = Json::parse(event.payload);
    say("state " + state.value("state", "") + " " + std::to_string(state.value("completedBytes", 0ULL)) + " " +
        std::to_string(state.value("totalBytes", 0ULL)));
  });
  auto app = app_setup(shell, std::move(options));
  if (!app) {
    say("setup failed " + app.error().code);
    return 1;
  }
  for (const Json& command : config.at("commands")) {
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
