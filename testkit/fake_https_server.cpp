/*
 * Serves scripted HTTPS replies from threads inside the test process, and offers cruder servers
 * that fail at the TCP or TLS stage. In FakeHttpsServer a request passes through handle, which
 * records it and picks its handler under mutex_, then runs the handler with that lock released.
 * Handlers that wait do so on the Shared state, so stop() can wake them before it joins the server
 * thread. ClosingListener and DyingAfterRequestServer poll in 50 ms slices instead and check a
 * stop flag between them.
 */
#include "testkit/fake_https_server.hpp"

#include <chrono>
#include <thread>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/tls_server_setup.hpp"

namespace varn::testkit {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  // The four-iterator form of equal also compares lengths, so a prefix does not match. The casts
  // are needed because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A bound, listening TCP socket on 127.0.0.1 with a kernel-chosen port.
int listen_on_loopback(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps a program started by the test process from inheriting the socket and
  // holding the port open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Port 0 makes bind choose a free port, and getsockname then writes the chosen one back into
  // address. The caller has no descriptor yet when a step fails, so it is closed here before the
  // throw.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind or listen failed");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& entry) { return same_name(entry.first, name); }));
}

bool FakeHttpsServer::Shared::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex);
  // Returns the value of stopping at the end of the wait: false after a full delay, true at once
  // if the stop came earlier. Spurious wakeups do not end the wait.
  return woken.wait_for(lock, delay, [this] { return stopping; });
}

FakeHttpsServer::FakeHttpsServer(const TestCertificates& certificates, std::uint16_t fixed_port, std::size_t threads,
                                 std::chrono::seconds idle_limit) {
  auto [cert, key] = read_certificate_and_key(certificates);
  if (cert == nullptr || key == nullptr) throw std::runtime_error("test certificate does not read");
  // The server's SSL context takes its own references.
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server_->is_valid()) throw std::runtime_error("SSLServer is not valid");

  // httplib ends a connection that waited this long for its next request with SSL_shutdown
  // (close_notify) and close.
  server_->set_keep_alive_timeout(static_cast<time_t>(std::max<std::chrono::seconds::rep>(1, idle_limit.count())));
  // httplib sends a reply's head and body in separate TLS records; with Nagle on, the body waits
  // for the client's delayed ACK (~40 ms a reply), which would swamp every timing taken here.
  // Set before the bind: accepted sockets inherit it from the listening one.
  server_->set_tcp_nodelay(true);
  // A production origin serves many requests on one connection (nginx: 1000); httplib's default
  // of 5 would make every client pay a TLS handshake per five files.
  server_->set_keep_alive_max_count(1000);
  // httplib takes ownership of the pool returned here. A handler that waits occupies one of these
  // threads until it returns.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // httplib listens with a queue of five: a sixth connection attempted at once has its SYN
  // dropped and retried a second later, which a client opening eight connections met in half
  // its runs. The listening socket is noted here and given a real queue after the bind.
  auto listening = std::make_shared<int>(-1);
  // Setting this callback replaces httplib's own, so the default options are applied by hand
  // first. The descriptor sits in a shared_ptr because the callback stays in server_ after this
  // constructor's locals are gone.
  server_->set_socket_options([listening](int sock) {
    httplib::default_socket_options(sock);
    *listening = sock;
  });
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  // One catch-all pattern per method leaves the exact path match to handle. httplib also sends
  // HEAD requests through the Get handlers, and handle then looks for a route registered under
  // HEAD.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Options(".*", dispatch);

  if (fixed_port != 0) {
    if (!server_->bind_to_port("127.0.0.1", fixed_port)) {
      throw std::runtime_error("SSLServer could not bind 127.0.0.1:" + std::to_string(fixed_port));
    }
    port_ = fixed_port;
  } else {
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("SSLServer could not bind");
    port_ = static_cast<std::uint16_t>(port);
  }
  // Calling listen again on a listening socket only changes its queue length. It has to come after
  // the bind, which sets the descriptor, and before the accept loop starts.
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // cpp-httplib 0.11 ignores stop() until its accept loop runs: a server stopped before that
  // would never end its thread.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpsServer::~FakeHttpsServer() { stop(); }

void FakeHttpsServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // The destructor calls stop() too, so a second call has to return without touching the server
    // again.
    if (stopped_) return;
    stopped_ = true;
  }
  {
    std::lock_guard lock(shared_->mutex);
    // Setting the flag under the waiters' mutex closes the gap between a waiter's check of
    // stopping and its sleep, in which the notify would be lost.
    shared_->stopping = true;
  }
  shared_->woken.notify_all();
  // Waiters are woken before this point because the join below lasts until running handlers
  // return; a stalled one could otherwise hold it up for ten minutes.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpsServer::url(std::string_view target) const { return origin() + std::string(target); }

void FakeHttpsServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replacing a handler does not disturb a request already running the old one, since handle works
  // on its own copy.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpsServer::set_fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpsServer::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void FakeHttpsServer::keep_journal(bool keep) {
  std::lock_guard lock(mutex_);
  keep_journal_ = keep;
  // Turning the journal off also drops what it held, so request_count() then reports 0.
  if (!keep) journal_.clear();
}

std::size_t FakeHttpsServer::request_count() const {
  std::lock_guard lock(mutex_);
  return journal_.size();
}

void FakeHttpsServer::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  // target is the request line's raw form, while path has been decoded by httplib. "/a%20b?x=1" is
  // recorded as path "/a%20b" and query "x=1", and routes are matched against that undecoded path.
  const std::string& target = request.target.empty() ? request.path : request.target;
  const auto question = target.find('?');
  recorded.path = target.substr(0, question);
  if (question != std::string::npos) recorded.query = target.substr(question + 1);
  for (const auto& [name, value] : request.headers) {
    // httplib adds these for its own bookkeeping; they were never on the wire.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(name, value);
  }
  recorded.body = request.body;
  recorded.remote_port = request.remote_port;

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The lookup comes before the push_back below, which moves recorded away and leaves its
    // strings unusable as a key.
    auto found = routes_.find({recorded.method, recorded.path});
    if (found != routes_.end()) handler = found->second;
    else handler = fallback_;
    // Recording happens before the handler runs, so a test can see a request whose reply is still
    // delayed or stalled.
    if (keep_journal_) journal_.push_back(std::move(recorded));
  }
  // Runs without mutex_: a handler may wait for long or call route() itself, and neither may block
  // or deadlock other requests.
  if (handler) handler(request, response);
  else response.status = 404;
}

FakeHttpsServer::Handler FakeHttpsServer::respond(int status, std::string body, std::string content_type) {
  return [status, body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                                   httplib::Response& response) {
    response.status = status;
    response.set_content(body, content_type.c_str());
  };
}

FakeHttpsServer::Handler FakeHttpsServer::redirect(int status, std::string location) {
  return [status, location = std::move(location)](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_header("Location", location);
  };
}

FakeHttpsServer::Handler FakeHttpsServer::delayed(std::chrono::milliseconds delay, Handler then) const {
  return [shared = shared_, delay, then = std::move(then)](const httplib::Request& request, httplib::Response& response) {
    // The result is ignored on purpose of the contract: a stop shortens the delay, and then still
    // runs.
    shared->wait(delay);
    then(request, response);
  };
}

FakeHttpsServer::Handler FakeHttpsServer::stall_after(int status, std::string first_bytes) const {
  return [shared = shared_, status, first_bytes = std::move(first_bytes)](const httplib::Request&,
                                                                          httplib::Response& response) {
    response.status = status;
    response.set_chunked_content_provider("application/octet-stream", [shared, first_bytes](std::size_t offset,
                                                                                            httplib::DataSink& sink) {
      // offset is the number of body bytes sent so far, so the first bytes go out once, on the
      // first call.
      if (offset == 0 && !first_bytes.empty()) sink.write(first_bytes.data(), first_bytes.size());
      shared->wait(std::chrono::minutes(10));
      // Returning false abandons the body without the final chunk, so the client sees an
      // incomplete reply and not a normal end.
      return false;
    });
  };
}

FakeHttpsServer::Handler FakeHttpsServer::truncated(int status, std::string sent, std::size_t declared_length) const {
  return [status, sent = std::move(sent), declared_length](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content_provider(declared_length, "application/json",
                                  [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // With sent "{}" and a declared length of 100, the client
                                    // receives 2 bytes and then the close, 98 short.
                                    if (offset == 0 && !sent.empty()) sink.write(sent.data(), sent.size());
                                    return false;  // httplib closes the connection
                                  });
  };
}

FakeHttpsServer::Handler FakeHttpsServer::streamed(int status, std::uint64_t total, bool declare_length) const {
  return [shared = shared_, status, total, declare_length](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    auto write_block = [shared, total](std::size_t offset, httplib::DataSink& sink) {
      static const std::string block(16 * 1024, 'x');
      // The last block is cut to what is left: a total of 40000 goes out as 16384, 16384 and 7232
      // bytes.
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - offset));
      if (!sink.is_writable() || !sink.write(block.data(), size)) return false;
      // Added only after the write succeeded. The counter is atomic because several connections
      // may stream at once, and it sums over all of them.
      shared->streamed += size;
      return true;
    };
    if (declare_length) {
      response.set_content_provider(static_cast<std::size_t>(total), "application/json",
                                    [write_block](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return write_block(offset, sink);
                                    });
    } else {
      response.set_chunked_content_provider("application/json",
                                            [write_block, total](std::size_t offset, httplib::DataSink& sink) {
                                              // A chunked body has no length at which httplib
                                              // would stop asking, so the end is signalled here.
                                              // The check also keeps total - offset in write_block
                                              // from wrapping below zero.
                                              if (offset >= total) {
                                                sink.done();
                                                return true;
                                              }
                                              return write_block(offset, sink);
                                            });
    }
  };
}

FakeHttpsServer::Handler FakeHttpsServer::trickled(int status, std::size_t total, std::size_t piece,
                                                   std::chrono::milliseconds every) const {
  return [shared = shared_, status, total, piece, every](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content_provider(total, "application/octet-stream",
                                  [shared, total, piece, every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // The wait comes before each piece but the first. A total of
                                    // 10 with pieces of 4 sends 4, 4 and 2 bytes with two waits
                                    // between them; a stop during a wait ends the body early.
                                    if (offset > 0 && shared->wait(every)) return false;
                                    const std::string bytes(std::min(piece, total - offset), 'x');
                                    return sink.is_writable() && sink.write(bytes.data(), bytes.size());
                                  });
  };
}

FakeHttpsServer::Handler FakeHttpsServer::drop_after_head() const { return truncated(200, "", 100); }

std::uint64_t FakeHttpsServer::bytes_streamed() const { return shared_->streamed.load(); }

// ---------------------------------------------------------------------------------------------

SilentListener::SilentListener() { socket_ = listen_on_loopback(port_); }

SilentListener::~SilentListener() {
  if (socket_ >= 0) ::close(socket_);
}

ClosingListener::ClosingListener() {
  socket_ = listen_on_loopback(port_);
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd entry{socket_, POLLIN, 0};
      // accept alone could block for good, so poll limits each wait to 50 ms and the loop gets to
      // see stopping_. Timeouts and poll errors both lead back to that check.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int peer = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        // Counted before the close, so a client that has seen its connection end finds it included
        // in accepted().
        ++accepted_;
        ::close(peer);
      }
    }
  });
}

ClosingListener::~ClosingListener() {
  stopping_ = true;
  // The thread is joined before the socket is closed; otherwise it could poll a descriptor number
  // that has since been reused.
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

// ---------------------------------------------------------------------------------------------

DyingAfterRequestServer::DyingAfterRequestServer(std::size_t held_gets, const TestCertificates& certificates)
    : held_gets_(std::max<std::size_t>(1, held_gets)) {
  // The context and the socket have to exist before the accept thread starts, because it and the
  // serve threads use them without further checks.
  context_ = tls_server_context(certificates, "the dying server");
  socket_ = listen_on_loopback(port_);
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd entry{socket_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int peer = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::lock_guard lock(mutex_);
      ++accepted_;
      // Each connection gets its own thread, since a held GET blocks its thread until others
      // arrive. The threads stay in connections_ until the destructor joins them.
      connections_.emplace_back([this, peer] { serve(peer); });
    }
  });
}

DyingAfterRequestServer::~DyingAfterRequestServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a GET about to wait on gets_arrived_ cannot miss the notify
    // below.
    stopping_ = true;
  }
  gets_arrived_.notify_all();
  // The accept thread ends first, after which connections_ can no longer grow and is walked
  // without the lock. The context is freed last because serve threads create their SSL objects
  // from it.
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  if (socket_ >= 0) ::close(socket_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string DyingAfterRequestServer::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::size_t DyingAfterRequestServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<std::string> DyingAfterRequestServer::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

void DyingAfterRequestServer::serve(int peer) {
  // Comes before any TLS traffic: writing to a connection the client has closed raises SIGPIPE,
  // whose default action ends the whole process.
  block_sigpipe_in_this_thread();

  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, peer);
  // Waits for bytes to read, in short slices so that stopping is seen; false at stop or close.
  const auto readable = [&] {
    while (!stopping_.load()) {
      // OpenSSL may already hold decrypted bytes from an earlier record. poll cannot see those and
      // would wait for data that has arrived.
      if (SSL_pending(ssl) > 0) return true;
      pollfd entry{peer, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 50);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  };
  std::string buffer;
  const auto read_more = [&] {
    char chunk[16 * 1024];
    if (!readable()) return false;
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // Caps the unparsed input at 1 MiB. Reaching the cap looks like a closed connection to the
    // loops below, which then give up on the request.
    return buffer.size() < (1u << 20);
  };
  // Waiting for the first bytes before the handshake keeps a client that connects and sends
  // nothing from blocking shutdown inside SSL_accept.
  bool open = readable() && SSL_accept(ssl) == 1;
  while (open) {
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // This leaves just the inner loop; head_end is still npos, and the check after it ends the
      // connection.
      if (!read_more()) break;
    }
    if (head_end == std::string::npos) break;
    const std::string head = buffer.substr(0, head_end);
    // Drops the head and its four separator bytes. What remains may be the start of the body or,
    // on a kept connection, the next request.
    buffer.erase(0, head_end + 4);
    std::size_t length = 0;
    // The lowered copy serves the header search alone; method and path are cut from the head as
    // sent.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:". strtoul skips the blank after the colon and
      // stops at the line's end; without the header, length stays 0.
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    while (buffer.size() < length) {
      if (!read_more()) break;
    }
    if (buffer.size() < length) break;
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    const auto path_start = line.find(' ') + 1;
    // For "GET /a HTTP/1.1" path_start is 4 and the next space is at 6, which gives the two
    // characters "/a".
    const std::string path = line.substr(path_start, line.find(' ', path_start) - path_start);
    const std::string body = buffer.substr(0, length);
    buffer.erase(0, length);
    if (method != "GET") {
      {
        std::lock_guard lock(mutex_);
        // Stored before the connection closes, so a client that notices the close finds its
        // request in applied().
        applied_.push_back(method + " " + path + " " + body);
      }
      break;  // applied; now the server is gone, before a byte of the reply
    }
    {
      std::unique_lock lock(mutex_);
      // With held_gets_ at 3, two GETs wait and the third releases them. gets_in_ is not lowered
      // again, so later GETs pass straight through; after 20 seconds a lone GET is answered
      // anyway.
      if (++gets_in_ >= held_gets_) gets_arrived_.notify_all();
      gets_arrived_.wait_for(lock, std::chrono::seconds(20),
                             [this] { return gets_in_ >= held_gets_ || stopping_.load(); });
    }
    // Content-Length has to match the body "warm", or the client would misjudge where the next
    // reply on this kept connection begins.
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nwarm";
    if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
  }
  // No SSL_shutdown comes first, so the client sees the TCP connection end without a close_notify.
  // SSL_set_fd does not hand over the descriptor, hence the separate close.
  SSL_free(ssl);
  ::close(peer);
}

}  // namespace varn::testkit
