#pragma once
// A loopback HTTPS download origin for the download engine and the build installation: files
// served with real open-range support ("bytes=N-" answered 206 with its Content-Range), and
// faults scripted per file and per attempt (the n-th request for a path takes the n-th step):
// a status, a wrong Content-Range, a Content-Encoding, a truncated body, a stall, a slow
// trickle, a dropped connection, a 200 that ignores the range, bytes beyond the file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_https_server.hpp"

namespace varn::testkit {

struct OriginStep {
  enum class Kind {
    serve,                // the file, honouring a Range header
    status,               // `status` with an empty body
    content_range,        // 206 with `header` as Content-Range and the requested tail
    content_encoding,     // the file with `header` as Content-Encoding
    truncate,             // declares the full length, sends `bytes`, closes
    stall,                // after `pause`, sends `bytes`, then nothing until the origin stops
    trickle,              // the file in pieces of `bytes`, `pause` between pieces
    drop,                 // the head of a 200 with a length, then the connection closes
    ignore_range,         // a 200 with the whole file, whatever the Range said
    extra_bytes,          // the file plus `bytes` more (sent apart, after `pause`), with no declared length
    undeclared,           // the file with no declared length (chunked); cut cleanly after `bytes` when set
  };
  OriginStep(Kind kind_in = Kind::serve, int status_in = 0, std::string header_in = {}, std::uint64_t bytes_in = 0,
             std::chrono::milliseconds pause_in = std::chrono::milliseconds(0))
      : kind(kind_in), status(status_in), header(std::move(header_in)), bytes(bytes_in), pause(pause_in) {}

  Kind kind = Kind::serve;
  int status = 0;
  std::string header;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds pause{0};
};

class DownloadOrigin {
 public:
  // `threads`: connections served at once (see FakeHttpsServer).
  explicit DownloadOrigin(const TestCertificates& certificates = test_certificates(), std::uint16_t port = 0,
                          std::size_t threads = 8);
  ~DownloadOrigin();
  DownloadOrigin(const DownloadOrigin&) = delete;
  DownloadOrigin& operator=(const DownloadOrigin&) = delete;

  // Serves `content` at `path` ("/files/a.jar"); returns its URL.
  std::string add_file(const std::string& path, std::string content);
  // The replies of the next requests for `path`, one step each; later requests are served.
  void script(const std::string& path, std::vector<OriginStep> steps);

  std::string origin() const { return server_.origin(); }
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  // The most requests that were being answered at one time.
  std::size_t peak_in_flight() const { return peak_in_flight_.load(); }
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }
  FakeHttpsServer& server() { return server_; }

  // Sends nothing for `span` from now: every body in flight stops where it is, as a server
  // that stops sending does, and goes on afterwards.
  void hold(std::chrono::milliseconds span);
  // Ends a hold now.
  void resume();
  // Replies being answered now (0 once every connection of a killed client has given up).
  std::size_t in_flight() const { return in_flight_.load(); }

  // Ends stalls and trickles and stops serving; the destructor calls it.
  void stop();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable woken;
    bool stopping = false;
    std::chrono::steady_clock::time_point held_until{};
    bool wait(std::chrono::milliseconds span);  // true when stopping
    bool wait_while_held();                     // true when stopping
  };
  void handle(const std::string& path, const httplib::Request& request, httplib::Response& response);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::vector<OriginStep>> scripts_;
  std::map<std::string, std::size_t> requests_seen_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> peak_in_flight_{0};
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  FakeHttpsServer server_;  // last: stopped first, while the members above still live
};

}  // namespace varn::testkit
