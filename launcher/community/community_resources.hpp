#pragma once
// The read-only project resources the page may ask for, and the cleaning every relayed reply
// gets before it reaches the page: credential-like keys removed at every depth.

#include <optional>
#include <string_view>
#include <utility>

#include "api/api_client.hpp"
#include "auth/session_store.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "core/error.hpp"

namespace varn {

enum class Resource {
  friends,
  friend_requests,
  chat,
  conversations,
  news,
  store,
  devices,
  crashes,
  config,
  blocks,
  orders,
  telegram,
};

// The resource of a name as the command arguments give it (exact, case-sensitive).
std::optional<Resource> resource_named(std::string_view name);
// Only news, store and config are public; every other resource needs the session.
bool resource_needs_session(Resource resource);
std::string_view resource_path(Resource resource);

// Removes, at every depth, each object member whose ASCII-lower-cased key is one of the
// fourteen credential-like names. Values are never inspected; only whole keys are. Walks with a
// stack of its own, so no depth of nesting can exhaust the call stack.
void strip_sensitive_keys(Json& value);

// Takes every sensitive member out of one object and hands each (key, value) to `sink`.
template <class Sink>
void drain_sensitive_keys(Json::object_t& object, Sink sink);
bool is_sensitive_reply_key(std::string_view key);

// GET of the resource (the friends list also merges the friend requests), then cleaned.
asio::awaitable<Result<Json>> api_get(const ApiClient& api, SessionStore& sessions, Resource resource);

template <class Sink>
void drain_sensitive_keys(Json::object_t& object, Sink sink) {
  for (auto it = object.begin(); it != object.end();) {
    if (is_sensitive_reply_key(it->first)) {
      std::pair<std::string, Json> removed(it->first, std::move(it->second));
      it = object.erase(it);
      sink(std::move(removed));
    } else {
      ++it;
    }
  }
}

}  // namespace varn
