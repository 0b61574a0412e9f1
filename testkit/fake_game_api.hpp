#pragma once
// The game side of the project API on a FakeProjectApi: POST /api/v1/join-sessions issues a
// join credential for the bearer the test names, POST /api/v1/crash-reports confirms an upload
// with its report id. Each reply can be scripted; what arrived is read back from the journal.

#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_project_api.hpp"

namespace varn::testkit {

struct JoinSessionScript {
  std::string ticket = "Tk_0123456789abcdefghijklmnopqrstuvwxyz-ABCDEF";
  std::string launch_session_id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  std::string minecraft_uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::string username = "Steve_01";
  std::string server_id;
  std::string host;
  std::uint16_t port = 0;
  std::int64_t expires_in_seconds = 60;
  // When set, sent instead of the credential, with this status.
  std::optional<std::string> raw_reply;
  int status = 200;
};

class FakeGameApi {
 public:
  FakeGameApi(FakeProjectApi& api, std::string bearer_token);
  ~FakeGameApi();

  // While held, a crash upload that arrives waits in the server until release_crash_uploads().
  void hold_crash_uploads();
  void release_crash_uploads();
  // Waits until `count` uploads have arrived (held or answered); false after `limit`.
  bool wait_for_crash_uploads(int count, std::chrono::milliseconds limit);

  void set_join_session(JoinSessionScript script);
  const JoinSessionScript& join_session() const { return join_; }
  // Replaces the crash-report confirmation (default: 200 {"id": <report_id of the body>}).
  void set_crash_reply(int status, std::string body);

  std::vector<RecordedRequest> requests_to(std::string_view path) const;

  static std::string rfc3339_after(std::int64_t seconds);

 private:
  FakeProjectApi& api_;
  std::string bearer_;
  mutable std::mutex mutex_;
  JoinSessionScript join_;
  std::optional<std::pair<int, std::string>> crash_reply_;
  std::condition_variable crash_changed_;
  bool hold_crash_ = false;
  int crash_arrivals_ = 0;
};

}  // namespace varn::testkit
