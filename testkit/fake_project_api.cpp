#include "testkit/fake_project_api.hpp"

#include <nlohmann/json.hpp>

namespace varn::testkit {

FakeProjectApi::FakeProjectApi(const TestCertificates& certificates, std::uint16_t port) : server_(certificates, port) {
  server_.set_fallback([](const httplib::Request&, httplib::Response& response) {
    error_reply(response, 404, "NOT_FOUND");
  });
  server_.route("GET", "/api/v1/servers", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.status = 200;
    response.set_content(servers_body_, "application/json");
  });
}

std::string FakeProjectApi::policy_text() const {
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
  server_.route(std::move(method), std::move(path),
                [status, code = std::move(code)](const httplib::Request&, httplib::Response& response) {
                  error_reply(response, status, code);
                });
}

void FakeProjectApi::set_servers_body(std::string body) {
  std::lock_guard lock(mutex_);
  servers_body_ = std::move(body);
}

std::string FakeProjectApi::error_body(std::string_view code) {
  return nlohmann::json{{"error", {{"code", std::string(code)}}}}.dump();
}

void FakeProjectApi::error_reply(httplib::Response& response, int status, std::string_view code) {
  response.status = status;
  response.set_content(error_body(code), "application/json");
}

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

}  // namespace varn::testkit
