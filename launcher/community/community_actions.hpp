#pragma once
// The seventeen community actions: each reads its payload record, checks it, and makes (at most
// two) project API requests; the store checkout and the Telegram link open a checked address in
// the browser. No state survives a call and nothing is retried.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "api/api_client.hpp"
#include "auth/session_store.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "core/error.hpp"

namespace varn {

enum class Action {
  friend_request,
  friend_accept,
  friend_reject,
  friend_cancel,
  friend_remove,
  user_block,
  user_unblock,
  chat_history,
  chat_send,
  chat_read,
  chat_report,
  device_revoke,
  store_checkout,
  telegram_link,
  telegram_open,
  telegram_unlink,
  telegram_alerts,
};

std::optional<Action> action_named(std::string_view name);

inline constexpr std::size_t kActionPayloadMaxBytes = 8192;
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
inline constexpr std::uint64_t kUserSearchReplyBytes = 65536;

// Opens a checked address in the user's browser (open_in_browser; tests record it instead).
using BrowserOpener = std::function<Status(const Url&)>;

struct ActionPieces {
  const ApiClient* api = nullptr;
  SessionStore* sessions = nullptr;
  BrowserOpener open_browser;
};

// Everything after the caller check: the payload's size, the session, then the action's branch.
asio::awaitable<Result<Json>> dispatch_api_action(const ActionPieces& pieces, Action action, const Json& payload);

}  // namespace varn
