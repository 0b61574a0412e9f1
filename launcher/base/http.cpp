#include "base/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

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

#include "base/version.hpp"

namespace varn {
namespace detail {

using Clock = std::chrono::steady_clock;

// Bytes held for the reader before the transfer is paused. curl hands over at most 16 KiB per
// call, so the buffer never grows much past this.
inline constexpr std::size_t kBodyBufferBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 256;

// The client's open sockets, so that the one under a kept connection can be found and looked at
// before a request is written on it (curl 7.88 names no socket before the transfer ends).
// Driver thread only, or the destructor's after it.
struct SocketRegistry {
  struct Entry {
    curl_socket_t socket;
    // Its two ends, read once it is connected; -1 until then.
    int local_port = -1;
    int remote_port = -1;
  };
  std::vector<Entry> open;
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

  // Driver thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Clock::time_point last_activity{};
  bool final_status_seen = false;
  SocketRegistry* sockets = nullptr;  // the driver's
  int sends = 0;  // times the request was let out onto a connection
  bool opened_connection = false;  // a socket was opened for it since it last came to send
  bool refused_closed_connection = false;  // its kept connection was found closed before the write
  bool on_fresh_connection = false;  // sent again after that, on a connection of its own
  bool refused_resend = false;  // curl was about to write it a second time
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
  transfer.sockets->open.push_back(SocketRegistry::Entry{socket});
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t socket) {
  auto& open = static_cast<SocketRegistry*>(user)->open;
  open.erase(std::remove_if(open.begin(), open.end(), [socket](const auto& entry) { return entry.socket == socket; }),
             open.end());
  return ::close(socket);
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The socket whose ends have these ports; CURL_SOCKET_BAD when none of the client's has. Ports
// are read from the system once per socket, so a lookup costs no system call in the usual case.
curl_socket_t find_socket(SocketRegistry& sockets, int local_port, int remote_port) {
  for (auto& entry : sockets.open) {
    if (entry.remote_port < 0) {
      sockaddr_storage local{};
      sockaddr_storage remote{};
      socklen_t local_size = sizeof local;
      socklen_t remote_size = sizeof remote;
      if (::getsockname(entry.socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          ::getpeername(entry.socket, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
        continue;  // not connected (yet)
      }
      entry.local_port = port_of(local);
      entry.remote_port = port_of(remote);
    }
    if (entry.local_port == local_port && entry.remote_port == remote_port) return entry.socket;
  }
  return CURL_SOCKET_BAD;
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

// Runs when the request is about to be written, on a connection just made or kept from before.
int on_before_send(void* user, char*, char*, int remote_port, int local_port) {
  auto& transfer = *static_cast<HttpTransfer*>(user);
  const bool fresh = std::exchange(transfer.opened_connection, false);
  if (transfer.sends > 0 && !may_be_sent_again(transfer.request.method)) {
    // curl is about to resend a request it already wrote ("Connection died, retrying"): the
    // server may have applied it.
    transfer.refused_resend = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (!fresh) {
    const curl_socket_t socket = find_socket(*transfer.sockets, local_port, remote_port);
    if (socket != CURL_SOCKET_BAD && kept_connection_is_closed(socket)) {
      // Nothing was written yet; curl closes the connection of an aborted transfer.
      transfer.refused_closed_connection = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  ++transfer.sends;
  return CURL_PREREQFUNC_OK;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  const auto& certificates = *static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  // The store may be curl's cached one, which already holds these; a duplicate is harmless.
  for (X509* certificate : certificates) X509_STORE_add_cert(store, certificate);
  ERR_clear_error();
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
  HttpDriver(const HttpClientOptions& options, std::vector<X509*> certificates)
      : options_(options), certificates_(std::move(certificates)) {}

  ~HttpDriver() {
    shutdown();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    for (X509* certificate : certificates_) X509_free(certificate);
  }

  bool start() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    // curl's own default is four per transfer present when a connection is handed back; a client
    // whose transfers come and go (every download is added and removed on its own) would fall to
    // one or two between files and pay a new TLS handshake for the next one.
    const std::size_t per_host = options_.connections_per_host;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max(options_.connections_kept, per_host)));
    // Beyond this a request waits for a connection of its host to come free instead of opening one
    // more; the cache above is at least as large, so none of them is closed for want of room.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(per_host));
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
        if (transfer->refused_resend) {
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
        remove(*transfer);
        finish_transfer(*transfer, std::move(failure));
      }
      check_stalls();
      wake_deferred(wakes);

      long suggested = -1;
      curl_multi_timeout(multi_, &suggested);
      // Stall time-outs are ours, not curl's: look at them often enough.
      long wait = has_stall_timers() ? 50 : 1000;
      if (suggested >= 0) wait = std::min(wait, suggested);
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    std::vector<std::shared_ptr<HttpTransfer>> left;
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
        if (transfer->easy == nullptr) break;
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
    if (!options_.use_system_ca_store) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!certificates_.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &certificates_);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle_age.count()));
    if (!request.stall_timeout) {
      const auto whole = request.request_timeout.value_or(options_.request_timeout);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
      transfer->deadline = Clock::now() + whole;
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

    transfer->last_activity = Clock::now();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      remove(*transfer);
      finish_transfer(*transfer, HttpFailure{HttpFailureKind::transport, "curl_multi_add_handle failed"});
      return;
    }
    active_.emplace(easy, transfer);
  }

  // The request never left: its kept connection was found closed before the write. It goes out
  // on a connection of its own, within what is left of its whole-request time-out.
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
    transfer.opened_connection = false;
    curl_multi_remove_handle(multi_, transfer.easy);
    curl_easy_setopt(transfer.easy, CURLOPT_FRESH_CONNECT, 1L);
    if (transfer.deadline) curl_easy_setopt(transfer.easy, CURLOPT_TIMEOUT_MS, left_ms);
    transfer.last_activity = now;
    transfer.error_text[0] = '\0';
    if (curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) {
      active_.erase(transfer.easy);
      return false;
    }
    return true;
  }

  void remove(HttpTransfer& transfer) {
    if (transfer.easy == nullptr) return;
    if (active_.erase(transfer.easy) > 0) curl_multi_remove_handle(multi_, transfer.easy);
    curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
    wipe_header_list(transfer.header_list);
    transfer.header_list = nullptr;
  }

  bool has_stall_timers() const {
    return std::any_of(active_.begin(), active_.end(),
                       [](const auto& entry) { return entry.second->request.stall_timeout.has_value(); });
  }

  void check_stalls() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<HttpTransfer>> stalled;
    for (auto& [easy, transfer] : active_) {
      if (!transfer->request.stall_timeout) continue;
      bool paused = false;
      {
        std::lock_guard lock(transfer->mutex);
        paused = transfer->paused;
      }
      // While the reader holds the transfer back, the silence is ours, not the server's; so it is
      // while the request waits for a connection (a host's are all busy) or is being connected,
      // which the connect time-out covers.
      if (paused || transfer->sends == 0) {
        transfer->last_activity = now;
        continue;
      }
      if (now - transfer->last_activity > *transfer->request.stall_timeout) stalled.push_back(transfer);
    }
    for (auto& transfer : stalled) {
      remove(*transfer);
      finish_transfer(*transfer, HttpFailure{HttpFailureKind::timed_out, "no data within the stall time-out"});
    }
  }

  HttpClientOptions options_;
  std::vector<X509*> certificates_;
  SocketRegistry sockets_;  // before multi_: the multi's cleanup closes sockets into it
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex commands_mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<HttpTransfer>> active_;  // driver thread only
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
  auto certificates = detail::read_certificates(options.extra_ca_pem);
  if (!certificates) return std::unexpected(certificates.error());
  auto driver = std::make_shared<detail::HttpDriver>(options, std::move(*certificates));
  if (!driver->start()) return std::unexpected(HttpFailure{HttpFailureKind::transport, "curl_multi_init failed"});
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(driver)));
}

asio::awaitable<HttpResult<HttpResponse>> HttpClient::open(HttpRequest request) {
  auto transfer = std::make_shared<detail::HttpTransfer>();
  transfer->request = std::move(request);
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
