#pragma once
// The one HTTPS client of the launcher: libcurl's multi interface run by one driver thread per
// client. Requests are awaitable and resume on the caller's executor; the body streams through
// `HttpResponse::read_some`, and the transfer is paused while the reader does not ask for more,
// so a slow consumer (a rate limit, a disk write) holds back the network rather than memory.
//
// Fixed settings: https only (also for a redirect's target), no user info in the URL, redirects
// never followed (a 3xx is handed over as it is), HTTP/1.1, user agent "Varnolet/0.1.1", the
// default "Accept: */*", no Accept-Encoding and no content decoding, no proxy taken from the
// environment. Trust is the system CA store plus the extra PEM CAs of the options, read once
// when the client is created and shared by every connection. Nothing is logged: header values stay in wiped buffers, and values marked
// sensitive are shown as "<redacted>" by `describe_http_request`.
//
// A request is written to the network once. Just before the write, a connection kept from an
// earlier request is looked at: if the server already closed it (its close_notify or FIN waits to
// be read; curl 7.88 takes such a connection for a live one), it is dropped and the request goes
// out on a fresh connection instead: the one second try, made when nothing of it had left (so
// also when the kernel refused the write's first byte, or the connection is older than its
// server keeps one idle). After
// the write, curl's own resend on a reused connection that died before any byte of the reply
// ("Connection died, retrying a fresh connect") is refused for every method but GET (a read is
// safe to repeat), and the caller gets a transport failure.
//
// Cancellation: `open` and `read_some` honour Asio's per-operation cancellation. A cancelled
// wait removes the transfer from the multi handle and completes with HttpFailureKind::cancelled
// (no exception). Dropping an HttpResponse abandons its transfer the same way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/extra_ca.hpp"
#include "base/secret.hpp"

namespace varn {

enum class HttpMethod { get, post, put, delete_ };

std::string_view http_method_name(HttpMethod method);  // "GET", "POST", "PUT", "DELETE"

enum class HttpFailureKind {
  timed_out,  // connect, whole-request or stall time-out, or a rate below the request's floor
  transport,  // name resolution, connection, TLS, a refused scheme, a broken body
  cancelled,  // the caller cancelled the wait or the client was shut down
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::transport;
  std::string detail;  // curl's error text, for tests and debugging; never holds header values

  bool timed_out() const noexcept { return kind == HttpFailureKind::timed_out; }
  bool cancelled() const noexcept { return kind == HttpFailureKind::cancelled; }
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

struct HttpHeader {
  std::string name;
  SecretString value;
  bool sensitive = false;  // an Authorization token and the like: never shown anywhere
};

// The transfer fails as timed out when fewer than `bytes_per_second` arrive on average over
// `over` while the reader is not holding it back.
struct HttpRateFloor { std::size_t bytes_per_second = 0; std::chrono::seconds over{0}; };

// Who waits for a request; it decides when the request gets a connection (docs/http-client.md).
enum class HttpLane {
  player,      // what the player just did: sign-in, a send, an accept, a purchase, a launch's join
  background,  // what the launcher does on its own: read marks, reloads after an event, polls
  stream,      // a long-lived stream (the realtime events): a connection beside the others' count
};

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  HttpLane lane = HttpLane::player;
  std::string url;  // absolute https URL, as Url::href() writes it
  std::vector<HttpHeader> headers;
  // Sent as it is; POST and PUT without a body send an empty one. Set the Content-Type header
  // yourself; none is added for you.
  std::optional<SecretString> body;
  // When set, replaces the whole-request time-out: the transfer fails as timed out when no byte
  // arrives for this long while the reader is not holding it back. It counts from the moment the
  // request is asked, while it waits for a connection too.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // When set, replaces the client's whole-request time-out for this request alone: a long-lived
  // stream gets its own cap on how long it may last, body included. Ignored with stall_timeout.
  std::optional<std::chrono::milliseconds> request_timeout;
  // When set, a trickle ends the transfer: an origin that keeps it alive with a byte now and
  // then would outlast any stall time-out. A paused transfer (the reader holding it back) is not
  // measured; a request still waiting for a connection after `over` has had nothing in that
  // window and ends too. Works beside stall_timeout and the whole-request time-out.
  std::optional<HttpRateFloor> rate_floor;
};

// Connections one client opens at once to one host: 8 lets the download engine's eight lanes each
// keep one, and a burst of small API calls on a loopback origin finished no sooner with 16 or 32
// (see docs/http-client.md).
inline constexpr std::size_t kHttpConnectionsPerHost = 8;
// Of a host's connections, background requests never hold these: the player's next action finds
// one free however many read marks or reloads are under way.
inline constexpr std::size_t kHttpConnectionsKeptForThePlayer = 2;
// A kept connection whose server announced no keep-alive time-out is not reused for a request
// other than GET once idle this long: below the shortest idle limits in common use (5 s), so the
// server seldom closes it while such a request travels. GET keeps curl's resend and the longer
// `max_idle_age`.
inline constexpr std::chrono::seconds kHttpUnannouncedIdleAgeForWrites{2};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{180000};  // from connecting to the end of the body
  // PEM text of CAs trusted besides the system store (the build's extra CA, a test CA). Text
  // that holds no certificate, or a broken one, makes `HttpClient::create` fail.
  std::string extra_ca_pem;
  // The system CA store is used unless this is false (tests that must trust only their CA).
  bool use_system_ca_store = true;
  // Connections open at once to one host (scheme, name and port) for player and background
  // requests; further requests to it wait in the client's queue for one of them to be free, the
  // player's first, then the background ones, each in the order asked; background requests hold
  // at most connections_per_host - kHttpConnectionsKeptForThePlayer (at least one). Streams are
  // not counted and never wait. A burst to one origin thus runs over a few connections that are
  // kept and reused, where a connection each would pay a TLS handshake per request, the
  // handshakes slowing each other down. The whole-request and stall time-outs and the rate floor
  // count from the moment a request is asked, queued or not; the connect time-out counts from the
  // moment it gets its turn. 0: no limit (benchmarks).
  std::size_t connections_per_host = kHttpConnectionsPerHost;
  // Connections kept open for reuse, idle or busy, over all hosts; never fewer than
  // connections_per_host. Downloads run up to 8 at once and come and go one file at a time: 32
  // keeps every one of them between files.
  std::size_t connections_kept = 32;
  // A kept connection idle this long is closed instead of reused: below the 60 s after which
  // load balancers commonly drop an idle connection, so it is seldom the server that closes it.
  // Shorter limits apply where the server announced one (`Keep-Alive: timeout=`; half of it for
  // requests other than GET) and, for requests other than GET, kHttpUnannouncedIdleAgeForWrites
  // where it announced none.
  std::chrono::seconds max_idle_age{30};
};

struct HttpHeaderField {
  std::string name;  // as the server wrote it
  std::string value;  // surrounding white space removed
};

namespace detail {
struct HttpTransfer;
class HttpDriver;
}  // namespace detail

// The status line and headers of a reply, and the stream of its body. Move-only; dropping it
// before the end of the body abandons the transfer.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  int status() const noexcept { return status_; }
  const std::vector<HttpHeaderField>& headers() const noexcept { return headers_; }
  // The first value of a header, the name compared without letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The declared body length: the Content-Length when it is all digits and the reply is not
  // chunked; none otherwise. A reply with two different Content-Length values never gets here: it
  // fails as a transport failure.
  std::optional<std::uint64_t> content_length() const;

  // Replaces `piece` with the next bytes of the body (never empty) and yields true, or yields
  // false at the end of the body. Pieces come in order; their size is the client's choice
  // (a few dozen KiB at most). Between calls the transfer is paused once its small buffer is full.
  asio::awaitable<HttpResult<bool>> read_some(WipedBytes& piece);

  // Ends the transfer now (also what the destructor does).
  void abandon() noexcept;

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<detail::HttpDriver> driver, std::shared_ptr<detail::HttpTransfer> transfer, int status,
               std::vector<HttpHeaderField> headers);

  std::shared_ptr<detail::HttpDriver> driver_;
  std::shared_ptr<detail::HttpTransfer> transfer_;
  int status_ = 0;
  std::vector<HttpHeaderField> headers_;
};

// Safe for concurrent use from any thread; all requests share one connection pool.
class HttpClient {
 public:
  static HttpResult<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  ~HttpClient();  // cancels what is still running and joins the driver thread
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the final status line and headers (a 1xx is skipped).
  asio::awaitable<HttpResult<HttpResponse>> open(HttpRequest request);

  const HttpClientOptions& options() const noexcept { return options_; }

 private:
  HttpClient(HttpClientOptions options, std::shared_ptr<detail::HttpDriver> driver);
  HttpClientOptions options_;
  std::shared_ptr<detail::HttpDriver> driver_;
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

// "POST https://host/path" and one "name: value" per header, sensitive values as "<redacted>";
// for log lines and test failure messages.
std::string describe_http_request(const HttpRequest& request);

}  // namespace varn
