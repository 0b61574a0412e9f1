#include "community/community_resources.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "auth/secret_json.hpp"

namespace varn {
namespace {

struct ResourceRow {
  std::string_view name;
  std::string_view path;
  bool bearer;
};

// In the order of the page's enum: the index of a row is the variant's.
constexpr std::array<ResourceRow, 12> kResources = {{
    {"friends", "/api/v1/friends", true},
    {"friend_requests", "/api/v1/friends/requests", true},
    {"chat", "/api/v1/chat/conversations", true},
    {"conversations", "/api/v1/chat/conversations", true},
    {"news", "/api/v1/news", false},
    {"store", "/api/v1/store", false},
    {"devices", "/api/v1/devices", true},
    {"crashes", "/api/v1/crash-reports", true},
    {"config", "/api/v1/config", false},
    {"blocks", "/api/v1/blocks", true},
    {"orders", "/api/v1/store/orders", true},
    {"telegram", "/api/v1/me/telegram", true},
}};

// Grouped by length, as they are tested.
constexpr std::array<std::string_view, 14> kSensitiveReplyKeys = {
    "ticket",       "cookie",        "password",      "token_hash",    "ticket_hash",  "fingerprint",   "access_token",
    "database_url", "refresh_token", "device_secret", "server_secret", "authorization", "smtp_password", "microsoft_token"};

const ResourceRow& row_of(Resource resource) { return kResources[static_cast<std::size_t>(resource)]; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sets `key` in an object whose members are in ascending key order, keeping that order.
void set_member_sorted(Json& object, const std::string& key, Json value) {
  if (auto found = object.find(key); found != object.end()) {
    *found = std::move(value);
    return;
  }
  Json rebuilt = Json::object();
  bool placed = false;
  for (auto& [name, member] : object.get_ref<Json::object_t&>()) {
    if (!placed && key < name) {
      rebuilt[key] = std::move(value);
      placed = true;
    }
    rebuilt[name] = std::move(member);
  }
  if (!placed) rebuilt[key] = std::move(value);
  object = std::move(rebuilt);
}

// The friend requests, incoming first, each marked with its direction. An item that can take
// no key (a number, a text, a list) is left out: the page reads only objects there.
Json merged_requests(const Json& requests) {
  Json merged = Json::array();
  if (!requests.is_object()) return merged;
  for (const std::string direction : {"incoming", "outgoing"}) {
    const auto list = requests.find(direction);
    if (list == requests.end() || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (!item.is_object() && !item.is_null()) continue;
      Json copy = item.is_null() ? Json::object() : item;
      set_member_sorted(copy, "direction", Json(direction));
      merged.push_back(std::move(copy));
    }
  }
  return merged;
}

}  // namespace

std::optional<Resource> resource_named(std::string_view name) {
  for (std::size_t i = 0; i < kResources.size(); ++i) {
    if (kResources[i].name == name) return static_cast<Resource>(i);
  }
  return std::nullopt;
}

bool resource_needs_session(Resource resource) { return row_of(resource).bearer; }

std::string_view resource_path(Resource resource) { return row_of(resource).path; }

bool is_sensitive_reply_key(std::string_view key) {
  for (std::string_view name : kSensitiveReplyKeys) {
    if (name.size() != key.size()) continue;
    if (std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return ascii_lower(a) == b; })) return true;
  }
  return false;
}

void strip_sensitive_keys(Json& value) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      auto& object = current->get_ref<Json::object_t&>();
      // What goes is credential-like by its name: its texts are overwritten before release.
      drain_sensitive_keys(object, [](std::pair<std::string, Json> removed) { wipe_json_value(removed.second); });
      for (auto& member : object) pending.push_back(&member.second);
    } else if (current->is_array()) {
      for (auto& element : current->get_ref<Json::array_t&>()) pending.push_back(&element);
    }
  }
}

asio::awaitable<Result<Json>> api_get(const ApiClient& api, SessionStore& sessions, Resource resource) {
  std::optional<SecretString> token;
  if (resource_needs_session(resource)) {
    auto taken = co_await require_access_token(sessions);
    if (!taken) co_return fail(std::move(taken.error()));
    token = std::move(*taken);
  }
  const SecretString* bearer = token ? &*token : nullptr;
  // The page reloads these after each realtime event and on its own timers: background reads,
  // which leave connections free for the player's actions and wait behind them.
  auto reply =
      co_await api_request_json(api, resource_path(resource), HttpMethod::get, bearer, nullptr, HttpLane::background);
  if (!reply) co_return fail(std::move(reply.error()));
  Json value = std::move(*reply);

  if (resource == Resource::friends) {
    // One after the other: the merge needs both, and a failure of either fails the call.
    auto requests = co_await api_request_json(api, resource_path(Resource::friend_requests), HttpMethod::get, bearer,
                                              nullptr, HttpLane::background);
    if (!requests) co_return fail(std::move(requests.error()));
    if (value.is_null()) value = Json::object();
    if (!value.is_object()) co_return fail(invalid_response_error());
    set_member_sorted(value, "requests", merged_requests(*requests));
  }

  strip_sensitive_keys(value);
  co_return value;
}

}  // namespace varn
