/*
 * Starts a Microsoft device-code sign-in and keeps its state until another command takes it.
 * `microsoft_begin` builds a client from the policy, posts an encoded form, checks the reply field
 * by field, stores the pending flow, and then opens the browser and returns the prompt. Replies
 * travel from `microsoft_post` through `read_microsoft_json` to `parse_microsoft_reply`, staying
 * in wiped buffers on the way. `MicrosoftFlow` shares the pending flow behind an async lock and
 * the cancel flag as an atomic. Nothing is stored until the reply has passed its checks.
 */
#include "auth/microsoft_flow.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "base/uuid.hpp"
#include "core/system_helpers.hpp"

namespace varn {
namespace {

// Starts with a slash because it is appended directly to an endpoint base that has no path.
constexpr std::string_view kDeviceCodePath = "/consumers/oauth2/v2.0/devicecode";
// Two scopes in one value: the space between them goes out as `+` in the form body.
// `offline_access` is what asks for a refresh token.
constexpr std::string_view kScope = "XboxLive.signin offline_access";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Microsoft's own sign-in pages; the player is never sent anywhere else.
constexpr std::array<std::string_view, 4> kVerificationHosts = {
    "microsoft.com", "www.microsoft.com", "login.microsoftonline.com", "login.live.com"};

// The steady clock does not move when the system time is changed, so a stored deadline keeps its
// length. `sleep` suspends the awaiting coroutine on its own executor and leaves the thread free.
class SystemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Spelled out as ranges because `std::isalnum` depends on the locale and is undefined for negative
// `char` values, which UTF-8 bytes can be.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code is shown to the player, so it is held to 1 to 16 ASCII letters, digits and hyphens:
// `ABCD-1234` passes, `AB_CD` does not.
bool user_code_ok(std::string_view code) {
  if (code.empty() || code.size() > 16) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Encodes byte by byte, so a multi-byte character becomes several escapes. `{` is 0x7B: the high
// half picks `7`, the low half `B`, giving `%7B`.
void append_form_component(WipedString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Without the unsigned cast, a byte above 0x7F could be negative and `byte >> 4` would index
    // before the table.
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

std::shared_ptr<MonotonicClock> system_monotonic_clock() { return std::make_shared<SystemMonotonicClock>(); }

// Fills the gaps once, so `clock()` can dereference and `microsoft_begin` can call `open_browser`
// without testing for empty. `http` may stay unset; `build_microsoft_client` handles that case.
MicrosoftFlow::MicrosoftFlow(MicrosoftFlowOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_monotonic_clock();
  if (!options_.open_browser) options_.open_browser = [](const Url& url) { return open_in_browser(url); };
}

asio::awaitable<void> MicrosoftFlow::store_pending(PendingMicrosoftFlow flow) {
  std::optional<PendingMicrosoftFlow> previous;
  {
    auto guard = co_await lock_.lock();
    // A new flow replaces an unfinished one, so at most one is pending.
    previous = std::exchange(pending_, std::move(flow));
  }
  // `previous` (and its device code, wiped) goes here, outside the lock.
}

// Hands over ownership and empties the slot under the same lock, so of two concurrent callers only
// one receives the flow.
asio::awaitable<std::optional<PendingMicrosoftFlow>> MicrosoftFlow::take_pending() {
  auto guard = co_await lock_.lock();
  co_return std::exchange(pending_, std::nullopt);
}

// A snapshot: another coroutine may store or take a flow as soon as the lock is released.
asio::awaitable<bool> MicrosoftFlow::has_pending() {
  auto guard = co_await lock_.lock();
  co_return pending_.has_value();
}

SharedMicrosoftFlow new_microsoft_flow(MicrosoftFlowOptions options) {
  return std::make_shared<MicrosoftFlow>(std::move(options));
}

// One recoverable error stands for every kind of unusable reply, so callers need not tell them
// apart.
LauncherError microsoft_unavailable() {
  return launcher_error_recoverable("MICROSOFT_UNAVAILABLE",
                                    "Сервис входа Microsoft вернул неожиданный ответ. Повторите позже.");
}

LauncherError microsoft_not_configured() {
  return launcher_error_new("MICROSOFT_NOT_CONFIGURED", "Владелец ещё не указал Microsoft client ID в политике лаунчера.");
}

Result<MicrosoftClient> build_microsoft_client(const Policy& policy, const MicrosoftFlow& flow) {
  if (!policy.microsoft_client_id) return fail(microsoft_not_configured());
  HttpClientOptions options;
  if (flow.options().http) {
    // Given options replace the defaults whole: the built-in extra CA is added only in the other
    // branch.
    options = *flow.options().http;
  } else {
    options.extra_ca_pem = std::string(builtin_extra_ca_pem());
  }
  auto client = HttpClient::create(std::move(options));
  if (!client) return fail(network_error(client.error().timed_out()));
  return MicrosoftClient{std::move(*client), *policy.microsoft_client_id};
}

// The parsed UUID is dropped on purpose; the id is sent as the policy spells it, braces included.
Status check_microsoft_client_id(std::string_view client_id) {
  if (!parse_uuid(client_id)) return fail(microsoft_not_configured());
  return {};
}

asio::awaitable<Result<MicrosoftReply>> read_microsoft_json(HttpResponse& response) {
  const int status = response.status();
  // Judged before the body is read. Other statuses pass through with their body, since the caller
  // may need both.
  if (status >= 300 && status <= 399) co_return fail(microsoft_unavailable());
  // The wiping allocator zeroes every block it hands back, spare capacity included.
  WipedBytes buffer;
  WipedBytes piece;
  for (;;) {
    auto more = co_await response.read_some(piece);
    if (!more) co_return fail(network_error(more.error().timed_out()));
    if (!*more) break;
    // Compared by subtraction before appending, so the buffer never outgrows the cap and the
    // difference cannot wrap. With 65000 bytes held, a piece of 536 fits and one of 537 is
    // refused.
    if (piece.size() > kMicrosoftReplyMaxBytes - buffer.size()) co_return fail(microsoft_unavailable());
    buffer.insert(buffer.end(), piece.begin(), piece.end());
  }
  MicrosoftReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  // A body that is not JSON is no error at this point: the value is null and the status is still
  // reported.
  reply.value = parse_microsoft_reply(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  co_return reply;
}

SecretJson parse_microsoft_reply(std::string_view body) {
  JsonReadOptions options;
  // Keeps repeated keys in the tree instead of failing the whole body, so a repeat inside a member
  // nobody reads does not cost the reply.
  options.duplicates = DuplicateKeys::keep;
  auto parsed = parse_secret_json(body, options);
  return parsed ? std::move(*parsed) : SecretJson(nullptr);
}

asio::awaitable<Result<MicrosoftReply>> microsoft_post(HttpClient& client, std::string_view base, std::string_view path,
                                                       std::string_view content_type, SecretString body) {
  auto url = parse_url(std::string(base) + std::string(path));
  // Applies to configured endpoints too: a plain http base is refused before anything is sent.
  if (!url || url->scheme != "https") co_return fail(microsoft_unavailable());
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = url->href();
  request.headers.push_back(HttpHeader{"Content-Type", SecretString(content_type), false});
  request.body = std::move(body);
  auto response = co_await client.open(std::move(request));  // the request (and its body) is gone after this
  if (!response) co_return fail(network_error(response.error().timed_out()));
  // Awaited here instead of handing back the inner awaitable, because the reader holds a reference
  // to `response`, which lives in this coroutine's frame.
  co_return co_await read_microsoft_json(*response);
}

// Names and values are encoded separately, so an `&` or `=` within a value cannot be mistaken for
// a separator.
SecretString form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  SecretString out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.storage().push_back('&');
    first = false;
    append_form_component(out.storage(), name);
    out.storage().push_back('=');
    append_form_component(out.storage(), value);
  }
  return out;
}

// The host must equal a listed name, so neither `account.microsoft.com` nor a longer name that
// begins with a listed one passes. `:443` is accepted because parsing drops the default https
// port, while `:8443` remains in `port` and is refused.
Result<Url> check_microsoft_verification_uri(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return fail(microsoft_unavailable());
  // An address without a host becomes empty text, which is not in the list.
  std::string host = url->host.value_or("");
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool known_host = std::find(kVerificationHosts.begin(), kVerificationHosts.end(), host) != kVerificationHosts.end();
  if (url->scheme != "https" || !known_host || !url->username.empty() || !url->password.empty() || url->port) {
    return fail(microsoft_unavailable());
  }
  return std::move(*url);
}

// The field readers write straight into `code`, which is discarded if any of them fails. Their
// order in `fields` is also the order of the positional form.
JsonResult<DeviceCode> read_device_code(const SecretJson& value) {
  DeviceCode code;
  auto read_device = [&code](const SecretJson* v) -> std::optional<JsonError> {
    auto text = read_text_view(*v);
    if (!text) return std::move(text.error());
    code.device_code = SecretString(*text);
    return std::nullopt;
  };
  auto read_interval = [&code](const SecretJson* v) -> std::optional<JsonError> {
    // An absent interval and a null one both leave the optional empty, which later becomes 5
    // seconds.
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto seconds = read_u64(*v);
    if (!seconds) return std::move(seconds.error());
    code.interval = *seconds;
    return std::nullopt;
  };
  const std::array<SecretFieldSpec, 5> fields{
      SecretFieldSpec{std::string_view("device_code"), false, read_device},
      text_field<SecretJson>("user_code", code.user_code),
      text_field<SecretJson>("verification_uri", code.verification_uri),
      u64_field<SecretJson>("expires_in", code.expires_in),
      SecretFieldSpec{std::string_view("interval"), true, read_interval},
  };
  if (auto error = read_record(value, "DeviceCode", fields, UnknownKeys::skip)) return std::unexpected(std::move(*error));
  return code;
}

std::chrono::seconds normalize_poll_interval(std::optional<std::uint64_t> interval) {
  if (!interval) return std::chrono::seconds(5);
  // Clamped while still unsigned, so a huge value is cut to 30 before it reaches the signed
  // seconds type.
  return std::chrono::seconds(std::clamp<std::uint64_t>(*interval, 1, 30));
}

asio::awaitable<Result<Json>> microsoft_begin(const Policy& policy, MicrosoftFlow& flow) {
  auto client = build_microsoft_client(policy, flow);
  if (!client) co_return fail(std::move(client.error()));
  if (auto id_ok = check_microsoft_client_id(client->client_id); !id_ok) co_return fail(std::move(id_ok.error()));
  // Comes after the client and id checks, so a begin that fails on configuration leaves an earlier
  // cancel standing.
  flow.clear_cancel();

  SecretString form = form_encode({{"client_id", client->client_id}, {"scope", kScope}});
  auto reply =
      co_await microsoft_post(*client->http, flow.options().endpoints.login, kDeviceCodePath, kFormType, std::move(form));
  if (!reply) co_return fail(std::move(reply.error()));
  // Needed because `read_microsoft_json` lets a 400 through, and its body could still look like a
  // device code.
  if (reply->status < 200 || reply->status > 299) co_return fail(microsoft_unavailable());

  auto code = read_device_code(reply->value);
  if (!code) co_return fail(microsoft_unavailable());
  if (!user_code_ok(code->user_code)) co_return fail(microsoft_unavailable());
  if (code->expires_in < 60 || code->expires_in > 1800) co_return fail(microsoft_unavailable());
  auto verification = check_microsoft_verification_uri(code->verification_uri);
  if (!verification) co_return fail(std::move(verification.error()));

  PendingMicrosoftFlow pending;
  pending.device_code = std::move(code->device_code);
  pending.interval = normalize_poll_interval(code->interval);
  // Counted from the moment the reply has been read, on the same clock the flow exposes.
  pending.deadline = flow.clock().now() + std::chrono::seconds(code->expires_in);
  co_await flow.store_pending(std::move(pending));

  const std::string address = verification->href();
  // Checked once more in its final form, so what is opened is exactly what was accepted.
  auto final_address = check_microsoft_verification_uri(address);
  if (!final_address) co_return fail(std::move(final_address.error()));
  (void)flow.options().open_browser(*final_address);  // a failed opening only leaves its log line

  // The device code is left out: it stays in the pending flow, and the caller sees only what the
  // player needs.
  Json prompt = Json::object();
  prompt["userCode"] = code->user_code;
  prompt["verificationUri"] = address;
  prompt["expiresIn"] = code->expires_in;
  co_return prompt;
}

// Raises the flag and nothing more; the pending flow stays stored. Calling it with no flow pending
// also succeeds.
Result<Json> microsoft_cancel(MicrosoftFlow& flow) {
  flow.request_cancel();
  return Json(nullptr);
}

}  // namespace varn
