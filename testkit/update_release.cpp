/*
 * Makes signed update records, a policy that accepts them, and a fake release route that serves
 * them. A test builds a record, may edit it, signs it, and hands the envelope to the endpoint
 * under a channel name. The route's handler looks the channel up on each request, so a reply can
 * be changed while the API is running.
 */
#include "testkit/update_release.hpp"

#include "base/crypto.hpp"

namespace varn::testkit {

Json update_record(std::string_view url, std::string_view content) {
  Json record = Json::object();
  record["schema_version"] = 1;
  record["version"] = "0.1.2";
  record["sequence"] = 5;
  record["channel"] = "stable";
  record["platform"] = "linux-x86_64";
  record["url"] = std::string(url);
  record["size"] = content.size();
  // Size and hash both come from `content`, so they agree with the package until a test edits one.
  record["sha256"] = hex_lower(sha256(content));
  record["publisher"] = "Varnolet Team";
  return record;
}

std::string signed_update_release(const TestSigningKey& key, const Json& record) {
  return signed_envelope(key, write_json(record));
}

Json update_policy(const FakeProjectApi& api, const TestSigningKey& key, std::string_view package_origin) {
  return update_policy(Json::parse(api.policy_text()), key, package_origin);
}

Json update_policy(Json policy, const TestSigningKey& key, std::string_view package_origin) {
  // Both assignments replace the whole member, so sources and keys the policy had before are gone.
  policy["approved_sources"] = Json::array({Json{{"origin", std::string(package_origin)},
                                                 {"kinds", Json::array({"project_core"})},
                                                 {"official_project_url", std::string(package_origin) + "/project"},
                                                 {"owner_approval_reference", "test approval 1"}}});
  policy["manifest_public_keys"] = Json{{key.key_id(), key.public_key_base64()}};
  return policy;
}

FakeReleaseEndpoint::FakeReleaseEndpoint(FakeProjectApi& api) {
  // The handler keeps `this`, so the endpoint must outlive any request the API may still serve.
  api.route("GET", "/api/v1/launcher/release", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const std::string channel = request.has_param("channel") ? request.get_param_value("channel") : "<none>";
    // Noted before the lookup, so requests answered with 404 are listed too.
    requests_.push_back(channel);
    const auto reply = replies_.find(channel);
    if (reply == replies_.end()) {
      FakeProjectApi::error_reply(response, 404, "NOT_FOUND");
      return;
    }
    response.status = reply->second.status;
    response.set_content(reply->second.body, "application/json");
  });
}

void FakeReleaseEndpoint::set_reply(const std::string& channel, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // A second reply for the same channel replaces the first.
  replies_[channel] = Reply{status, std::move(body)};
}

std::vector<std::string> FakeReleaseEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace varn::testkit
