#pragma once
// The project API's generic behaviour on a FakeHttpsServer: every refusal carries the backend
// error body {"error": {"code": ...}} whatever its status, an unknown route is a 404 of that form,
// and "/api/v1/servers" serves a catalogue the test sets. Endpoints with state of their own
// (accounts, sessions) are added from outside through route(); handlers may call error_reply().

#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_https_server.hpp"
#include "testkit/fake_sse_stream.hpp"

namespace varn::testkit {

class FakeProjectApi {
 public:
  using Handler = FakeHttpsServer::Handler;

  explicit FakeProjectApi(const TestCertificates& certificates = test_certificates(), std::uint16_t port = 0);
  // Stops serving before the state the handlers read goes away. The realtime stream ends its
  // streams first: the server's stop waits for every handler, and a stream whose client is
  // still connected would otherwise hold it for as long as that client lives.
  ~FakeProjectApi() {
    realtime_.reset();
    server_.stop();
  }
  FakeProjectApi(const FakeProjectApi&) = delete;
  FakeProjectApi& operator=(const FakeProjectApi&) = delete;

  FakeHttpsServer& server() { return server_; }
  // GET "/api/v1/realtime/events": a stream the test steers.
  FakeSseStream& realtime() { return *realtime_; }
  std::string origin() const { return server_.origin(); }
  // A launcher policy text whose api_origin is this server (the rest as in the built-in policy).
  std::string policy_text() const;

  void route(std::string method, std::string path, Handler handler);
  // method + path always refuse with this status and backend code.
  void refuse(std::string method, std::string path, int status, std::string code);

  // The raw reply body of GET /api/v1/servers (initially {"items":[]}).
  void set_servers_body(std::string body);

  static std::string error_body(std::string_view code);
  static void error_reply(httplib::Response& response, int status, std::string_view code);

  // A catalogue entry with all fifteen fields set, for building servers bodies.
  static std::string server_json(std::string_view id, std::string_view status = "online", bool maintenance = false);

  // --- what every request looked like (method, raw path, query, headers, body)
  std::vector<RecordedRequest> journal() const { return server_.journal(); }
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;

  // --- community services. Every resource the page reads is served from the start (news,
  // config and the rest: see community_body), as are the actions under their id-bearing paths
  // and the skin endpoint, which keeps one skin. route() with an exact path overrides a default.
  // Replaces the default body of one of the community GETs, e.g. "/api/v1/news".
  void set_community_body(std::string path, std::string body);
  static std::string community_body(std::string_view path);
  // A user the search finds (GET /api/v1/users/search?q=..., matched without ASCII case).
  void add_user(std::string id, std::string username);
  // The skin GET /api/v1/me/skin reports (null: none); PUT replaces it, DELETE removes it.
  std::optional<std::string> skin_json() const;
  // A payment page of the provider's admitted host, as an order reply carries it.
  static std::string payment_url_for(std::string_view provider);
  static std::string telegram_deep_link();

  // Route for any path of this shape: "*" stands for one whole segment ("/api/v1/devices/*").
  // Exact routes come first; patterns are tried in the order they were added.
  void route_pattern(std::string method, std::string pattern, Handler handler);

  // --- sign-in: POST /api/v1/auth/login (any credentials) and /api/v1/auth/refresh hand out
  // "access-1", "access-2", ... valid for `expires_in` seconds.
  void accept_sign_in(std::uint64_t expires_in = 3600);
  std::string last_access_token() const;

 private:
  struct PatternRoute {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  struct SearchUser {
    std::string id;
    std::string username;
  };
  void serve_unmatched(const httplib::Request& request, httplib::Response& response);
  void install_community_routes();

  FakeHttpsServer server_;
  mutable std::mutex mutex_;
  std::string servers_body_ = R"({"items":[]})";
  std::unique_ptr<FakeSseStream> realtime_;  // ends its streams before the server stops
  std::vector<PatternRoute> patterns_;
  std::vector<SearchUser> users_;
  std::optional<std::string> skin_;
  std::uint64_t tokens_issued_ = 0;
  std::uint64_t orders_ = 0;
  std::uint64_t messages_ = 0;
};

}  // namespace varn::testkit
