/*
 * Serves HTTP/1.1 over TLS with a fixed "ok" reply and closes idle connections on a schedule set
 * by the options. One thread accepts; each connection then gets a detached thread running serve,
 * which buffers decrypted bytes, cuts whole requests out of them and answers until the client
 * leaves, the idle limit passes or the server stops. The mutex guards the two request lists and
 * the count of live connections. The destructor relies on that count, since detached threads
 * cannot be joined.
 */
#include "testkit/kept_connection_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/tls_server_setup.hpp"

namespace varn::testkit {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

KeptConnectionServer::KeptConnectionServer(KeptConnectionServerOptions options, const TestCertificates& certificates)
    : options_(std::move(options)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("not a loopback address: " + options_.address);
  }
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  socklen_t length = sizeof address;
  // With port 0, bind picks a free port and getsockname writes it back into `address`, from which
  // port_ is read.
  if (socket_ < 0 || ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 128) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (socket_ >= 0) ::close(socket_);
    throw std::runtime_error("bind or listen failed on " + options_.address);
  }
  port_ = ntohs(address.sin_port);
  try {
    context_ = tls_server_context(certificates, "the kept-connection server");
  } catch (...) {
    ::close(socket_);
    // The destructor does not run for a constructor that throws, so the socket has to be closed
    // here.
    throw;
  }
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd entry{socket_, POLLIN, 0};
      // The 50 ms limit bounds how long the destructor waits for this thread to notice stopping_.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int peer = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ++accepted_;
      {
        // Counted before the connection's thread starts; otherwise the destructor could see zero
        // while serve is about to use the members.
        std::lock_guard lock(mutex_);
        ++live_connections_;
      }
      std::thread([this, peer] { serve(peer); }).detach();
    }
  });
}

KeptConnectionServer::~KeptConnectionServer() {
  stopping_ = true;
  // The accept thread ends first so that the live count can only fall, and the TLS context is
  // freed once no serve call can still use it.
  if (thread_.joinable()) thread_.join();
  {
    std::unique_lock lock(mutex_);
    connection_ended_.wait(lock, [this] { return live_connections_ == 0; });
  }
  ::close(socket_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string KeptConnectionServer::url(std::string_view target) const {
  return "https://" + options_.address + ":" + std::to_string(port_) + std::string(target);
}

std::vector<std::string> KeptConnectionServer::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

std::vector<std::string> KeptConnectionServer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void KeptConnectionServer::serve(int peer) {
  block_sigpipe_in_this_thread();

  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, peer);
  std::string buffer;
  // Waits for bytes until `until` (or for ever), in short slices so that stopping is seen.
  const auto readable = [&](std::optional<Clock::time_point> until) {
    while (!stopping_.load()) {
      // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll alone could
      // wait while data is at hand.
      if (SSL_pending(ssl) > 0) return true;
      int slice = 20;
      if (until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
        if (left <= 0) return false;
        // Near the deadline the slice shrinks: with 7 ms left it polls for 7 ms, not 20.
        slice = static_cast<int>(std::min<long long>(slice, left));
      }
      pollfd entry{peer, POLLIN, 0};
      const int ready = ::poll(&entry, 1, slice);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  };
  const auto read_more = [&](std::optional<Clock::time_point> until) {
    char chunk[16 * 1024];
    if (!readable(until)) return false;
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // A buffer that reaches 1 MiB counts as a failed read, which bounds what one request can hold.
    return buffer.size() < (1u << 20);
  };
  // One whole request ("METHOD /path body") from the buffer, or none when it is not all in yet.
  const auto take_request = [&]() -> std::optional<std::string> {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::string lower = buffer.substr(0, head_end);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    std::size_t length = 0;
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // The 17 skips the matched text: two for CR LF, fourteen for the name, one for the colon.
      // strtoul passes over the blanks and stops at the next CR.
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    if (buffer.size() < head_end + 4 + length) return std::nullopt;
    const std::string line = buffer.substr(0, buffer.find("\r\n"));
    const auto first_space = line.find(' ');
    const auto second_space = line.find(' ', first_space + 1);
    // "POST /a HTTP/1.1" with the body "x" becomes "POST /a x". Only this request's bytes are
    // erased afterwards, so the start of a following one stays buffered.
    std::string request = line.substr(0, second_space) + " " + buffer.substr(head_end + 4, length);
    buffer.erase(0, head_end + 4 + length);
    return request;
  };

  bool open = readable(Clock::now() + std::chrono::seconds(10)) && SSL_accept(ssl) == 1;
  while (open) {
    std::optional<Clock::time_point> idle_until;
    // Computed anew on each round, so the idle time runs from the last reply and not from the
    // accept.
    if (options_.idle_close.count() > 0) idle_until = Clock::now() + options_.idle_close;
    std::optional<std::string> request;
    while (!(request = take_request())) {
      if (!read_more(idle_until)) break;
    }
    if (!request) {
      if (stopping_.load() || !idle_until || Clock::now() < *idle_until) break;  // the client left
      // Idle past the limit: the server is done with the connection, but its close travels for
      // `close_lag`; what arrives meanwhile is lost.
      const auto close_at = Clock::now() + options_.close_lag;
      while (Clock::now() < close_at) {
        if (!read_more(close_at)) continue;
        while (auto late = take_request()) {
          std::lock_guard lock(mutex_);
          dropped_.push_back(*late);
        }
      }
      SSL_shutdown(ssl);
      if (options_.reset_after_close_notify) {
        // The close_notify goes out first: an abortive close would drop it from the send queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Linger on with zero seconds makes the close below send a TCP reset instead of a normal
        // end.
        const linger abort_close{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
      }
      break;
    }
    {
      std::lock_guard lock(mutex_);
      served_.push_back(*request);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n";
    if (options_.announced_keep_alive) {
      reply += "Keep-Alive: timeout=" + std::to_string(*options_.announced_keep_alive) + "\r\n";
    }
    if (options_.close_after_reply) reply += "Connection: close\r\n";
    reply += options_.extra_reply_headers + "\r\nok";
    if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
    if (options_.close_after_reply) {
      SSL_shutdown(ssl);
      break;
    }
  }
  SSL_free(ssl);
  ::close(peer);
  // Notifying under the mutex keeps the destructor inside its wait until notify_all has returned,
  // so the condition variable is not destroyed under it.
  std::lock_guard lock(mutex_);
  --live_connections_;
  connection_ended_.notify_all();
}

bool KeptConnectionServer::wait_until_all_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return connection_ended_.wait_for(lock, limit, [this] { return live_connections_ == 0; });
}

}  // namespace varn::testkit
