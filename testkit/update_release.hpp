#pragma once
// The launcher's release endpoint on a FakeProjectApi (GET /api/v1/launcher/release?channel=),
// signed release records, and the policy that trusts them. Registers its own route, so it
// adds to the fake API without touching its other routes.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/fake_project_api.hpp"

namespace varn::testkit {

// A record that passes every rule for a package `content` served at `url`: schema 1, version
// 0.1.2, sequence 5, channel "stable", the Linux platform, publisher "Varnolet Team", no
// upstream checksum. Tests edit its members to break one rule.
Json update_record(std::string_view url, std::string_view content);

// The record written as JSON (members in their order), signed by `key`, in its envelope.
std::string signed_update_release(const TestSigningKey& key, const Json& record);

// The fake API's policy with `key` trusted and `package_origin` approved for the launcher's
// own package (kind project_core) only.
Json update_policy(const FakeProjectApi& api, const TestSigningKey& key, std::string_view package_origin);
// The same rules laid over another policy (its api_origin and limits kept).
Json update_policy(Json base, const TestSigningKey& key, std::string_view package_origin);

class FakeReleaseEndpoint {
 public:
  explicit FakeReleaseEndpoint(FakeProjectApi& api);

  // The reply for a channel; channels without one get the API's plain 404.
  void set_reply(const std::string& channel, int status, std::string body);
  void set_release(const std::string& channel, std::string envelope) { set_reply(channel, 200, std::move(envelope)); }
  // The channel query of every request, in order ("<none>" for a request without one).
  std::vector<std::string> requests() const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
};

}  // namespace varn::testkit
