/*
 * Answers the join-session and crash-report routes of a fake project API with replies a test can
 * script. Both handlers check the bearer token first, then read the script under mutex_ and build
 * the reply with the lock released. A crash upload can also be held: its handler counts the
 * arrival and sleeps on crash_changed_, the same condition variable a test waits on to learn that
 * uploads have come in.
 */
#include "testkit/fake_game_api.hpp"

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

namespace varn::testkit {

FakeGameApi::FakeGameApi(FakeProjectApi& api, std::string bearer_token) : api_(api), bearer_(std::move(bearer_token)) {
  // Both handlers capture this, so the object has to exist for as long as requests can reach these
  // two paths.
  api_.route("POST", "/api/v1/join-sessions", [this](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") != "Bearer " + bearer_) {
      FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
      return;
    }
    JoinSessionScript script;
    {
      // Copying the script under the lock gives the whole reply one consistent version, even if
      // set_join_session runs meanwhile.
      std::lock_guard lock(mutex_);
      script = join_;
    }
    response.status = script.status;
    if (script.raw_reply) {
      response.set_content(*script.raw_reply, "application/json");
      return;
    }
    nlohmann::ordered_json credential = {
        {"ticket", script.ticket},
        {"launch_session_id", script.launch_session_id},
        {"expires_at", rfc3339_after(script.expires_in_seconds)},
        {"server", {{"id", script.server_id}, {"host", script.host}, {"port", script.port}}},
        {"minecraft_uuid", script.minecraft_uuid},
        {"username", script.username},
    };
    response.set_content(credential.dump(), "application/json");
  });
  api_.route("POST", "/api/v1/crash-reports", [this](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") != "Bearer " + bearer_) {
      FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
      return;
    }
    std::optional<std::pair<int, std::string>> scripted;
    {
      std::unique_lock lock(mutex_);
      ++crash_arrivals_;
      crash_changed_.notify_all();
      // The arrival is counted and announced before this wait, so a test can see an upload that is
      // still held. The wait gives up the mutex, and the scripted reply is read after it, so a
      // set_crash_reply made during the hold still applies.
      crash_changed_.wait(lock, [this] { return !hold_crash_; });
      scripted = crash_reply_;
    }
    if (scripted) {
      response.status = scripted->first;
      response.set_content(scripted->second, "application/json");
      return;
    }
    // With exceptions turned off, a body that is not JSON parses to a discarded value; is_object()
    // is then false and the id stays empty.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string id = body.is_object() && body.contains("report_id") && body["report_id"].is_string()
                               ? body["report_id"].get<std::string>()
                               : std::string();
    response.set_content(nlohmann::json{{"id", id}, {"status", "received"}}.dump(), "application/json");
  });
}

// Wakes held handlers, which have no time limit of their own and would otherwise keep their server
// threads blocked.
FakeGameApi::~FakeGameApi() { release_crash_uploads(); }

void FakeGameApi::hold_crash_uploads() {
  std::lock_guard lock(mutex_);
  hold_crash_ = true;
}

void FakeGameApi::release_crash_uploads() {
  {
    std::lock_guard lock(mutex_);
    hold_crash_ = false;
  }
  crash_changed_.notify_all();
}

bool FakeGameApi::wait_for_crash_uploads(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count runs from construction and is not reset, so a second wait needs the running total.
  // Uploads refused with 401 are not counted.
  return crash_changed_.wait_for(lock, limit, [&] { return crash_arrivals_ >= count; });
}

void FakeGameApi::set_join_session(JoinSessionScript script) {
  std::lock_guard lock(mutex_);
  join_ = std::move(script);
}

void FakeGameApi::set_crash_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  crash_reply_.emplace(status, std::move(body));
}

std::vector<RecordedRequest> FakeGameApi::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> found;
  for (auto& request : api_.server().journal()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

std::string FakeGameApi::rfc3339_after(std::int64_t seconds) {
  const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + seconds;
  std::tm parts{};
  // gmtime_r fills a local struct, where gmtime would share one static result between handler
  // threads.
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace varn::testkit
