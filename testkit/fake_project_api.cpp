/*
 * Answers HTTP requests the way a small backend would, with canned JSON, a few counters and a
 * little state that a test can set or read back. Requests for exact paths go straight to handlers
 * registered on the server; the remainder reach a fallback that compares them segment by segment
 * with wildcard patterns and finally replies 404. Handlers and test code meet in the fields
 * guarded by one mutex, which is not recursive, so a handler must be called without it. The
 * constructor installs the default routes, and a test may then replace exact ones. Sign-in is not
 * among the defaults and has to be switched on separately.
 */
#include "testkit/fake_project_api.hpp"


#include <nlohmann/json.hpp>

namespace varn::testkit {
namespace {

// Shared by the sign-in reply and the sender of posted chat messages, so a client that compares
// the two ids recognises its own messages.
constexpr std::string_view kSignedInUserId = "7e3c2b1a-0f9e-4d8c-b7a6-958473625140";

// Splits on '/' and keeps empty pieces: "/api/v1" gives "", "api", "v1", and "/api/v1/" gives one
// more "" at the end. An empty path gives a single empty segment. Patterns and request paths both
// pass through here, so the leading empty piece lines up on both sides.
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The comparison includes equality so that a path ending in '/' still yields its last, empty
  // segment: start then equals the size, where substr is still valid.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    segments.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Changes just the bytes A to Z, independent of locale. The bytes of a multi-byte UTF-8 character
// lie outside that range and pass through unaltered, so non-ASCII letters keep their case.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Takes ordered_json because it writes keys in the order they were inserted, where plain json
// would sort them.
void json_reply(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

void no_content(httplib::Response& response) { response.status = 204; }

// The request's body as JSON, or null when it is none.
nlohmann::json body_of(const httplib::Request& request) {
  // The last argument turns parse exceptions off, so malformed or empty input comes back as a
  // discarded value and is turned into null here. Callers therefore test is_object() before they
  // look up a key.
  auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}  // namespace

// Routes are registered in the body, when the members the handlers use through `this` have already
// been initialised. Those captured pointers are also why the object must stay at one address.
FakeProjectApi::FakeProjectApi(const TestCertificates& certificates, std::uint16_t port) : server_(certificates, port) {
  server_.set_fallback([this](const httplib::Request& request, httplib::Response& response) {
    serve_unmatched(request, response);
  });
  // The body is read under the lock at request time, so set_servers_body() affects the next reply
  // without registering the route again.
  server_.route("GET", "/api/v1/servers", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.status = 200;
    response.set_content(servers_body_, "application/json");
  });
  realtime_ = std::make_unique<FakeSseStream>(server_);
  install_community_routes();
}

std::string FakeProjectApi::policy_text() const {
  // The explicit array() and object() calls make the empty entries come out as [] and {}; an empty
  // initialiser would become null. The file and build limits, 2 GiB and 32 GiB, do not fit in a
  // signed 32-bit integer.
  nlohmann::ordered_json policy = {
      {"api_origin", origin()},
      {"approved_sources", nlohmann::ordered_json::array()},
      {"manifest_public_keys", nlohmann::ordered_json::object()},
      {"minimum_sequence", nlohmann::ordered_json::object()},
      {"max_manifest_bytes", 4194304},
      {"max_file_bytes", 2147483648ULL},
      {"max_build_bytes", 34359738368ULL},
      {"max_files", 100000},
      {"download_concurrency", 4},
      {"microsoft_client_id", nullptr},
  };
  return policy.dump();
}

void FakeProjectApi::route(std::string method, std::string path, Handler handler) {
  server_.route(std::move(method), std::move(path), std::move(handler));
}

void FakeProjectApi::refuse(std::string method, std::string path, int status, std::string code) {
  // The closure owns the code string, because error_reply() takes just a view and the route
  // outlives this call.
  server_.route(std::move(method), std::move(path),
                [status, code = std::move(code)](const httplib::Request&, httplib::Response& response) {
                  error_reply(response, status, code);
                });
}

// The text is stored and sent as given, without parsing, so a test can also serve a malformed
// catalogue.
void FakeProjectApi::set_servers_body(std::string body) {
  std::lock_guard lock(mutex_);
  servers_body_ = std::move(body);
}

std::string FakeProjectApi::error_body(std::string_view code) {
  // The doubled inner braces matter: a list of key-value pairs becomes an object, giving
  // {"error":{"code":"NOT_FOUND"}}, while a single pair of braces would make the array
  // ["code","NOT_FOUND"].
  return nlohmann::json{{"error", {{"code", std::string(code)}}}}.dump();
}

void FakeProjectApi::error_reply(httplib::Response& response, int status, std::string_view code) {
  response.status = status;
  response.set_content(error_body(code), "application/json");
}

// Id, status and maintenance come from the caller and the other fields are constant, so two
// entries differ in nothing else. The result is one object; the caller wraps it in {"items":[...]}
// before passing it to set_servers_body().
std::string FakeProjectApi::server_json(std::string_view id, std::string_view status, bool maintenance) {
  nlohmann::ordered_json server = {
      {"id", std::string(id)},
      {"slug", "survival"},
      {"name", "Survival"},
      {"description", "The main world"},
      {"host", "play.varnolet.test"},
      {"port", 25565},
      {"mode", "survival"},
      {"minecraft_version", "1.20.1"},
      {"build_id", "build-1"},
      {"status", std::string(status)},
      {"maintenance", maintenance},
      {"players_online", 12},
      {"players_max", 100},
      {"latency_ms", 35},
      {"image_url", "https://cdn.varnolet.test/survival.png"},
  };
  return server.dump();
}

std::vector<RecordedRequest> FakeProjectApi::requests_to(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> found;
  // Entries are moved out of the list, which relies on journal() handing over its own vector; with
  // a reference to the server's log this loop would empty the matching records.
  for (RecordedRequest& request : server_.journal()) {
    if (request.method == method && request.path == path) found.push_back(std::move(request));
  }
  return found;
}

void FakeProjectApi::route_pattern(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mutex_);
  // The pattern is split once, at registration, and appended. Since the first match wins, a
  // pattern added after construction does not displace a default of the same shape; an exact route
  // does.
  patterns_.push_back(PatternRoute{std::move(method), segments_of(pattern), std::move(handler)});
}

void FakeProjectApi::serve_unmatched(const httplib::Request& request, httplib::Response& response) {
  // The handler is copied out and called after the lock is released. Some handlers lock mutex_
  // themselves, and calling them inside the block would deadlock; the copy also stays valid if
  // patterns_ grows meanwhile.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    const std::vector<std::string> segments = segments_of(request.path);
    for (const PatternRoute& route : patterns_) {
      if (route.method != request.method || route.segments.size() != segments.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < segments.size() && same; ++i) {
        same = route.segments[i] == "*" ? !segments[i].empty() : route.segments[i] == segments[i];
      }
      if (same) {
        handler = route.handler;
        break;
      }
    }
  }
  if (handler) handler(request, response);
  else error_reply(response, 404, "NOT_FOUND");
}

// Chooses by exact path. Resources without a special shape share the empty list at the end, and so
// does an unknown path, so a misspelt one gives no error here.
std::string FakeProjectApi::community_body(std::string_view path) {
  using nlohmann::ordered_json;
  if (path == "/api/v1/news") {
    // The additional brace level around the entry makes "items" an array holding one object rather
    // than the object itself.
    return ordered_json{{"items",
                         {{{"id", "5b0f3a52-8d3e-4c1b-9a65-0e6c2f7d4a11"},
                           {"title", "Сезон открыт"},
                           {"summary", "Новый мир уже ждёт игроков."},
                           {"body", nullptr},
                           {"published_at", "2026-12-01T12:00:00Z"},
                           {"pinned", true}}}}}
        .dump();
  }
  if (path == "/api/v1/config") {
    return ordered_json{{"store_enabled", true},
                        {"announcement", nullptr},
                        {"maintenance", false},
                        {"maintenance_message", nullptr},
                        {"minimum_launcher_version", "0.1.0"}}
        .dump();
  }
  if (path == "/api/v1/friends/requests") return R"({"incoming":[],"outgoing":[]})";
  if (path == "/api/v1/me/telegram") return R"({"linked":false,"alerts":false})";
  return R"({"items":[]})";
}

void FakeProjectApi::set_community_body(std::string path, std::string body) {
  // The reply is fixed when the route is registered. Actions such as posting a friend request
  // therefore do not change what the matching GET lists; a test that needs the new state has to
  // set it here.
  server_.route("GET", std::move(path), FakeHttpsServer::respond(200, std::move(body)));
}

// Users are kept in insertion order, which is also the order of search results, and duplicates are
// not filtered.
void FakeProjectApi::add_user(std::string id, std::string username) {
  std::lock_guard lock(mutex_);
  users_.push_back(SearchUser{std::move(id), std::move(username)});
}

std::optional<std::string> FakeProjectApi::skin_json() const {
  std::lock_guard lock(mutex_);
  return skin_;
}

// Names are compared exactly, including case. An unknown or empty provider gets the last address,
// so an order without a usable provider still succeeds.
std::string FakeProjectApi::payment_url_for(std::string_view provider) {
  if (provider == "yookassa") return "https://yoomoney.ru/checkout/payments/v2/contract?orderId=fake-order";
  if (provider == "cloudpayments") return "https://orders.cloudpayments.ru/d/fake-order";
  if (provider == "cryptopay") return "https://t.me/CryptoBot?start=IVfakeOrder";
  return "https://pay.example.test/order/fake-order";
}

std::string FakeProjectApi::telegram_deep_link() {
  return "https://t.me/VarnoletBot?start=" + std::string(43, 'A');
}

void FakeProjectApi::install_community_routes() {
  for (const char* path : {"/api/v1/friends", "/api/v1/friends/requests", "/api/v1/chat/conversations", "/api/v1/news",
                           "/api/v1/store", "/api/v1/devices", "/api/v1/crash-reports", "/api/v1/config",
                           "/api/v1/blocks", "/api/v1/store/orders", "/api/v1/me/telegram"}) {
    set_community_body(path, community_body(path));
  }

  server_.route("GET", "/api/v1/users/search", [this](const httplib::Request& request, httplib::Response& response) {
    // Both sides are lowered and compared as a prefix: "ST" finds "steve", "eve" does not. A
    // missing or empty q is a prefix of each name and so returns all users.
    const std::string wanted = ascii_lower(request.get_param_value("q"));
    // Starts as an array so that a search without hits replies [] and not null.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    std::lock_guard lock(mutex_);
    for (const SearchUser& user : users_) {
      if (ascii_lower(user.username).starts_with(wanted)) items.push_back({{"id", user.id}, {"username", user.username}});
    }
    json_reply(response, 200, {{"items", items}});
  });
  server_.route("POST", "/api/v1/friends/requests", [](const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = body_of(request);
    // The user_id is echoed with whatever JSON type it had, or null if absent. The contains() test
    // has to come first, because operator[] on a const json requires the key to exist.
    json_reply(response, 201,
               {{"id", "9d7c1f0e-2b3a-4c5d-8e6f-708192a3b4c5"},
                {"status", "pending"},
                {"user_id", body.is_object() && body.contains("user_id") ? body["user_id"] : nullptr}});
  });
  route_pattern("POST", "/api/v1/friends/requests/*/accept",
                [](const httplib::Request&, httplib::Response& response) { no_content(response); });
  for (const char* pattern : {"/api/v1/friends/requests/*", "/api/v1/friends/*", "/api/v1/blocks/*", "/api/v1/devices/*"}) {
    route_pattern("DELETE", pattern, [](const httplib::Request&, httplib::Response& response) { no_content(response); });
  }
  server_.route("POST", "/api/v1/blocks", [](const httplib::Request&, httplib::Response& response) { no_content(response); });
  route_pattern("GET", "/api/v1/chat/*/messages", [](const httplib::Request&, httplib::Response& response) {
    // The page is empty whatever was posted before; the POST handler below counts messages but
    // does not store them.
    json_reply(response, 200, {{"items", nlohmann::ordered_json::array()}, {"next_cursor", nullptr}});
  });
  route_pattern("POST", "/api/v1/chat/*/messages", [this](const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = body_of(request);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      // One counter serves all conversations, so ids start at 1 and rise across them. With
      // created_at constant, the id is what tells two messages apart in time.
      id = ++messages_;
    }
    json_reply(response, 201,
               {{"message",
                 {{"id", id},
                  {"sender_id", std::string(kSignedInUserId)},
                  {"body", body.is_object() && body.contains("body") ? body["body"] : nullptr},
                  {"created_at", "2026-12-16T00:00:00Z"}}}});
  });
  for (const char* pattern : {"/api/v1/chat/messages/*/read", "/api/v1/chat/messages/*/report"}) {
    route_pattern("POST", pattern, [](const httplib::Request&, httplib::Response& response) { no_content(response); });
  }
  server_.route("POST", "/api/v1/store/orders", [this](const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = body_of(request);
    // value() throws on anything but an object, hence the is_object() test before it. A missing or
    // non-string provider becomes an empty string.
    const std::string provider = body.is_object() && body.value("provider", nlohmann::json()).is_string()
                                     ? body["provider"].get<std::string>()
                                     : "";
    std::uint64_t order = 0;
    {
      std::lock_guard lock(mutex_);
      order = ++orders_;
    }
    json_reply(response, 201, {{"order_id", "order-" + std::to_string(order)}, {"payment_url", payment_url_for(provider)}});
  });
  server_.route("POST", "/api/v1/me/telegram/link", [](const httplib::Request&, httplib::Response& response) {
    json_reply(response, 200, {{"code", "TG-4F2A"}, {"deep_link", telegram_deep_link()}, {"expires_at", 1893456000}});
  });
  server_.route("DELETE", "/api/v1/me/telegram", [](const httplib::Request&, httplib::Response& response) { no_content(response); });
  server_.route("POST", "/api/v1/me/telegram/alerts",
                [](const httplib::Request&, httplib::Response& response) { no_content(response); });

  server_.route("GET", "/api/v1/me/skin", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.status = 200;
    // skin_ already holds serialised JSON, so it is spliced in unquoted; without a skin the reply
    // is {"skin":null}.
    response.set_content(R"({"skin":)" + skin_.value_or("null") + "}", "application/json");
  });
  server_.route("PUT", "/api/v1/me/skin", [this](const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = body_of(request);
    // Checks that both fields are present and are strings, not what they contain. A refused upload
    // returns before the lock, leaving the previous skin in place.
    if (!body.is_object() || !body.value("model", nlohmann::json()).is_string() ||
        !body.value("png_base64", nlohmann::json()).is_string()) {
      error_reply(response, 422, "SKIN_INVALID");
      return;
    }
    const std::string model = body["model"].get<std::string>();
    std::lock_guard lock(mutex_);
    // Builds a new object from the two accepted fields plus a source, so further fields in the
    // request are dropped. This text is what skin_json() returns.
    skin_ = nlohmann::ordered_json{{"model", model}, {"png_base64", body["png_base64"]}, {"source", "upload"}}.dump();
    no_content(response);
  });
  server_.route("DELETE", "/api/v1/me/skin", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // Resetting an empty optional does nothing, so deleting twice gives 204 both times.
    skin_.reset();
    no_content(response);
  });
}

void FakeProjectApi::accept_sign_in(std::uint64_t expires_in) {
  // Each route gets its own copy of this handler, but the counter is reached through `this`, so
  // login and refresh share one sequence: a login yields access-1 and refresh-1, the next refresh
  // access-2 and refresh-2. The request is not examined.
  auto issue = [this, expires_in](const httplib::Request&, httplib::Response& response) {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++tokens_issued_;
    }
    json_reply(response, 200,
               {{"user",
                 {{"id", std::string(kSignedInUserId)},
                  {"username", "steve"},
                  {"minecraft_uuid", "mc-steve"},
                  {"rank", "player"},
                  {"balance", 100},
                  {"email_verified", true},
                  {"account_type", "offline"}}},
                {"access_token", "access-" + std::to_string(n)},
                {"refresh_token", "refresh-" + std::to_string(n)},
                {"expires_in", expires_in},
                {"session_id", "session-1"},
                {"device_id", "device-1"}});
  };
  server_.route("POST", "/api/v1/auth/login", issue);
  server_.route("POST", "/api/v1/auth/refresh", issue);
}

// Rebuilds the name from the counter, so before the first sign-in it returns "access-0", a token
// that was not issued.
std::string FakeProjectApi::last_access_token() const {
  std::lock_guard lock(mutex_);
  return "access-" + std::to_string(tokens_issued_);
}

}  // namespace varn::testkit
