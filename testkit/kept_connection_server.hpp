#pragma once
// A small TLS server on a loopback address that closes idle kept connections the ways real
// servers do, with the timing under the test's control: after `idle_close` without a request it
// stops serving the connection (a request that arrives from then on is read and dropped
// unanswered, as one that crossed the server's close on the wire), and `close_lag` later it sends
// its TLS close_notify and closes, with a TCP reset when asked (a balancer that aborts).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/test_ca.hpp"

namespace varn::testkit {

struct KeptConnectionServerOptions {
  std::string address = "127.0.0.1";  // any address of 127.0.0.0/8
  std::uint16_t port = 0;             // 0: the kernel picks one
  std::chrono::milliseconds idle_close{0};  // 0: a kept connection stays open until stop
  std::chrono::milliseconds close_lag{0};
  bool reset_after_close_notify = false;
  std::optional<int> announced_keep_alive;  // sends "Keep-Alive: timeout=<n>" with every reply
  std::string extra_reply_headers;          // raw "Name: value\r\n" lines added to every reply
  bool close_after_reply = false;           // "Connection: close", then close_notify and close
};

class KeptConnectionServer {
 public:
  explicit KeptConnectionServer(KeptConnectionServerOptions options = {},
                                const TestCertificates& certificates = test_certificates());
  ~KeptConnectionServer();
  KeptConnectionServer(const KeptConnectionServer&) = delete;
  KeptConnectionServer& operator=(const KeptConnectionServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const;  // "https://<address>:<port>" + target
  std::size_t connections_accepted() const { return accepted_.load(); }
  // Waits until no connection is open on the server's side (each one closed, and reset when
  // asked), at most `limit`; false when one is still open then.
  bool wait_until_all_closed(std::chrono::milliseconds limit) const;
  // Requests answered and requests dropped after the idle close, as "METHOD /path body".
  std::vector<std::string> served() const;
  std::vector<std::string> dropped() const;

 private:
  void serve(int peer);

  KeptConnectionServerOptions options_;
  std::uint16_t port_ = 0;
  int socket_ = -1;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable connection_ended_;
  std::size_t live_connections_ = 0;
  std::vector<std::string> served_;
  std::vector<std::string> dropped_;
  std::thread thread_;
};

}  // namespace varn::testkit
