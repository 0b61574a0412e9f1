#pragma once
// The Microsoft device-code sign-in (RFC 8628, consumer tenant): the process-wide pending flow
// and cancel flag, the HTTPS client and reply reader shared by every call to Microsoft, Xbox
// Live and game services, the verification-address rule, and the commands `microsoft_begin`
// and `microsoft_cancel`. None of this goes through the project API client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"
#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

inline constexpr std::size_t kMicrosoftReplyMaxBytes = 65536;

// Base addresses of the four services ("https://host[:port]", no path). The release program
// uses the defaults; tests pass loopback servers.
struct MicrosoftEndpoints {
  std::string login = "https://login.microsoftonline.com";
  std::string xbox_user = "https://user.auth.xboxlive.com";
  std::string xsts = "https://xsts.auth.xboxlive.com";
  std::string minecraft = "https://api.minecraftservices.com";
};

// The monotonic clock and the waits of the poll loop.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<MonotonicClock> system_monotonic_clock();

struct MicrosoftFlowOptions {
  MicrosoftEndpoints endpoints;
  // Time-outs and trust of the client built for each command; the release program keeps the
  // defaults (15 s connect, 180 s whole request, system CAs plus the build's extra CA).
  std::optional<HttpClientOptions> http;
  std::shared_ptr<MonotonicClock> clock;
  // Opens the verification page; defaults to the system browser (open_in_browser).
  std::function<Status(const Url& parsed_url)> open_browser;
};

struct PendingMicrosoftFlow {
  SecretString device_code;
  std::chrono::seconds interval{5};  // 1 to 30 when stored
  std::chrono::steady_clock::time_point deadline;
};

// One per process, shared by the shell and every command that receives it.
class MicrosoftFlow {
 public:
  explicit MicrosoftFlow(MicrosoftFlowOptions options);
  MicrosoftFlow(const MicrosoftFlow&) = delete;
  MicrosoftFlow& operator=(const MicrosoftFlow&) = delete;

  const MicrosoftFlowOptions& options() const noexcept { return options_; }
  MonotonicClock& clock() const noexcept { return *options_.clock; }

  // The lock is held only to swap the pending flow, never across a wait or a request. A
  // replaced flow's device code is wiped as it is released.
  asio::awaitable<void> store_pending(PendingMicrosoftFlow flow);
  asio::awaitable<std::optional<PendingMicrosoftFlow>> take_pending();
  asio::awaitable<bool> has_pending();

  void request_cancel() noexcept { cancel_.store(true, std::memory_order_relaxed); }
  void clear_cancel() noexcept { cancel_.store(false, std::memory_order_relaxed); }
  bool cancel_requested() const noexcept { return cancel_.load(std::memory_order_relaxed); }

 private:
  MicrosoftFlowOptions options_;
  AsyncMutex lock_;
  std::optional<PendingMicrosoftFlow> pending_;
  std::atomic<bool> cancel_{false};
};

using SharedMicrosoftFlow = std::shared_ptr<MicrosoftFlow>;

SharedMicrosoftFlow new_microsoft_flow(MicrosoftFlowOptions options = {});

struct MicrosoftClient {
  SharedHttpClient http;
  std::string client_id;  // the policy's text, unchanged
};

// MICROSOFT_NOT_CONFIGURED without a client id (not tested for UUID form here); a client that
// cannot be built gives NETWORK_TIMEOUT / NETWORK_ERROR.
Result<MicrosoftClient> build_microsoft_client(const Policy& policy, const MicrosoftFlow& flow);

// MICROSOFT_NOT_CONFIGURED unless the client id is a UUID in one of its four text forms.
Status check_microsoft_client_id(std::string_view client_id);

// Replies carry tokens and codes, so they are held in wiped storage; releasing one is wiping it.
struct MicrosoftReply {
  std::uint16_t status = 0;
  SecretJson value;  // null when the body is not JSON
};

// A reply body as JSON, null when it does not read. A member outside what the chain reads is
// skipped whatever it holds; a member the chain reads that is given twice reads as absent.
SecretJson parse_microsoft_reply(std::string_view body);

// Refuses a 3xx, caps the body at 65536 bytes in a wiped buffer, reads it with
// parse_microsoft_reply. Callers judge the status.
asio::awaitable<Result<MicrosoftReply>> read_microsoft_json(HttpResponse& response);

// Sends one POST to `base` + `path` and reads the reply; the body is wiped once sent.
asio::awaitable<Result<MicrosoftReply>> microsoft_post(HttpClient& client, std::string_view base, std::string_view path,
                                                       std::string_view content_type, SecretString body);

// application/x-www-form-urlencoded into a wiped buffer, fields in the order given.
SecretString form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// https, one of Microsoft's four sign-in hosts, no user name, password or port.
Result<Url> check_microsoft_verification_uri(std::string_view address);

struct DeviceCode {
  SecretString device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

JsonResult<DeviceCode> read_device_code(const SecretJson& value);
// Absent: 5; 0 becomes 1; above 30 becomes 30.
std::chrono::seconds normalize_poll_interval(std::optional<std::uint64_t> interval);

LauncherError microsoft_unavailable();
LauncherError microsoft_not_configured();

// Command bodies (the dispatcher has run the caller check). `microsoft_begin` replies
// {"userCode","verificationUri","expiresIn"}; `microsoft_cancel` replies null.
asio::awaitable<Result<Json>> microsoft_begin(const Policy& policy, MicrosoftFlow& flow);
Result<Json> microsoft_cancel(MicrosoftFlow& flow);

}  // namespace varn
