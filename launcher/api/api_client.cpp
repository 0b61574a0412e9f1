#include "api/api_client.hpp"

#include <algorithm>
#include <vector>

#include "api/backend_errors.hpp"
#include "base/version.hpp"
#include "policy/approved_sources.hpp"

namespace varn {
namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";

LauncherError invalid_api_path() { return launcher_error_new("INVALID_API_PATH", "Недопустимый API route."); }

// The error's own line is all the log gets: its entries are fixed, and curl's words for the
// failure are not among them. docs/troubleshooting.md says what to check instead.
LauncherError transport_error(const HttpFailure& failure) {
  if (failure.cancelled()) {
    return launcher_error_recoverable(
        "OPERATION_CANCELLED", "Операция остановлена. Проверенные файлы сохранены, partial download можно продолжить.");
  }
  return network_error(failure.timed_out());
}

LauncherError status_error(int status) {
  switch (status) {
    case 401: return launcher_error_recoverable("AUTH_REQUIRED", "Сессия отсутствует или истекла. Войдите в аккаунт.");
    case 403: return launcher_error_new("ACCESS_DENIED", "Backend запретил это действие для аккаунта или устройства.");
    case 404: return launcher_error_new("RESOURCE_NOT_FOUND", "Backend не нашёл выбранный ресурс.");
    case 409: return launcher_error_new("CONFLICT", "Backend отклонил конфликтующее или повторное действие.");
    case 429: return launcher_error_recoverable("RATE_LIMITED", "Слишком много запросов. Повторите позже.");
    default: return launcher_error_recoverable("API_ERROR", "Backend не смог обработать запрос.");
  }
}

LauncherError too_large() { return launcher_error_new("API_RESPONSE_TOO_LARGE", "API ответ превышает безопасный лимит."); }

// --- the request body: compact JSON, keys in ascending byte order, written into a wiped buffer
// because sign-in and password bodies carry secrets.


void append_sorted_json(const Json& value, WipedString& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, members[i]->first);
        out.push_back(':');
        append_sorted_json(members[i]->second, out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_sorted_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: out.append(value.dump()); return;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: out.append("null"); return;
  }
}

// Generic replies are held with their keys in ascending order, the order they are relayed in.
// The object is built in one go from its sorted members: inserting member by member searches the
// object each time, which made a reply of many members take seconds. Of a key given twice (a tree
// read with the repeats kept) the one later in the text stands.
Json sorted_copy(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const auto& item : value) elements.push_back(sorted_copy(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Ordered by key, then by place in the text, so that of a repeated key the last comes last.
  struct Place {
    std::string_view key;
    std::size_t at;
  };
  const auto& members = static_cast<const Json::object_t::Container&>(value.get_ref<const Json::object_t&>());
  std::vector<Place> order;
  order.reserve(members.size());
  for (std::size_t at = 0; at < members.size(); ++at) order.push_back(Place{members[at].first, at});
  std::sort(order.begin(), order.end(), [](const Place& a, const Place& b) {
    const int by_key = a.key.compare(b.key);
    return by_key < 0 || (by_key == 0 && a.at < b.at);
  });
  Json out = Json::object();
  // The container itself, not the map's own insertion, which would search; reserved up front
  // because its members (with a const key) are copied, not moved, when it grows.
  auto& sorted = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  sorted.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].key == order[i].key) continue;
    const auto& member = members[order[i].at];
    sorted.emplace_back(member.first, sorted_copy(member.second));
  }
  return out;
}

// Only `error.code` is looked at: anything else in the body may hold whatever it likes, while an
// `error` or `code` given twice names no code.
std::optional<std::string> backend_code(std::string_view body) {
  JsonReadOptions options;
  options.duplicates = DuplicateKeys::keep;
  auto parsed = parse_json_strict(body, options);
  if (!parsed) return std::nullopt;
  const Json* error = unique_member(*parsed, "error");
  if (error == nullptr) return std::nullopt;
  const Json* code = unique_member(*error, "code");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

std::string_view as_text(const WipedBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The release program's settings: the system store and the CA compiled in, if any.
HttpClientOptions default_http_client_options() {
  HttpClientOptions options;
  options.extra_ca_pem = std::string(builtin_extra_ca_pem());
  return options;
}

}  // namespace

Result<SharedHttpClient> build_http_client(HttpClientOptions options) {
  auto client = HttpClient::create(std::move(options));
  if (!client) return fail(network_error(client.error().timed_out()));
  return std::move(*client);
}

Result<SharedHttpClient> build_http_client() { return build_http_client(default_http_client_options()); }

Result<SharedHttpClient> build_api_http_client(std::optional<HttpClientOptions> options) {
  HttpClientOptions chosen = options ? std::move(*options) : default_http_client_options();
  chosen.connections_kept = kApiConnectionsKept;
  return build_http_client(std::move(chosen));
}

Result<Url> api_url(const Policy& policy, std::string_view path) {
  if (!policy.api_origin) {
    return fail(launcher_error_new("SOURCE_NOT_CONFIGURED", "Владелец ещё не настроил отдельный доверенный HTTPS API."));
  }
  if (path.size() < kApiPrefix.size() || !path.starts_with(kApiPrefix) || path.find("..") != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    return fail(invalid_api_path());
  }
  auto origin = check_source_url(*policy.api_origin);
  if (!origin) return fail(std::move(origin.error()));
  auto resolved = parse_url(path, &*origin);
  if (!resolved) return fail(invalid_api_path());
  // The raw test cannot see what the parser makes of "%2e%2e", ".<tab>." or "\": the route must
  // still lie under the API prefix, on the same origin, once parsed.
  if (!resolved->path.starts_with(kApiPrefix) || resolved->scheme != origin->scheme || resolved->host != origin->host ||
      resolved->port != origin->port || resolved->query || resolved->fragment || !resolved->username.empty() ||
      !resolved->password.empty()) {
    return fail(invalid_api_path());
  }
  return std::move(*resolved);
}

asio::awaitable<Result<SecretBytes>> api_send(const ApiClient& client, const Url& url, HttpMethod method,
                                              const SecretString* bearer_token, const Json* json_body,
                                              std::uint64_t max_response_bytes, HttpLane lane) {
  HttpRequest request;
  request.method = method;
  request.lane = lane;
  request.url = url.href();
  request.headers.push_back(HttpHeader{std::string(kLauncherVersionHeader), SecretString(launcher_version()), false});
  if (bearer_token != nullptr) {
    SecretString value(std::string_view("Bearer "));
    value.append(bearer_token->view());
    request.headers.push_back(HttpHeader{"Authorization", std::move(value), true});
  }
  if (json_body != nullptr) {
    SecretString body;
    // Reserved first: growing out of the string's inline buffer would leave its first bytes
    // behind there, unwiped.
    body.storage().reserve(512);
    append_sorted_json(*json_body, body.storage());
    request.body = std::move(body);
    request.headers.push_back(HttpHeader{"Content-Type", SecretString(std::string_view("application/json")), false});
  }

  auto opened = co_await client.http_client->open(std::move(request));
  if (!opened) co_return fail(transport_error(opened.error()));
  HttpResponse& response = *opened;
  const int status = response.status();

  if (status >= 300 && status <= 399) {
    co_return fail(
        launcher_error_new("API_REDIRECT_FORBIDDEN", "Доверенный API не может перенаправлять credential запросы."));
  }

  WipedBytes piece;
  if (status >= 200 && status <= 299) {
    const auto declared = response.content_length();
    if (declared && *declared > max_response_bytes) co_return fail(too_large());
    SecretBytes body;
    if (declared) body.storage().reserve(static_cast<std::size_t>(*declared));
    for (;;) {
      auto more = co_await response.read_some(piece);
      if (!more) co_return fail(transport_error(more.error()));
      if (!*more) break;
      if (piece.size() > max_response_bytes - body.size()) co_return fail(too_large());
      body.storage().insert(body.storage().end(), piece.begin(), piece.end());
    }
    co_return body;
  }

  // An error reply is read under its own small cap; a broken or oversized body just ends the
  // collecting, and the status decides.
  WipedBytes collected;
  for (;;) {
    auto more = co_await response.read_some(piece);
    if (!more || !*more) break;
    if (collected.size() + piece.size() > kApiErrorBodyBytes) break;
    collected.insert(collected.end(), piece.begin(), piece.end());
  }
  response.abandon();
  if (auto code = backend_code(as_text(collected))) {
    if (auto mapped = map_api_error_code(*code)) co_return fail(std::move(*mapped));
  }
  co_return fail(status_error(status));
}

Json sorted_json(const Json& value) { return sorted_copy(value); }

asio::awaitable<Result<SecretBytes>> api_request(const ApiClient& client, const ApiRequest& request) {
  auto url = api_url(*client.policy, request.path);
  if (!url) co_return fail(std::move(url.error()));
  co_return co_await api_send(client, *url, request.method, request.bearer_token, request.json_body,
                              request.max_response_bytes, request.lane);
}

asio::awaitable<Result<Json>> api_request_json(const ApiClient& client, std::string_view path, HttpMethod method,
                                               const SecretString* bearer_token, const Json* json_body,
                                               HttpLane lane) {
  ApiRequest request{std::string(path), method, bearer_token, json_body, kApiRecordReplyBytes, lane};
  Result<SecretBytes> reply = co_await api_request(client, request);
  if (!reply) co_return fail(std::move(reply.error()));
  // Read as any JSON value, the way the page's own parser would: of a key given twice the last
  // value counts, so nothing inside a reply can make the whole reply unreadable but bad JSON.
  JsonReadOptions options;
  options.duplicates = DuplicateKeys::keep_last;
  auto parsed =
      parse_json_strict(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()), options);
  if (!parsed) co_return fail(invalid_response_error());
  co_return sorted_copy(*parsed);
}

}  // namespace varn
