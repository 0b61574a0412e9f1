#pragma once
// The project API's generic behaviour on a FakeHttpsServer: every refusal carries the backend
// error body {"error": {"code": ...}} whatever its status, an unknown route is a 404 of that form,
// and "/api/v1/servers" serves a catalogue the test sets. Endpoints with state of their own
// (accounts, sessions) are added from outside through route(); handlers may call error_reply().

#include <mutex>
#include <string>
#include <string_view>

#include "testkit/fake_https_server.hpp"

namespace varn::testkit {

class FakeProjectApi {
 public:
  using Handler = FakeHttpsServer::Handler;

  explicit FakeProjectApi(const TestCertificates& certificates = test_certificates(), std::uint16_t port = 0);

  FakeHttpsServer& server() { return server_; }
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

 private:
  FakeHttpsServer server_;
  std::mutex mutex_;
  std::string servers_body_ = R"({"items":[]})";
};

}  // namespace varn::testkit
