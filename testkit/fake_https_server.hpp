#pragma once
// An HTTPS server in the test process, on 127.0.0.1 with a port the kernel picks, under the
// per-run test CA. Each test installs route lambdas (exact method and path), reads back a journal
// of what arrived, and scripts faults: a status, a redirect, a delay, a stall, a trickle, a
// truncated or endless body, a dropped connection. Also two raw listeners for failures below
// TLS, and a TLS server that dies after reading a request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "testkit/test_ca.hpp"

namespace varn::testkit {

struct RecordedRequest {
  std::string method;
  std::string path;   // the request target before "?", as sent (not decoded)
  std::string query;  // after "?", as sent; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's end of the connection: one port, one connection

  // The first value of a header (name compared without letter case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class FakeHttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `port` 0 lets the kernel pick one; another value binds exactly that port or throws.
  // httplib gives each open connection a thread of its own for as long as it stays open:
  // `threads` bounds how many connections are served at once (more wait for a thread).
  // A kept connection idle for `idle_limit` (whole seconds, at least one) is closed the way a
  // server or load balancer closes it: a TLS close_notify, then the TCP close.
  explicit FakeHttpsServer(const TestCertificates& certificates = test_certificates(), std::uint16_t port = 0,
                           std::size_t threads = 8, std::chrono::seconds idle_limit = std::chrono::seconds(1));
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                     // "https://127.0.0.1:<port>"
  std::string url(std::string_view target) const;  // origin() + target

  // Installs (or replaces) the handler of one method and exact path; safe while serving.
  void route(std::string method, std::string path, Handler handler);
  // For requests no route matches; by default an empty 404.
  void set_fallback(Handler handler);

  std::vector<RecordedRequest> journal() const;
  std::size_t request_count() const;
  // A long-running server keeps no journal: it would grow without end and hold every body.
  void keep_journal(bool keep);

  // Ends stalls and delays, stops serving and joins the server thread; the destructor calls it.
  void stop();

  // --- scripted replies and faults
  static Handler respond(int status, std::string body = {}, std::string content_type = "application/json");
  static Handler redirect(int status, std::string location);
  // Waits (until the server stops at the latest), then runs `then`.
  Handler delayed(std::chrono::milliseconds delay, Handler then) const;
  // Sends the status line and headers (chunked) and `first_bytes`, then nothing until stop().
  Handler stall_after(int status, std::string first_bytes) const;
  // Declares `declared_length` bytes, sends `sent` and closes the connection.
  Handler truncated(int status, std::string sent, std::size_t declared_length) const;
  // `total` bytes of 'x' in blocks of 16 KiB, with or without Content-Length; stops as soon as
  // the peer stops reading. bytes_streamed() counts what was written to the connection.
  Handler streamed(int status, std::uint64_t total, bool declare_length) const;
  // Declares `total` bytes of 'x' and sends them `piece` bytes at a time, one piece every
  // `every` (the first at once): an origin slower than its link.
  Handler trickled(int status, std::size_t total, std::size_t piece, std::chrono::milliseconds every) const;
  // Sends the head of a 200 with a Content-Length, then closes without a body byte.
  Handler drop_after_head() const;
  std::uint64_t bytes_streamed() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable woken;
    bool stopping = false;
    std::atomic<std::uint64_t> streamed{0};
    // Waits for `delay` or stop; true when the server is stopping.
    bool wait(std::chrono::milliseconds delay);
  };

  void handle(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::SSLServer> server_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> journal_;
  bool keep_journal_ = true;
  bool stopped_ = false;
};

// A TCP socket on 127.0.0.1 that listens and never accepts: connects complete in the kernel,
// the TLS handshake never gets an answer.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// Accepts every connection and closes it at once, before any byte of TLS.
class ClosingListener {
 public:
  ClosingListener();
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// A TLS server on 127.0.0.1 that dies after doing the work: a GET is answered with a small 200
// ("warm") and its connection kept; a request of any other method is read in full (head and
// Content-Length body), counted, and its connection closed without a byte of reply. GETs are
// held until `held_gets` of them are in at once (or a few seconds pass), so a client that sends
// that many at once ends up keeping that many connections.
class DyingAfterRequestServer {
 public:
  explicit DyingAfterRequestServer(std::size_t held_gets = 1, const TestCertificates& certificates = test_certificates());
  ~DyingAfterRequestServer();
  DyingAfterRequestServer(const DyingAfterRequestServer&) = delete;
  DyingAfterRequestServer& operator=(const DyingAfterRequestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const;  // "https://127.0.0.1:<port>" + target
  std::size_t connections_accepted() const;
  // The requests other than GET that were read in full, as "METHOD /path body".
  std::vector<std::string> applied() const;

 private:
  void serve(int peer);

  std::uint16_t port_ = 0;
  int socket_ = -1;
  std::size_t held_gets_ = 1;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable gets_arrived_;
  std::size_t gets_in_ = 0;
  std::size_t accepted_ = 0;
  std::vector<std::string> applied_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace varn::testkit
