// varn_demo_server: the demo project on loopback, until SIGINT or SIGTERM.
//
//   varn_demo_server --state DIR [--init-only] [--api-port N] [--files-port N]
//                    [--jvm PATH] [--game-jar PATH] [--join-proof-jar PATH] [--control-port N]
//                    [--world-kib-per-second N] [--null-rows]
//
// --control-port serves, on 127.0.0.1 and plain HTTP, what benches and tests steer the demo
// with: POST /chat-burst?count=N&seconds=S has the chat partner post N messages over S seconds,
// GET /chat-burst reports when each was posted and when its read mark arrived, and
// POST /files-hold?seconds=S has the download origin send nothing for S seconds, as a server
// that stops sending mid-file, and POST /news-late?seconds=A,B,... has the next news reads
// answered A, B, ... seconds late, as a slow project API.
// --world-kib-per-second paces the world file's first downloads (a first install that takes
// minutes); 0 serves it at full speed.
// --null-rows puts a null among the news, the store's products and every player's orders, and
// gives each player one paid order: rows the page must leave out while it shows the others.
// --init-only makes the state folder (TLS, signing key, ports, the launcher's policy and CA) and
// exits: the demo launcher is configured from it before the server first runs. The ports apply
// to a new state folder only. One server per state folder: a second one exits with status 3.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "demo/demo_project.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn::demo;

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "varn_demo_server: " << problem << "\n"
            << "usage: varn_demo_server --state DIR [--init-only] [--api-port N] [--files-port N]\n"
            << "                        [--jvm PATH] [--game-jar PATH] [--join-proof-jar PATH] [--control-port N]\n"
            << "                        [--world-kib-per-second N] [--null-rows]\n";
  std::exit(2);
}

std::uint16_t port_of(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used == text.size() && value >= 1024 && value <= 65535) return static_cast<std::uint16_t>(value);
  } catch (const std::exception&) {
  }
  usage("a port is a number from 1024 to 65535: " + text);
}

// A whole number from `low` to `high` in the query parameter `name`, or none.
std::optional<long> bounded_parameter(const httplib::Request& request, const char* name, long low, long high) {
  const std::string text = request.get_param_value(name);
  try {
    std::size_t used = 0;
    const long value = std::stol(text, &used);
    if (used == text.size() && value >= low && value <= high) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The benches' control routes on loopback; see the usage at the top.
class ControlServer {
 public:
  ControlServer(DemoServer& server, std::uint16_t port) {
    http_.Post("/chat-burst", [&server](const httplib::Request& request, httplib::Response& response) {
      const auto count = bounded_parameter(request, "count", 1, 100000);
      const auto seconds = bounded_parameter(request, "seconds", 0, 3600);
      if (!count || !seconds) {
        response.status = 400;
        response.set_content("count is 1 to 100000 and seconds 0 to 3600\n", "text/plain");
        return;
      }
      server.community().post_burst(static_cast<std::size_t>(*count), std::chrono::seconds(*seconds));
      response.status = 202;
      response.set_content(nlohmann::ordered_json{{"queued", *count}}.dump(), "application/json");
    });
    http_.Get("/chat-burst", [&server](const httplib::Request&, httplib::Response& response) {
      response.set_content(server.community().burst_report().dump(), "application/json");
    });
    http_.Post("/news-late", [&server](const httplib::Request& request, httplib::Response& response) {
      // seconds=15,40: the next news reads are answered that late, in order.
      std::deque<std::chrono::milliseconds> delays;
      std::string list = request.get_param_value("seconds");
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        try {
          std::size_t used = 0;
          const std::string item = list.substr(start, end - start);
          const long seconds = std::stol(item, &used);
          if (used != item.size() || seconds < 0 || seconds > 600) throw std::out_of_range(item);
          delays.emplace_back(seconds * 1000);
        } catch (const std::exception&) {
          response.status = 400;
          response.set_content("seconds is a list of 0 to 600\n", "text/plain");
          return;
        }
        start = end + 1;
      }
      std::lock_guard lock(server.slow_reads().mutex);
      server.slow_reads().news_delays = std::move(delays);
      response.status = 204;
    });
    http_.Post("/files-hold", [&server](const httplib::Request& request, httplib::Response& response) {
      const auto seconds = bounded_parameter(request, "seconds", 1, 600);
      if (!seconds) {
        response.status = 400;
        response.set_content("seconds is 1 to 600\n", "text/plain");
        return;
      }
      server.files().hold(std::chrono::seconds(*seconds));
      response.status = 204;
    });
    if (!http_.bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("the control port " + std::to_string(port) + " cannot be bound");
    }
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~ControlServer() {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  httplib::Server http_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> state_folder;
  bool init_only = false;
  std::uint16_t api_port = kDefaultApiPort;
  std::uint16_t files_port = kDefaultFilesPort;
  std::optional<std::uint16_t> control_port;
  DemoServerOptions options;
  options.game = {VARN_DEMO_JVM, VARN_DEMO_GAME_JAR, VARN_DEMO_JOIN_PROOF_JAR};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(argument + " needs a value");
      return argv[++i];
    };
    if (argument == "--state") state_folder = value();
    else if (argument == "--init-only") init_only = true;
    else if (argument == "--api-port") api_port = port_of(value());
    else if (argument == "--files-port") files_port = port_of(value());
    else if (argument == "--jvm") options.game.jvm = value();
    else if (argument == "--game-jar") options.game.game_jar = value();
    else if (argument == "--join-proof-jar") options.game.join_proof_jar = value();
    else if (argument == "--control-port") control_port = port_of(value());
    else if (argument == "--null-rows") options.null_rows = true;
    else if (argument == "--world-kib-per-second") {
      // Pieces of 16 KiB with the pause that gives this pace.
      const std::string text = value();
      unsigned long pace = 0;
      try {
        std::size_t used = 0;
        pace = std::stoul(text, &used);
        if (used != text.size() || pace > 1024 * 1024) throw std::out_of_range(text);
      } catch (const std::exception&) {
        usage("--world-kib-per-second is a number from 0 to 1048576: " + text);
      }
      options.pace.piece_bytes = pace == 0 ? 0 : 16 * 1024;
      options.pace.pause = std::chrono::milliseconds(pace == 0 ? 0 : 16 * 1000 / pace);
    }
    else usage("unknown argument " + argument);
  }
  if (!state_folder) usage("--state is required");

  try {
    const DemoState state = open_demo_state(*state_folder, api_port, files_port);
    if (init_only) {
      std::cout << "policy: " << state.policy_file().string() << "\nca: " << state.ca_file().string() << "\n";
      return 0;
    }

    const fs::path lock_path = state.folder / "server.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      std::cerr << "varn_demo_server: a demo server already runs for " << state.folder.string() << "\n";
      return 3;
    }

    // Signals are taken by sigwait below; every server thread inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // Not a stop: SIGUSR1 cuts the realtime stream, as a network blip would.
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    DemoServer server(state, options);
    std::optional<ControlServer> control;
    if (control_port) control.emplace(server, *control_port);
    std::cout << "api: " << server.api_origin() << "\nfiles: " << server.files_origin() << "\nuser: " << kDemoUsername
              << "\npassword: " << kDemoPassword << "\nready" << std::endl;
    int received = 0;
    for (;;) {
      sigwait(&stop_signals, &received);
      if (received != SIGUSR1) break;
      server.drop_realtime();
      std::cout << "realtime dropped" << std::endl;
    }
    control.reset();
    server.stop();
    std::cout << "stopped" << std::endl;
    ::close(lock);
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "varn_demo_server: " << failure.what() << "\n";
    return 1;
  }
}
