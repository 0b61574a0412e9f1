#pragma once
// The one road to the project API: the route-to-address rule, and one exchange that adds the
// launcher's headers, refuses redirects, caps the reply while it streams and turns every failure
// into a LauncherError. Nothing is retried; each call makes one attempt, written to the network
// once (the HTTPS client only moves a request that has not left to a fresh connection, when the
// kept one it was about to use turns out closed by the server).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"
#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

// Reply caps the callers name.
inline constexpr std::uint64_t kApiRecordReplyBytes = 1048576;  // records, lists, sign-in replies
inline constexpr std::uint64_t kApiStatusReplyBytes = 4096;     // replies only tested for success
inline constexpr std::uint64_t kApiSignOutReplyBytes = 1024;
// Error bodies are read up to this many bytes, whatever the call's cap.
inline constexpr std::uint64_t kApiErrorBodyBytes = 4096;

inline constexpr std::string_view kLauncherVersionHeader = "x-varn-launcher-version";

// Cheap to copy; every copy shares the policy and the HTTPS client (and its connection pool).
struct ApiClient {
  SharedPolicy policy;
  SharedHttpClient http_client;
};

// The HTTPS client of the release program: default time-outs and the compiled-in extra CA.
Result<SharedHttpClient> build_http_client();
// The same settings with other time-outs or CAs (tests, the build installation's own client).
Result<SharedHttpClient> build_http_client(HttpClientOptions options);

// Connections the launcher's ApiClient keeps: as many as it may open to its one origin for calls,
// and the realtime stream's beside them, so a burst of calls (a read mark for each message of a
// busy chat) queues for those and reuses them.
inline constexpr std::size_t kApiConnectionsKept = kHttpConnectionsPerHost + 1;
// build_http_client (with `options` when given) keeping kApiConnectionsKept connections: the
// client of the launcher's one ApiClient.
Result<SharedHttpClient> build_api_http_client(std::optional<HttpClientOptions> options);

// The absolute URL of an API route under the policy's `api_origin`. The route must start with
// "/api/v1/" and hold no "..", "?" or "#"; the resolved path must still lie under "/api/v1/"
// (so "%2e%2e", dots split by tab or a backslash cannot climb out).
Result<Url> api_url(const Policy& policy, std::string_view path);

struct ApiRequest {
  std::string path;
  HttpMethod method = HttpMethod::get;
  const SecretString* bearer_token = nullptr;  // borrowed; never kept or wiped here
  const Json* json_body = nullptr;              // borrowed; sent with its keys in ascending order
  std::uint64_t max_response_bytes = kApiRecordReplyBytes;
  // Background for what the launcher does on its own (read marks, reloads, polls): those leave
  // connections free for the player's own calls and wait behind them.
  HttpLane lane = HttpLane::player;
};

// One exchange. The reply body comes back in a wiped buffer (it may carry tokens). Errors:
// NETWORK_TIMEOUT / NETWORK_ERROR, API_REDIRECT_FORBIDDEN (3xx), API_RESPONSE_TOO_LARGE, the
// backend codes of map_api_error_code, and the status mapping for other replies.
asio::awaitable<Result<SecretBytes>> api_send(const ApiClient& client, const Url& url, HttpMethod method,
                                              const SecretString* bearer_token, const Json* json_body,
                                              std::uint64_t max_response_bytes, HttpLane lane = HttpLane::player);

// api_url on the client's policy, then api_send.
asio::awaitable<Result<SecretBytes>> api_request(const ApiClient& client, const ApiRequest& request);

// api_request with the record cap, the reply read as any JSON value (objects rebuilt with their
// keys in ascending order, as relayed replies are written). INVALID_RESPONSE when it does not read.
asio::awaitable<Result<Json>> api_request_json(const ApiClient& client, std::string_view path, HttpMethod method,
                                               const SecretString* bearer_token, const Json* json_body,
                                               HttpLane lane = HttpLane::player);

// A parsed reply as relayed replies are held: every object's keys in ascending order.
Json sorted_json(const Json& value);

// api_request with the record cap, the reply handed to `read` as text. `read` returns an
// std::expected of the record (e.g. deserialize_auth_response); any failure of it becomes
// INVALID_RESPONSE. The reply buffer is wiped in both outcomes.
template <class Reader>
auto api_request_auth(const ApiClient& client, std::string_view path, HttpMethod method,
                      const SecretString* bearer_token, const Json* json_body, Reader read)
    -> asio::awaitable<Result<typename std::invoke_result_t<Reader&, std::string_view>::value_type>> {
  using Record = typename std::invoke_result_t<Reader&, std::string_view>::value_type;
  ApiRequest request{std::string(path), method, bearer_token, json_body, kApiRecordReplyBytes};
  Result<SecretBytes> reply = co_await api_request(client, request);
  if (!reply) co_return fail(std::move(reply.error()));
  const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto record = read(text);
  if (!record) co_return fail(invalid_response_error());
  co_return Result<Record>(std::move(*record));
}

}  // namespace varn
