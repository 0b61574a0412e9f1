// A launcher-like program built from the updater's own code, for the end-to-end test and the
// download bench: it starts as the launcher does (the executable's path read once, leftovers
// removed), writes one report line, and then, when its folder asks for it, installs the
// release from the configured API and restarts through the real exec, or only downloads the
// package and prints its figures. Built twice, with two version texts. Test builds only.
//
// Usage: update_probe <config folder> [arguments kept across the restart...]
// The config folder holds policy.json and ca.pem; a file "install" holds the channel to
// install; a file "bench" holds the channel to download from; with a file "game", a stand-in
// for the game runs during the installation and starts a process of its own, whose pid it
// writes to "helper.pid". A file "stuck-output" makes the standard output hold the restart's
// flush, for a standard output nobody reads: "buffered" leaves a line in its buffer, "locked"
// has a thread hold the stream's lock while it writes more than the pipe takes.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "policy/approved_sources.hpp"
#include "updater/process_services.hpp"
#include "updater/update_check.hpp"
#include "updater/update_cleanup.hpp"
#include "updater/update_install.hpp"

#ifndef VARN_PROBE_VERSION
#error "VARN_PROBE_VERSION names the version this build reports"
#endif

namespace varn {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void report(const fs::path& config, const std::string& line) {
  std::ofstream out(config / "report.txt", std::ios::app);
  out << line << '\n';
}

struct Client {
  ApiClient api;
  HttpClientOptions options;
};

std::optional<Client> make_client(const fs::path& config) {
  auto policy = load_policy(slurp(config / "policy.json"));
  if (!policy) return std::nullopt;
  HttpClientOptions options;
  options.extra_ca_pem = slurp(config / "ca.pem");
  options.use_system_ca_store = false;
  auto http = build_http_client(options);
  if (!http) return std::nullopt;
  return Client{ApiClient{std::make_shared<const Policy>(std::move(*policy)), std::move(*http)}, options};
}

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  return future.get();
}

int install(const fs::path& config, const fs::path& executable, const std::string& channel) {
  Runtime runtime;  // before the HTTPS clients, which complete their requests on it
  auto client = make_client(config);
  if (!client) return 4;
  std::atomic<bool> in_progress{false};
  OperationState ops(std::make_shared<StatePublisher>([](std::string_view, std::string) {}));
  UpdateInstallPieces pieces;
  pieces.api = client->api;
  pieces.make_download_client = [options = client->options] { return build_http_client(options); };
  pieces.ops = &ops;
  pieces.update_in_progress = &in_progress;
  pieces.current_version = VARN_PROBE_VERSION;
  pieces.executable = executable;
  pieces.restart = [](const fs::path& path) { restart_executable(path); };
  Status installed = run(runtime, install_update(std::move(pieces), channel));
  report(config, "failed " + (installed ? std::string("<returned>") : installed.error().code));
  return 3;
}

asio::awaitable<Result<std::uint64_t>> fetch_package(const Client& client, const std::string& channel) {
  Result<SecretBytes> reply = co_await fetch_release_record(client.api, channel);
  if (!reply) co_return fail(std::move(reply.error()));
  const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto record = verify_update_metadata(text, *client.api.policy, VARN_PROBE_VERSION, 0);
  if (!record) co_return fail(std::move(record.error()));
  auto source = approve_component_source(*client.api.policy, record->url, FileKind::project_core);
  if (!source) co_return fail(std::move(source.error()));
  auto http = build_http_client(client.options);
  if (!http) co_return fail(std::move(http.error()));
  auto package = co_await download_update_package(*record, *source, **http);
  if (!package) co_return fail(std::move(package.error()));
  if (auto checked = check_update_package(*record, *package); !checked) co_return fail(std::move(checked.error()));
  co_return package->size();
}

int bench(const fs::path& config, const std::string& channel) {
  Runtime runtime;  // before the HTTPS client, which completes its requests on it
  auto client = make_client(config);
  if (!client) return 4;
  const auto started = std::chrono::steady_clock::now();
  auto size = run(runtime, fetch_package(*client, channel));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!size) {
    std::printf("failed %s\n", size.error().code.c_str());
    return 3;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%llu seconds=%.3f peak_rss_kib=%ld\n", static_cast<unsigned long long>(*size), took.count(),
              usage.ru_maxrss);
  return 0;
}

int probe_main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path config = argv[1];
  // Read once, before anything could swap the file.
  const auto executable = running_executable_path();
  if (!executable) return 2;
  const bool backup_found = fs::exists(fs::symlink_status(backup_executable_path(*executable)));
  init_logger(config / "data");
  finish_pending_update(*executable);

  std::string arguments;
  for (int i = 2; i < argc; ++i) arguments += std::string(i > 2 ? "|" : "") + argv[i];
  report(config, std::string("version=") + VARN_PROBE_VERSION + " pid=" + std::to_string(::getpid()) +
                     " args=" + arguments + " backup_at_start=" + (backup_found ? "yes" : "no"));

  // Started as the launcher starts the game, and never released: the restart replaces the
  // process while it runs.
  std::optional<ChildProcess> game;
  if (fs::exists(config / "game")) {
    fs::remove(config / "game");
    ProcessCommand command{"/bin/sh",
                           {"-c", "sleep 600 & echo $! > helper.part && mv helper.part helper.pid; wait"},
                           config,
                           {{"PATH", "/usr/bin:/bin"}},
                           false};
    auto started = start_child_process(command);
    if (!started) return 5;
    game = std::move(*started);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(config / "helper.pid")) {
      if (std::chrono::steady_clock::now() > until) return 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (fs::exists(config / "stuck-output")) {
    const std::string how = slurp(config / "stuck-output");
    fs::remove(config / "stuck-output");
    if (how == "buffered") {
      std::fputs("a line the restart cannot write\n", stdout);
    } else if (how == "locked") {
      auto holding = std::make_shared<std::promise<void>>();
      std::future<void> held = holding->get_future();
      std::thread([holding] {
        static const std::string block(1 << 20, 'x');
        ::flockfile(stdout);
        holding->set_value();
        std::fwrite(block.data(), 1, block.size(), stdout);  // the lock is its own again: blocks in the write
      }).detach();
      held.wait();
    } else {
      return 2;
    }
  }
  if (fs::exists(config / "install")) {
    const std::string channel = slurp(config / "install");
    fs::remove(config / "install");
    return install(config, *executable, channel);
  }
  if (fs::exists(config / "bench")) return bench(config, slurp(config / "bench"));
  return 0;
}

}  // namespace
}  // namespace varn

int main(int argc, char** argv) { return varn::probe_main(argc, argv); }
