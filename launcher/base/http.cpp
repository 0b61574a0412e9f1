#include "base/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/socket_bytes.hpp"
#include "base/version.hpp"

namespace varn {
namespace detail {

using Clock = std::chrono::steady_clock;

// Bytes held for the reader before the transfer is paused. curl hands over at most 16 KiB per
// call, so the buffer never grows much past this.
inline constexpr std::size_t kBodyBufferBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 256;

struct HttpTransfer;

// The client's open sockets, so that the one under a kept connection can be found and looked at
// before a request is written on it (curl 7.88 names no socket before the transfer ends).
// Driver thread only, or the destructor's after it.
struct SocketRegistry {
  struct Entry {
    curl_socket_t socket;
    // Both ends, recorded when it connected: a reset socket no longer tells its peer, and two
    // connections to different addresses may share both port numbers.
    bool addressed = false;
    std::string local_ip;
    int local_port = -1;
    std::string peer_ip;
    int peer_port = -1;
    // Since when it is idle (none while a transfer uses it), and the idle time-out its server
    // announced with the last reply.
    std::optional<Clock::time_point> idle_since;
    std::optional<std::chrono::seconds> announced_idle;
    // The transfer whose request (one that must not be sent twice) was last let out on it, and
    // the bytes the socket had sent by then: when curl closes the socket, the count tells whether
    // any byte of that request left.
    HttpTransfer* writer = nullptr;
    std::uint64_t bytes_sent_before = 0;
  };
  std::vector<Entry> open;

  Entry* find(curl_socket_t socket) {
    for (auto& entry : open) {
      if (entry.socket == socket) return &entry;
    }
    return nullptr;
  }
  Entry* find(std::string_view local_ip, int local_port, std::string_view peer_ip, int peer_port) {
    for (auto& entry : open) {
      if (entry.addressed && entry.local_port == local_port && entry.peer_port == peer_port &&
          entry.local_ip == local_ip && entry.peer_ip == peer_ip) {
        return &entry;
      }
    }
    return nullptr;
  }
};

struct HttpTransfer {
  // Shared between the driver and the reader; guarded by `mutex`.
  std::mutex mutex;
  bool head_ready = false;
  bool finished = false;
  bool paused = false;  // the write callback asked curl to hold the data back
  std::optional<HttpFailure> failure;
  int status = 0;
  std::vector<HttpHeaderField> headers;
  WipedBytes body;
  std::unique_ptr<ParkedOp<>> waiter;

  // The request as given; read by the driver thread only after submission.
  HttpRequest request;

  // Set before submission, then driver thread only.
  Clock::time_point asked{};  // every time-out of the request counts from here

  // Driver thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string host;  // scheme, name and port: what the connection limit counts by
  bool waiting = false;  // in the client's queue, not yet handed to curl
  bool running = false;  // handed to curl
  Clock::time_point last_activity{};
  SocketRegistry* sockets = nullptr;  // the driver's
  int sends = 0;  // times the request was let out onto a connection, less those that never left
  bool opened_connection = false;  // a socket was opened for it since it last came to send
  std::vector<curl_socket_t> opened_sockets;  // those sockets
  curl_socket_t socket = CURL_SOCKET_BAD;  // of the connection it was last let out on
  bool refused_closed_connection = false;  // its kept connection was closed (or too old) before the write
  bool write_never_left = false;  // its write failed before a byte of it left the socket
  bool on_fresh_connection = false;  // sent again after that, on a connection of its own
  bool refused_resend = false;  // curl was about to write it a second time
  bool malformed = false;  // the reply's head was refused (two different lengths)
  std::optional<std::chrono::seconds> announced_idle;  // the reply's "Keep-Alive: timeout="
  std::optional<Clock::time_point> deadline;  // of the whole-request time-out
  char error_text[CURL_ERROR_SIZE] = {};
};

namespace {

// On the driver thread, the wakes of one pass over the transfers: a reply's head, its body and
// its end often arrive in one pass, and one wake at its end lets the reader find all three, where
// a wake per event would switch threads two or three times for one small file.
thread_local std::vector<std::unique_ptr<ParkedOp<>>>* deferred_wakes = nullptr;

// "Varnolet/<version>", made once; curl copies it into each transfer.
const std::string& user_agent() {
  static const std::string agent = "Varnolet/" + std::string(launcher_version());
  return agent;
}

// Posts the completion after the lock is released, so the reader never resumes inline.
void wake(std::unique_ptr<ParkedOp<>> waiter) {
  if (!waiter) return;
  if (deferred_wakes != nullptr) {
    deferred_wakes->push_back(std::move(waiter));
    return;
  }
  waiter->complete({});
}

void wake_deferred(std::vector<std::unique_ptr<ParkedOp<>>>& waiters) {
  for (auto& waiter : waiters) waiter->complete({});
  waiters.clear();
}

void finish_transfer(HttpTransfer& transfer, std::optional<HttpFailure> failure) {
  std::unique_ptr<ParkedOp<>> waiter;
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.finished) return;
    transfer.finished = true;
    transfer.failure = std::move(failure);
    waiter = std::move(transfer.waiter);
  }
  wake(std::move(waiter));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The "timeout=<seconds>" of a Keep-Alive header ("timeout=5, max=100"); none without one.
std::optional<std::chrono::seconds> announced_idle_timeout(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos || !same_name(trim(item.substr(0, equals)), "timeout")) continue;
    const std::string_view number = trim(item.substr(equals + 1));
    long seconds = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec == std::errc{} && end == number.data() + number.size() && seconds >= 0) return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

// Two Content-Length fields (or list members) that differ: the reply's framing is ambiguous, and
// one reader would take the first where curl frames by the last.
bool lengths_disagree(const std::vector<HttpHeaderField>& headers) {
  std::optional<std::string_view> seen;
  for (const auto& field : headers) {
    if (!same_name(field.name, "Content-Length")) continue;
    std::string_view list = field.value;
    while (true) {
      const auto comma = list.find(',');
      const std::string_view item = trim(list.substr(0, comma));
      if (seen && *seen != item) return true;
      seen = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  const size_t length = size * count;
  transfer.last_activity = Clock::now();
  std::string_view line = trim(std::string_view(data, length));
  std::unique_ptr<ParkedOp<>> waiter;
  {
    std::lock_guard lock(transfer.mutex);
    // Trailers of a chunked body come through here too; they carry no data and are skipped.
    if (transfer.head_ready) return length;
    if (line.starts_with("HTTP/")) {
      transfer.headers.clear();
      transfer.status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int status = 0;
        const char* first = line.data() + space + 1;
        auto [end, ec] = std::from_chars(first, first + 3, status);
        if (ec == std::errc{} && end == first + 3) transfer.status = status;
      }
      return length;
    }
    if (line.empty()) {
      // The end of one header block; a 1xx block is followed by the real one.
      if (transfer.status >= 200) {
        if (lengths_disagree(transfer.headers)) {
          transfer.malformed = true;
          return 0;  // fails the transfer
        }
        for (const auto& field : transfer.headers) {
          if (same_name(field.name, "Keep-Alive")) transfer.announced_idle = announced_idle_timeout(field.value);
        }
        transfer.head_ready = true;
        waiter = std::move(transfer.waiter);
      }
    } else {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return length;  // a folded or broken line: ignored
      if (transfer.headers.size() >= kMaxHeaderFields) return 0;  // fails the transfer
      transfer.headers.push_back(HttpHeaderField{std::string(trim(line.substr(0, colon))),
                                                 std::string(trim(line.substr(colon + 1)))});
    }
  }
  wake(std::move(waiter));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  const size_t length = size * count;
  transfer.last_activity = Clock::now();
  std::unique_ptr<ParkedOp<>> waiter;
  {
    std::lock_guard lock(transfer.mutex);
    if (length == 0) return 0;
    if (!transfer.body.empty() && transfer.body.size() + length > kBodyBufferBytes) {
      // curl keeps this piece and hands it over again after the reader resumes us.
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.head_ready = true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    transfer.body.insert(transfer.body.end(), bytes, bytes + length);
    waiter = std::move(transfer.waiter);
  }
  wake(std::move(waiter));
  return length;
}

int on_socket_opened(void* user, curl_socket_t socket, curlsocktype purpose) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  transfer.opened_connection = true;
  transfer.opened_sockets.push_back(socket);
  transfer.sockets->open.push_back(SocketRegistry::Entry{socket, false, {}, -1, {}, -1, {}, {}, nullptr, 0});
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t socket) {
  auto& sockets = *static_cast<SocketRegistry*>(user);
  if (auto* entry = sockets.find(socket); entry != nullptr && entry->writer != nullptr) {
    // curl gives up the connection its request was written to. When the socket sent nothing since
    // (the kernel refused the first byte: the server had reset it), the request never left.
    const auto sent = socket_bytes_sent(socket);
    if (sent && *sent == entry->bytes_sent_before) {
      entry->writer->write_never_left = true;
      if (entry->writer->sends > 0) --entry->writer->sends;
    }
  }
  auto& open = sockets.open;
  open.erase(std::remove_if(open.begin(), open.end(), [socket](const auto& entry) { return entry.socket == socket; }),
             open.end());
  return ::close(socket);
}

bool address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

// On a connection just made: of the sockets the transfer opened for it, the one with these two
// ends, which it records; it is connected now, so the system still tells both.
SocketRegistry::Entry* record_connection(HttpTransfer& transfer, std::string_view peer_ip, int peer_port,
                                         std::string_view local_ip, int local_port) {
  for (const curl_socket_t socket : transfer.opened_sockets) {
    auto* entry = transfer.sockets->find(socket);
    if (entry == nullptr || entry->addressed) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;  // not this one: still connecting, or already failed
    }
    SocketRegistry::Entry found{socket, false, {}, -1, {}, -1, {}, {}, nullptr, 0};
    if (!address_text(local, found.local_ip, found.local_port) || !address_text(peer, found.peer_ip, found.peer_port)) {
      continue;
    }
    if (found.local_port != local_port || found.peer_port != peer_port || found.local_ip != local_ip ||
        found.peer_ip != peer_ip) {
      continue;
    }
    entry->addressed = true;
    entry->local_ip = std::move(found.local_ip);
    entry->local_port = found.local_port;
    entry->peer_ip = std::move(found.peer_ip);
    entry->peer_port = found.peer_port;
    return entry;
  }
  return nullptr;
}

// An idle HTTP/1.1 connection has nothing to say: anything waiting on it (a close_notify, a FIN,
// a reset, stray bytes) means the server is done with it.
bool kept_connection_is_closed(curl_socket_t socket) {
  pollfd entry{socket, POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&entry, 1, 0);
  return ready > 0 && (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// GET keeps curl's own resend of a request that got nothing back on a reused connection. Every
// other method is sent once: PUT and DELETE are idempotent in HTTP, but this API uses them for
// actions whose second run answers differently (a removed friend is "not found" the second time).
bool may_be_sent_again(HttpMethod method) { return method == HttpMethod::get; }

// A kept connection so long idle that its server may be closing it while the request travels:
// past the idle time-out the server announced (half of it for a request that is sent once, a
// margin for the request's way there and the server's clock), or, with none announced, past
// kHttpUnannouncedIdleAgeForWrites for a request that is sent once.
bool idle_too_long(const SocketRegistry::Entry& connection, HttpMethod method) {
  if (!connection.idle_since) return false;
  const auto idle = Clock::now() - *connection.idle_since;
  const bool once = !may_be_sent_again(method);
  if (connection.announced_idle) {
    const std::chrono::milliseconds limit = *connection.announced_idle;
    return idle >= (once ? limit / 2 : limit);
  }
  return once && idle >= kHttpUnannouncedIdleAgeForWrites;
}

// Runs when the request is about to be written, on a connection just made or kept from before.
int on_before_send(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  const bool fresh = std::exchange(transfer.opened_connection, false);
  SocketRegistry::Entry* connection =
      fresh ? record_connection(transfer, peer_ip, peer_port, local_ip, local_port)
            : transfer.sockets->find(local_ip, local_port, peer_ip, peer_port);
  transfer.opened_sockets.clear();
  if (transfer.sends > 0 && !may_be_sent_again(transfer.request.method)) {
    // curl is about to resend a request it already wrote ("Connection died, retrying"): the
    // server may have applied it.
    transfer.refused_resend = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (!fresh) {
    // curl resends a request whose write failed on the next kept connection; one that never left
    // goes out on a fresh one instead, like one whose kept connection turns out closed.
    const bool closed = connection != nullptr && (kept_connection_is_closed(connection->socket) ||
                                                  idle_too_long(*connection, transfer.request.method));
    if (transfer.write_never_left || closed) {
      // Nothing was written yet; curl closes the connection of an aborted transfer.
      transfer.refused_closed_connection = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  transfer.write_never_left = false;
  transfer.socket = CURL_SOCKET_BAD;
  if (connection != nullptr) {
    transfer.socket = connection->socket;
    connection->idle_since.reset();
    connection->writer = nullptr;
    // Only a kept connection's write is resent by curl, and only a request sent once needs to
    // know whether it left.
    if (!fresh && !may_be_sent_again(transfer.request.method)) {
      if (const auto sent = socket_bytes_sent(connection->socket)) {
        connection->writer = &transfer;
        connection->bytes_sent_before = *sent;
      }
    }
  }
  ++transfer.sends;
  return CURL_PREREQFUNC_OK;
}

// Every connection verifies against the client's one trust store, read when the client was made:
// curl would otherwise read and parse the whole system bundle again for each connection.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

void wipe_header_list(curl_slist* list) {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    if (item->data != nullptr) secure_wipe(item->data, std::char_traits<char>::length(item->data));
  }
  curl_slist_free_all(list);
}

bool header_text_is_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const HttpHeader& header) {
    return std::equal(header.name.begin(), header.name.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  });
}

HttpFailure curl_failure(CURLcode code, const char* error_text) {
  HttpFailure failure;
  failure.kind = code == CURLE_OPERATION_TIMEDOUT ? HttpFailureKind::timed_out : HttpFailureKind::transport;
  failure.detail = curl_easy_strerror(code);
  if (error_text != nullptr && error_text[0] != '\0') failure.detail.append(": ").append(error_text);
  return failure;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
  static CurlGlobal once;
}

}  // namespace

class HttpDriver {
 public:
  HttpDriver(const HttpClientOptions& options, X509_STORE* trust) : options_(options), trust_(trust) {}

  ~HttpDriver() {
    shutdown();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    X509_STORE_free(trust_);
  }

  bool start() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    // curl's own default is four per transfer present when a connection is handed back; a client
    // whose transfers come and go (every download is added and removed on its own) would fall to
    // one or two between files and pay a new TLS handshake for the next one. The client's own
    // queue keeps to connections_per_host (curl's per-host limit would queue a player's request
    // behind the stream and the background work), so the cache is never short of room.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max(options_.connections_kept, options_.connections_per_host)));
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void shutdown() {
    {
      std::lock_guard lock(commands_mutex_);
      if (stopping_) {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return;
      }
      stopping_ = true;
    }
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  void submit(std::shared_ptr<HttpTransfer> transfer) { post(Command{Command::add, std::move(transfer)}); }
  void resume(std::shared_ptr<HttpTransfer> transfer) { post(Command{Command::resume, std::move(transfer)}); }
  void cancel(std::shared_ptr<HttpTransfer> transfer) { post(Command{Command::cancel, std::move(transfer)}); }

 private:
  struct Command {
    enum Kind { add, resume, cancel } kind;
    std::shared_ptr<HttpTransfer> transfer;
  };

  // Transfers of one host that curl runs, of those that count against connections_per_host.
  struct HostLoad {
    std::size_t running = 0;
    std::size_t background = 0;
  };

  void post(Command command) {
    {
      std::lock_guard lock(commands_mutex_);
      if (!stopping_) {
        commands_.push_back(std::move(command));
        command.transfer.reset();
      }
    }
    if (command.transfer) {
      finish_transfer(*command.transfer, HttpFailure{HttpFailureKind::cancelled, "the HTTPS client is shut down"});
      return;
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    std::vector<std::unique_ptr<ParkedOp<>>> wakes;
    deferred_wakes = &wakes;
    for (;;) {
      std::vector<Command> commands;
      bool stopping = false;
      {
        std::lock_guard lock(commands_mutex_);
        commands.swap(commands_);
        stopping = stopping_;
      }
      for (auto& command : commands) handle(std::move(command));
      if (stopping) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        if (found == active_.end()) continue;
        auto transfer = found->second;
        const CURLcode code = message->data.result;
        if (code == CURLE_ABORTED_BY_CALLBACK && transfer->refused_closed_connection &&
            send_on_a_fresh_connection(*transfer)) {
          continue;
        }
        std::optional<HttpFailure> failure;
        if (transfer->malformed) {
          failure = HttpFailure{HttpFailureKind::transport, "the reply declares two different body lengths"};
        } else if (transfer->refused_resend) {
          failure = HttpFailure{HttpFailureKind::transport,
                                "the connection closed after the request was sent, before any reply"};
        } else if (transfer->refused_closed_connection) {
          // Not sent again: its time ran out (or the multi handle refused it back).
          const bool late = transfer->deadline && Clock::now() >= *transfer->deadline;
          failure = HttpFailure{late ? HttpFailureKind::timed_out : HttpFailureKind::transport,
                                "the kept connection was closed by the server"};
        } else if (code != CURLE_OK) {
          failure = curl_failure(code, transfer->error_text);
        } else {
          std::lock_guard lock(transfer->mutex);
          if (!transfer->head_ready) failure = HttpFailure{HttpFailureKind::transport, "no reply"};
        }
        if (!failure) note_idle_connection(*transfer);
        remove(*transfer);
        finish_transfer(*transfer, std::move(failure));
      }
      end_timed_out();
      admit_waiting();
      wake_deferred(wakes);

      long suggested = -1;
      curl_multi_timeout(multi_, &suggested);
      long wait = 1000;
      if (suggested >= 0) wait = std::min(wait, suggested);
      if (const auto next = next_time_out()) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        wait = std::min<long>(wait, std::max<long>(0, static_cast<long>(until)));
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    std::vector<std::shared_ptr<HttpTransfer>> left(waiting_.begin(), waiting_.end());
    for (auto& [easy, transfer] : active_) left.push_back(transfer);
    for (auto& transfer : left) {
      remove(*transfer);
      finish_transfer(*transfer, HttpFailure{HttpFailureKind::cancelled, "the HTTPS client is shut down"});
    }
    wake_deferred(wakes);
    deferred_wakes = nullptr;
  }

  void handle(Command command) {
    auto& transfer = command.transfer;
    switch (command.kind) {
      case Command::add: add(transfer); break;
      case Command::resume: {
        if (transfer->easy == nullptr || !transfer->running) break;
        bool was_paused = false;
        {
          std::lock_guard lock(transfer->mutex);
          was_paused = std::exchange(transfer->paused, false);
        }
        transfer->last_activity = Clock::now();
        // May hand the held-back piece to on_body right here.
        if (was_paused) curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        break;
      }
      case Command::cancel:
        remove(*transfer);
        finish_transfer(*transfer, HttpFailure{HttpFailureKind::cancelled, "cancelled"});
        break;
    }
  }

  void add(const std::shared_ptr<HttpTransfer>& transfer) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->finished) return;  // cancelled before it started
    }
    const HttpRequest& request = transfer->request;
    for (const auto& header : request.headers) {
      if (header.name.empty() || !header_text_is_safe(header.name) || header.name.find(':') != std::string::npos ||
          !header_text_is_safe(header.value.view())) {
        finish_transfer(*transfer, HttpFailure{HttpFailureKind::transport, "a header name or value is not allowed"});
        return;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      finish_transfer(*transfer, HttpFailure{HttpFailureKind::transport, "curl_easy_init failed"});
      return;
    }
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Callers request the href they checked, which never holds user info; curl would read some
    // texts the WHATWG rules see otherwise ("a\@b") as credentials for another host.
    curl_easy_setopt(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // nothing from the environment decides the route
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl reads no CA file or folder: the client's own store, built once, replaces its store.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust_);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle_age.count()));
    if (!request.stall_timeout) {
      transfer->deadline = transfer->asked + request.request_timeout.value_or(options_.request_timeout);
    }
    if (request.rate_floor && request.rate_floor->bytes_per_second > 0 && request.rate_floor->over.count() > 0) {
      // curl measures the average over the last `over` seconds and leaves paused transfers out,
      // so a reader that holds the transfer back is never taken for a slow origin.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.rate_floor->bytes_per_second));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.rate_floor->over.count()));
    }
    transfer->sockets = &sockets_;
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, transfer.get());
    // A connection outlives the transfer that made it: its close callback gets the driver's data.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets_);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_before_send);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

    const bool sends_body = request.body.has_value() || request.method == HttpMethod::post ||
                            request.method == HttpMethod::put;
    switch (request.method) {
      case HttpMethod::get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
      case HttpMethod::post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
      case HttpMethod::put: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT"); break;
      case HttpMethod::delete_: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (sends_body) {
      // The body stays in the request's wiped buffer; curl reads it from there.
      static const char empty[] = "";
      const char* data = request.body ? request.body->data() : empty;
      const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    }

    curl_slist* list = nullptr;
    auto append = [&list](std::string_view text) {
      WipedString line(text);
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown != nullptr) list = grown;
      return grown != nullptr;
    };
    bool listed = true;
    for (const auto& header : request.headers) {
      WipedString line(header.name);
      // "Name;" is curl's way to send a header with an empty value.
      if (header.value.empty()) {
        line.append(";");
      } else {
        line.append(": ");
        line.append(header.value.view());
      }
      listed = listed && append(std::string_view(line.data(), line.size()));
    }
    // curl would add these on its own: a form Content-Type for any body and Expect for big ones.
    if (sends_body && !has_header(request, "Content-Type")) listed = listed && append("Content-Type:");
    if (sends_body) listed = listed && append("Expect:");
    transfer->header_list = list;
    if (list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (!listed) {
      remove(*transfer);
      finish_transfer(*transfer, HttpFailure{HttpFailureKind::transport, "out of memory"});
      return;
    }

    transfer->host = host_of(request.url);
    transfer->last_activity = transfer->asked;
    if (has_room(*transfer)) {
      start(transfer);
    } else {
      transfer->waiting = true;
      waiting_.push_back(transfer);
    }
  }

  // Scheme, name and port of the URL, as the connection limit counts hosts; the URL itself when
  // it does not read (curl then refuses it).
  static std::string host_of(const std::string& url) {
    std::string key = url;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return key;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* scheme = nullptr;
      char* host = nullptr;
      char* port = nullptr;
      if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
          curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
          curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        key = std::string(scheme) + "://" + host + ":" + port;
      }
      curl_free(scheme);
      curl_free(host);
      curl_free(port);
    }
    curl_url_cleanup(parsed);
    return key;
  }

  std::size_t background_share() const {
    const std::size_t per_host = options_.connections_per_host;
    return per_host > kHttpConnectionsKeptForThePlayer ? per_host - kHttpConnectionsKeptForThePlayer : 1;
  }

  bool has_room(const HttpTransfer& transfer) const {
    if (transfer.request.lane == HttpLane::stream || options_.connections_per_host == 0) return true;
    const auto found = hosts_.find(transfer.host);
    const HostLoad load = found == hosts_.end() ? HostLoad{} : found->second;
    if (load.running >= options_.connections_per_host) return false;
    return transfer.request.lane != HttpLane::background || load.background < background_share();
  }

  bool counted(const HttpTransfer& transfer) const { return transfer.request.lane != HttpLane::stream; }

  // Hands the transfer to curl, with what is left of its whole-request time-out.
  void start(const std::shared_ptr<HttpTransfer>& transfer) {
    if (transfer->deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*transfer->deadline - Clock::now()).count();
      curl_easy_setopt(transfer->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left)));
    }
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
      remove(*transfer);
      finish_transfer(*transfer, HttpFailure{HttpFailureKind::transport, "curl_multi_add_handle failed"});
      return;
    }
    transfer->running = true;
    active_.emplace(transfer->easy, transfer);
    if (counted(*transfer)) {
      auto& load = hosts_[transfer->host];
      ++load.running;
      if (transfer->request.lane == HttpLane::background) ++load.background;
    }
  }

  // The player's requests first, then the background ones, each in the order asked.
  void admit_waiting() {
    for (const HttpLane lane : {HttpLane::player, HttpLane::background}) {
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        auto transfer = *it;
        if (transfer->request.lane != lane || !has_room(*transfer)) {
          ++it;
          continue;
        }
        it = waiting_.erase(it);
        transfer->waiting = false;
        start(transfer);
      }
    }
  }

  // The connection of a transfer that ended well is idle from now, under its server's terms.
  void note_idle_connection(const HttpTransfer& transfer) {
    if (transfer.socket == CURL_SOCKET_BAD) return;
    if (auto* entry = sockets_.find(transfer.socket)) {
      entry->idle_since = Clock::now();
      entry->announced_idle = transfer.announced_idle;
    }
  }

  // The request never left: its kept connection was found closed (or too old) before the write,
  // or the write failed before a byte of it left. It goes out on a connection of its own, within
  // what is left of its whole-request time-out.
  bool send_on_a_fresh_connection(HttpTransfer& transfer) {
    if (transfer.on_fresh_connection) return false;
    const auto now = Clock::now();
    long left_ms = 0;
    if (transfer.deadline) {
      left_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*transfer.deadline - now).count());
      if (left_ms <= 0) return false;
    }
    transfer.on_fresh_connection = true;
    transfer.refused_closed_connection = false;
    transfer.write_never_left = false;
    transfer.opened_connection = false;
    transfer.opened_sockets.clear();
    curl_multi_remove_handle(multi_, transfer.easy);
    curl_easy_setopt(transfer.easy, CURLOPT_FRESH_CONNECT, 1L);
    if (transfer.deadline) curl_easy_setopt(transfer.easy, CURLOPT_TIMEOUT_MS, left_ms);
    transfer.error_text[0] = '\0';
    return curl_multi_add_handle(multi_, transfer.easy) == CURLM_OK;
  }

  void remove(HttpTransfer& transfer) {
    if (transfer.easy == nullptr) return;
    if (transfer.waiting) {
      waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                    [&](const auto& queued) { return queued.get() == &transfer; }),
                     waiting_.end());
      transfer.waiting = false;
    }
    if (transfer.running) {
      transfer.running = false;
      if (active_.erase(transfer.easy) > 0) curl_multi_remove_handle(multi_, transfer.easy);
      if (counted(transfer)) {
        auto& load = hosts_[transfer.host];
        --load.running;
        if (transfer.request.lane == HttpLane::background) --load.background;
        if (load.running == 0) hosts_.erase(transfer.host);
      }
    }
    for (auto& entry : sockets_.open) {
      if (entry.writer == &transfer) entry.writer = nullptr;
    }
    curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
    wipe_header_list(transfer.header_list);
    transfer.header_list = nullptr;
  }

  // The first moment one of the request's time-outs runs out, counted from when it was asked;
  // none when only curl's own (connect) time-out is left.
  std::optional<Clock::time_point> time_out_of(const HttpTransfer& transfer) const {
    std::optional<Clock::time_point> first = transfer.deadline;
    const auto earlier = [&first](Clock::time_point at) {
      if (!first || at < *first) first = at;
    };
    if (transfer.request.stall_timeout) {
      bool paused = false;
      {
        std::lock_guard lock(const_cast<HttpTransfer&>(transfer).mutex);
        paused = transfer.paused;
      }
      // While the reader holds the transfer back, the silence is ours, not the server's.
      if (!paused) earlier(transfer.last_activity + *transfer.request.stall_timeout);
    }
    // curl measures the floor once the request runs; one still waiting has had nothing at all.
    const auto& floor = transfer.request.rate_floor;
    if (transfer.waiting && floor && floor->bytes_per_second > 0 && floor->over.count() > 0) {
      earlier(transfer.asked + floor->over);
    }
    return first;
  }

  template <class Visit>
  void for_each_transfer(Visit visit) const {
    for (const auto& transfer : waiting_) visit(transfer);
    for (const auto& [easy, transfer] : active_) visit(transfer);
  }

  std::optional<Clock::time_point> next_time_out() const {
    std::optional<Clock::time_point> next;
    for_each_transfer([&](const std::shared_ptr<HttpTransfer>& transfer) {
      const auto at = time_out_of(*transfer);
      if (at && (!next || *at < *next)) next = at;
    });
    return next;
  }

  // The client's own timer: curl 7.88 checks time-outs only for transfers it gave a connection,
  // so a queued request would otherwise wait for its turn however long its time-out.
  void end_timed_out() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<HttpTransfer>> late;
    for_each_transfer([&](const std::shared_ptr<HttpTransfer>& transfer) {
      const auto at = time_out_of(*transfer);
      if (at && *at <= now) late.push_back(transfer);
    });
    for (auto& transfer : late) {
      const bool waited = transfer->waiting;
      remove(*transfer);
      finish_transfer(*transfer, HttpFailure{HttpFailureKind::timed_out,
                                             waited ? "the time-out ran out while waiting for a connection"
                                                    : "the time-out ran out"});
    }
  }

  HttpClientOptions options_;
  X509_STORE* trust_ = nullptr;  // the client's trust store, shared by every connection
  SocketRegistry sockets_;  // before multi_: the multi's cleanup closes sockets into it
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex commands_mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<HttpTransfer>> active_;  // driver thread only: handed to curl
  std::deque<std::shared_ptr<HttpTransfer>> waiting_;  // driver thread only: the client's queue
  std::map<std::string, HostLoad> hosts_;  // driver thread only
};

namespace {

// Removes the transfer when the waiting operation is cancelled; late signals find the
// transfer finished or gone.
struct CancelTransfer {
  std::weak_ptr<HttpDriver> driver;
  std::weak_ptr<HttpTransfer> transfer;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto owner = driver.lock();
    auto target = transfer.lock();
    if (owner && target) owner->cancel(std::move(target));
  }
};

enum class WaitFor { head, body };

bool ready_locked(const HttpTransfer& transfer, WaitFor what) {
  if (transfer.finished) return true;
  return what == WaitFor::head ? transfer.head_ready : !transfer.body.empty();
}

// A named initiation rather than a lambda: g++ 12 mis-copies lambda captures of a coroutine's
// reference parameters.
struct WaitInitiation {
  std::shared_ptr<HttpDriver> driver;
  std::shared_ptr<HttpTransfer> transfer;
  WaitFor what;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::unique_lock lock(transfer->mutex);
      if (ready_locked(*transfer, what)) {
        lock.unlock();
        complete_later<>(std::move(handler), {});
        return;
      }
      // Installed before the waiter is published: once it is, the driver thread may complete the
      // wait and the coroutine may move on to reuse (or release) this very slot.
      if (slot.is_connected()) {
        slot.template emplace<CancelTransfer>(std::weak_ptr<HttpDriver>(driver), std::weak_ptr<HttpTransfer>(transfer));
      }
      transfer->waiter = std::make_unique<ParkedOpFor<Handler>>(std::move(handler));
    }
  }
};

// False when the caller's coroutine was already cancelled before it could wait (Asio then
// refuses the wait itself); the transfer is cancelled too, so the caller can give up at once.
asio::awaitable<bool> wait_for(const std::shared_ptr<HttpDriver>& driver, const std::shared_ptr<HttpTransfer>& transfer,
                               WaitFor what) {
  bool waited = true;
  try {
    WaitInitiation initiation{driver, transfer, what};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    waited = false;
  }
  if (!waited) driver->cancel(transfer);
  co_return waited;
}

HttpFailure cancelled_failure() { return HttpFailure{HttpFailureKind::cancelled, "cancelled"}; }

HttpResult<std::vector<X509*>> read_certificates(std::string_view pem) {
  std::vector<X509*> certificates;
  if (pem.empty()) return certificates;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(HttpFailure{HttpFailureKind::transport, "out of memory"});
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certificates.push_back(certificate);
  const unsigned long last = ERR_peek_last_error();
  BIO_free(bio);
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (certificates.empty() || !clean_end) {
    for (X509* certificate : certificates) X509_free(certificate);
    return std::unexpected(HttpFailure{HttpFailureKind::transport, "the extra CA PEM holds no readable certificate"});
  }
  return certificates;
}

// The client's trust store: the system bundle that curl would read for each connection (read
// here once) and the extra CAs.
HttpResult<X509_STORE*> build_trust_store(const HttpClientOptions& options) {
  auto certificates = read_certificates(options.extra_ca_pem);
  if (!certificates) return std::unexpected(certificates.error());
  X509_STORE* store = X509_STORE_new();
  bool ready = store != nullptr;
  for (X509* certificate : *certificates) {
    if (ready && X509_STORE_add_cert(store, certificate) != 1) ready = false;
    X509_free(certificate);
  }
  if (ready && options.use_system_ca_store) {
    // Where this curl looks by default (CURLINFO_CAINFO and CURLINFO_CAPATH, curl 7.84 on).
    CURL* probe = curl_easy_init();
    std::string file;
    std::string folder;
    if (probe != nullptr) {
      char* text = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) file = text;
      text = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) folder = text;
      curl_easy_cleanup(probe);
    }
    const bool file_read = !file.empty() && X509_STORE_load_file(store, file.c_str()) == 1;
    // The folder is looked up only for an issuer the bundle lacks; loading it reads nothing yet.
    const bool folder_added = !folder.empty() && X509_STORE_load_path(store, folder.c_str()) == 1;
    ready = file_read || folder_added;
  }
  ERR_clear_error();
  if (!ready) {
    X509_STORE_free(store);
    return std::unexpected(HttpFailure{HttpFailureKind::transport, "the CA store does not load"});
  }
  // As curl sets its own store: a trusted intermediate ends the chain, and trust comes first.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

}  // namespace
}  // namespace detail

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get: return "GET";
    case HttpMethod::post: return "POST";
    case HttpMethod::put: return "PUT";
    case HttpMethod::delete_: return "DELETE";
  }
  return "GET";
}

// ---------------------------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpDriver> driver, std::shared_ptr<detail::HttpTransfer> transfer,
                           int status, std::vector<HttpHeaderField> headers)
    : driver_(std::move(driver)), transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    abandon();
    driver_ = std::move(other.driver_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { abandon(); }

void HttpResponse::abandon() noexcept {
  if (!transfer_) return;
  bool finished = false;
  {
    std::lock_guard lock(transfer_->mutex);
    finished = transfer_->finished;
  }
  if (!finished && driver_) driver_->cancel(transfer_);
  transfer_.reset();
  driver_.reset();
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& field : headers_) {
    if (std::equal(field.name.begin(), field.name.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string_view(field.value);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  if (header("Transfer-Encoding")) return std::nullopt;
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

namespace detail {
namespace {

enum class Step { wait, piece, end, failed };

// The lock-holding parts stay out of the coroutines: g++ 12 miscompiles some co_return
// expressions inside scopes that hold objects with destructors.
Step take_piece(HttpTransfer& transfer, WipedBytes& piece, HttpFailure& failure, bool& resume) {
  std::lock_guard lock(transfer.mutex);
  if (!transfer.body.empty()) {
    piece.clear();
    std::swap(piece, transfer.body);
    resume = transfer.paused;  // the driver clears it when it resumes curl
    return Step::piece;
  }
  if (!transfer.finished) return Step::wait;
  if (!transfer.failure) return Step::end;
  failure = *transfer.failure;
  return Step::failed;
}

Step take_head(HttpTransfer& transfer, int& status, std::vector<HttpHeaderField>& headers, HttpFailure& failure) {
  std::lock_guard lock(transfer.mutex);
  if (transfer.head_ready) {
    status = transfer.status;
    headers = transfer.headers;
    return Step::piece;
  }
  if (!transfer.finished) return Step::wait;
  failure = transfer.failure.value_or(HttpFailure{HttpFailureKind::transport, "no reply"});
  return Step::failed;
}

}  // namespace
}  // namespace detail

asio::awaitable<HttpResult<bool>> HttpResponse::read_some(WipedBytes& piece) {
  HttpResult<bool> result = std::unexpected(HttpFailure{HttpFailureKind::cancelled, "the response was abandoned"});
  if (!transfer_) co_return result;
  const auto transfer = transfer_;
  const auto driver = driver_;
  HttpFailure failure;
  for (;;) {
    bool resume = false;
    const detail::Step step = detail::take_piece(*transfer, piece, failure, resume);
    if (step == detail::Step::piece) {
      if (resume) driver->resume(transfer);
      result = true;
      break;
    }
    if (step == detail::Step::end) {
      result = false;
      break;
    }
    if (step == detail::Step::failed) {
      result = std::unexpected(failure);
      break;
    }
    const bool waited = co_await detail::wait_for(driver, transfer, detail::WaitFor::body);
    if (!waited) {
      result = std::unexpected(detail::cancelled_failure());
      break;
    }
  }
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<detail::HttpDriver> driver)
    : options_(std::move(options)), driver_(std::move(driver)) {}

HttpClient::~HttpClient() {
  if (driver_) driver_->shutdown();
}

HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  detail::ensure_curl_global();
  auto trust = detail::build_trust_store(options);
  if (!trust) return std::unexpected(trust.error());
  auto driver = std::make_shared<detail::HttpDriver>(options, *trust);
  if (!driver->start()) return std::unexpected(HttpFailure{HttpFailureKind::transport, "curl_multi_init failed"});
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(driver)));
}

asio::awaitable<HttpResult<HttpResponse>> HttpClient::open(HttpRequest request) {
  auto transfer = std::make_shared<detail::HttpTransfer>();
  transfer->request = std::move(request);
  transfer->asked = detail::Clock::now();
  driver_->submit(transfer);
  int status = 0;
  std::vector<HttpHeaderField> headers;
  HttpFailure failure;
  for (;;) {
    const detail::Step step = detail::take_head(*transfer, status, headers, failure);
    if (step == detail::Step::piece) break;
    if (step == detail::Step::failed) co_return HttpResult<HttpResponse>(std::unexpect, std::move(failure));
    const bool waited = co_await detail::wait_for(driver_, transfer, detail::WaitFor::head);
    if (!waited) co_return HttpResult<HttpResponse>(std::unexpect, detail::cancelled_failure());
  }
  co_return HttpResult<HttpResponse>(HttpResponse(driver_, std::move(transfer), status, std::move(headers)));
}

std::string describe_http_request(const HttpRequest& request) {
  std::string text(http_method_name(request.method));
  text.append(" ").append(request.url);
  for (const auto& header : request.headers) {
    text.append("\n").append(header.name).append(": ");
    if (header.sensitive) text.append("<redacted>");
    else text.append(header.value.view());
  }
  return text;
}

}  // namespace varn
