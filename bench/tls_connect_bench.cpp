// New TLS connections per second on one HTTPS client, beside `openssl s_time -new` to the same
// server in the same run. The server (a child process, on 127.0.0.1) answers each request and
// closes the connection, so every call of the client opens a new one, as calls do after a
// server closed its idle connections. The client trusts the system store and the test CA, as the
// launcher's does; s_time only does the handshake. What the client costs beyond s_time is its
// own work per connection (the trust store, the transfer set-up).
//
//   tls_connect_bench [--seconds N] [--runs N]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/http.hpp"
#include "forked_server.hpp"
#include "testkit/kept_connection_server.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ServerProcess {
  ForkedServer forked = fork_server([](const auto& ready) {
    varn::testkit::KeptConnectionServerOptions options;
    options.close_after_reply = true;
    varn::testkit::KeptConnectionServer server(options);
    ready(server.port());
  });
  std::uint16_t port = forked.port;

  ~ServerProcess() {
    close(forked.stop);
    int status = 0;
    waitpid(forked.child, &status, 0);
  }
};

varn::asio::awaitable<bool> one_call(varn::SharedHttpClient client, std::string url) {
  varn::HttpRequest request;
  request.url = std::move(url);
  auto response = co_await client->open(std::move(request));
  if (!response) {
    static bool told = false;
    if (!std::exchange(told, true)) std::fprintf(stderr, "first failure: %s\n", response.error().detail.c_str());
    co_return false;
  }
  varn::WipedBytes piece;
  for (;;) {
    auto more = co_await response->read_some(piece);
    if (!more) co_return false;
    if (!*more) break;
  }
  co_return response->status() == 200;
}

// Calls one after another for `seconds`; connections per second (each call opens one).
double client_rate(varn::Runtime& runtime, const std::string& url, double seconds, std::size_t& failed) {
  varn::HttpClientOptions options;
  options.extra_ca_pem = varn::testkit::test_certificates().ca_pem;
  auto client = varn::HttpClient::create(options);
  if (!client) std::exit(1);
  std::size_t done = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    auto call = varn::asio::co_spawn(runtime.executor(), one_call(*client, url), varn::asio::use_future);
    if (call.get()) ++done;
    else ++failed;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// openssl s_time's "N connections in T real seconds" as a rate.
double s_time_rate(std::uint16_t port, const std::string& ca_file, double seconds) {
  const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -CAfile " +
                              ca_file + " -time " + std::to_string(static_cast<int>(seconds)) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    long connections = 0;
    long real_seconds = 0;
    if (std::sscanf(line, "%ld connections in %ld real seconds", &connections, &real_seconds) == 2 && real_seconds > 0) {
      rate = static_cast<double>(connections) / static_cast<double>(real_seconds);
    }
  }
  pclose(pipe);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  // Made before the fork, so that the server's certificate and the client's CA are one set.
  (void)varn::testkit::test_certificates();
  ServerProcess server;
  const auto ca_file = std::filesystem::temp_directory_path() / ("varnolet-bench-ca-" + std::to_string(getpid()) + ".pem");
  {
    std::ofstream out(ca_file);
    out << varn::testkit::test_certificates().ca_pem;
  }
  varn::Runtime runtime;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  for (int run = 0; run < runs; ++run) {
    std::size_t failed = 0;
    const double client = client_rate(runtime, url, seconds, failed);
    const double reference = s_time_rate(server.port, ca_file.string(), seconds);
    std::printf("new TLS connections/s: client %.0f (%zu failed), openssl s_time -new %.0f, ratio %.2f\n", client,
                failed, reference, client > 0 ? reference / client : 0.0);
    std::fflush(stdout);
  }
  std::filesystem::remove(ca_file);
  return 0;
}
