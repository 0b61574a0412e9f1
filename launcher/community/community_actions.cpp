/*
 * Runs one community action from its payload to a JSON result or an error. dispatch_api_action
 * checks the payload's size, obtains the access token and hands both to run_branch, which picks
 * the handler. A handler reads its record, validates it, normalizes ids, and only then sends a
 * request, mostly through acknowledged (reply dropped, null returned) or relayed (reply returned
 * after strip_sensitive_keys). The token and the pieces are shared by reference through
 * ActionCall, so they must stay alive until the handler has finished.
 */
#include "community/community_actions.hpp"

#include <array>
#include <string>

#include "auth/account_input.hpp"
#include "community/action_payloads.hpp"
#include "community/community_checks.hpp"
#include "community/community_resources.hpp"

namespace varn {
namespace {

// The order must match enum Action, because action_named casts the index found here straight to
// the enum: "chat_history" is at index 7 and so is Action::chat_history. A name inserted in only
// one of the two lists shifts the ones after it onto the wrong action.
constexpr std::array<std::string_view, 17> kActionNames = {
    "friend_request", "friend_accept", "friend_reject",  "friend_cancel",   "friend_remove",  "user_block",
    "user_unblock",   "chat_history",  "chat_send",      "chat_read",       "chat_report",    "device_revoke",
    "store_checkout", "telegram_link", "telegram_open",  "telegram_unlink", "telegram_alerts"};

constexpr std::array<std::string_view, 4> kPaymentProviders = {"cloudpayments", "cryptopay", "paypalych", "yookassa"};

// This limit counts Unicode characters and the next one counts bytes. A Cyrillic letter takes two
// bytes in UTF-8, so a chat message may hold 2000 of them but a report reason only 250.
constexpr std::size_t kChatBodyMaxCharacters = 2000;
constexpr std::size_t kReportReasonMaxBytes = 500;

// One action call: the session's token (wiped when the call ends) and the pieces it talks to.
struct ActionCall {
  // Both members are references: `pieces` belongs to the caller of dispatch_api_action and `token`
  // to that coroutine's own frame. An ActionCall must not be kept beyond the awaited branch.
  const ActionPieces& pieces;
  const SecretString& token;
};

// Since only ASCII letters, digits and the underscore pass, the byte length equals the number of
// characters: 3 to 16.
bool username_acceptable(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Zero and negatives are refused along with values above 2^53 - 1, beyond which a double, the
// number type of JavaScript, no longer holds each integer exactly.
bool in_safe_range(std::int64_t value) { return value >= 1 && value <= kMaxSafeInteger; }

// Unicode scalar values of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the bit pattern 10xxxxxx and are skipped. "Да" is D0 94 D0 B0: D0
    // counts, 94 and B0 do not, which gives 2.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// C0 controls but TAB and LF, DEL, and the C1 controls (U+0080..U+009F, written C2 80..C2 9F).
bool has_forbidden_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case is folded for ASCII letters only. That is enough here, because the name searched for has
// already passed username_acceptable.
bool same_username(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

Json object_with(std::string_view key, Json value) {
  Json body = Json::object();
  body[std::string(key)] = std::move(value);
  return body;
}

// Success is reported as JSON null, whatever the server's reply held. `body` is a plain pointer
// that is used across the await, so callers keep the Json as a local of their own coroutine until
// this one is done.
asio::awaitable<Result<Json>> acknowledged(const ActionCall& call, HttpMethod method, std::string_view path,
                                           const Json* body = nullptr, HttpLane lane = HttpLane::player) {
  ApiRequest request{std::string(path), method, &call.token, body, kApiStatusReplyBytes, lane};
  auto reply = co_await api_request(*call.pieces.api, request);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Json(nullptr);
}

// For replies the page needs to see: strip_sensitive_keys runs on the parsed reply before it is
// handed back.
asio::awaitable<Result<Json>> relayed(const ActionCall& call, HttpMethod method, std::string_view path,
                                      const Json* body = nullptr) {
  auto reply = co_await api_request_json(*call.pieces.api, path, method, &call.token, body);
  if (!reply) co_return fail(std::move(reply.error()));
  strip_sensitive_keys(*reply);
  co_return std::move(*reply);
}

// The user search goes straight through the shared HTTPS client: only the bearer header, no
// launcher version header, its own reply cap and its own errors.
asio::awaitable<Result<std::string>> search_user_id(const ActionCall& call, const std::string& username) {
  auto url = api_url(*call.pieces.api->policy, "/api/v1/users/search");
  if (!url) co_return fail(std::move(url.error()));
  // The name is added as a form pair rather than glued onto the address, so the query is encoded
  // in one place.
  append_form_pairs(*url, {{"q", username}});

  HttpRequest request;
  request.method = HttpMethod::get;
  request.url = url->href();
  // The header value is assembled inside a SecretString, so the token is not copied into an
  // ordinary string on the way.
  SecretString authorization(std::string_view("Bearer "));
  authorization.append(call.token.view());
  request.headers.push_back(HttpHeader{"Authorization", std::move(authorization), true});
  auto opened = co_await call.pieces.api->http_client->open(std::move(request));
  if (!opened) co_return fail(network_error(opened.error().timed_out()));
  HttpResponse& response = *opened;
  const int status = response.status();
  // Has to come before the general status test below, which would otherwise report a redirect as
  // USER_SEARCH_FAILED.
  if (status >= 300 && status <= 399) {
    co_return fail(launcher_error_new("API_REDIRECT_FORBIDDEN", "API redirect запрещён."));
  }
  if (status < 200 || status > 299) {
    co_return fail(launcher_error_new("USER_SEARCH_FAILED", "Backend не выполнил поиск игрока."));
  }

  // The cap is enforced while reading; the declared length is not trusted either way.
  std::string collected;
  WipedBytes piece;
  for (;;) {
    auto more = co_await response.read_some(piece);
    if (!more) co_return fail(network_error(more.error().timed_out()));
    // A successful read that yields false marks the end of the body.
    if (!*more) break;
    // Comparing with the room left avoids adding the sizes first. With 65000 bytes collected, 536
    // are left: a piece of 536 is taken and one of 537 ends the search. The subtraction cannot
    // wrap, because `collected` never grows past the cap.
    if (piece.size() > kUserSearchReplyBytes - collected.size()) {
      co_return fail(launcher_error_new("API_RESPONSE_TOO_LARGE", "Поиск вернул слишком большой ответ."));
    }
    collected.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  auto parsed = parse_json_strict(collected);
  if (!parsed) co_return fail(invalid_response_error());

  // A reply of an unexpected shape is treated like an empty result: no object, no `items` array
  // and no matching name all end in USER_NOT_FOUND. Only text that is not valid JSON counts as an
  // invalid response.
  const auto not_found = [] { return launcher_error_new("USER_NOT_FOUND", "Игрок с таким username не найден."); };
  if (!parsed->is_object()) co_return fail(not_found());
  const auto items = parsed->find("items");
  if (items == parsed->end() || !items->is_array()) co_return fail(not_found());
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    const auto name = item.find("username");
    // The name is compared again here, so an item that merely resembles the query is passed over:
    // a search for "alex" skips "alex2" but accepts "Alex".
    if (name == item.end() || !name->is_string() || !same_username(name->get_ref<const std::string&>(), username)) {
      continue;
    }
    // The first item with the name decides, whatever a later one holds.
    const auto id = item.find("id");
    if (id == item.end() || !id->is_string()) co_return fail(not_found());
    co_return id->get<std::string>();
  }
  co_return fail(not_found());
}

// Two requests in a row: the search turns the name into an id, then the friend request is sent for
// that id. A failed name check stops before the first one.
asio::awaitable<Result<Json>> friend_request(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<FriendRequestInput>(payload);
  if (!input) co_return fail(invalid_response_error());
  if (!username_acceptable(input->username)) {
    co_return fail(launcher_error_new("USERNAME_INVALID", "Имя игрока имеет неверный формат."));
  }
  auto found = co_await search_user_id(call, input->username);
  if (!found) co_return fail(std::move(found.error()));
  // The id from the search reply goes through the same UUID check as one given by the page, before
  // it is sent on.
  auto id = normalize_resource_uuid(*found);
  if (!id) co_return fail(std::move(id.error()));
  const Json body = object_with("user_id", *id);
  co_return co_await relayed(call, HttpMethod::post, "/api/v1/friends/requests", &body);
}

// The actions that name one resource by its id and send one request without a body.
template <class Record>
asio::awaitable<Result<Json>> by_id(const ActionCall& call, const Json& payload, std::string Record::*field,
                                    HttpMethod method, std::string_view prefix, std::string_view suffix = {}) {
  auto input = read_action_payload<Record>(payload);
  if (!input) co_return fail(invalid_response_error());
  auto id = normalize_resource_uuid((*input).*field);
  if (!id) co_return fail(std::move(id.error()));
  // Only the normalized id enters the path, never the payload's raw text. `path` is a named local
  // because acknowledged takes a view of it and is awaited here.
  std::string path = std::string(prefix) + *id + std::string(suffix);
  co_return co_await acknowledged(call, method, path);
}

// Not served by by_id, since blocking sends the id in the body instead of the path.
asio::awaitable<Result<Json>> user_block(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<UserId>(payload);
  if (!input) co_return fail(invalid_response_error());
  auto id = normalize_resource_uuid(input->user_id);
  if (!id) co_return fail(std::move(id.error()));
  const Json body = object_with("user_id", *id);
  co_return co_await acknowledged(call, HttpMethod::post, "/api/v1/blocks", &body);
}

asio::awaitable<Result<Json>> chat_history(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<ConversationInput>(payload);
  if (!input) co_return fail(invalid_response_error());
  // The reader accepts any 64-bit integer, so 0 and -5 get this far and are refused here. An
  // absent cursor skips the test and asks for history without a `before` pair.
  if (input->before && !in_safe_range(*input->before)) {
    co_return fail(launcher_error_new("INVALID_RESOURCE_ID", "Неверный cursor истории сообщений."));
  }
  auto id = normalize_resource_uuid(input->conversation_id);
  if (!id) co_return fail(std::move(id.error()));
  // The address is built by hand and sent with api_send because it may carry a query; the reply
  // then arrives as bytes and is parsed below.
  auto url = api_url(*call.pieces.api->policy, "/api/v1/chat/" + *id + "/messages");
  if (!url) co_return fail(std::move(url.error()));
  if (input->before) append_form_pairs(*url, {{"before", std::to_string(*input->before)}});
  auto reply = co_await api_send(*call.pieces.api, *url, HttpMethod::get, &call.token, nullptr, kApiRecordReplyBytes);
  if (!reply) co_return fail(std::move(reply.error()));
  auto parsed = parse_json_strict(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  if (!parsed) co_return fail(invalid_response_error());
  Json history = sorted_json(*parsed);
  strip_sensitive_keys(history);
  co_return history;
}

asio::awaitable<Result<Json>> chat_send(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<MessageInput>(payload);
  if (!input) co_return fail(invalid_response_error());
  // Trimming serves only to refuse a blank message. The length is taken from the untrimmed body,
  // and the untrimmed body is what gets sent, so surrounding spaces count towards the 2000.
  if (trim_white_space(input->body).empty() || character_count(input->body) > kChatBodyMaxCharacters ||
      input->body.find('\0') != std::string::npos) {
    co_return fail(launcher_error_new("CHAT_MESSAGE_INVALID", "Сообщение должно содержать 1–2000 символов."));
  }
  auto id = normalize_resource_uuid(input->conversation_id);
  if (!id) co_return fail(std::move(id.error()));
  const Json body = object_with("body", input->body);
  const std::string path = "/api/v1/chat/" + *id + "/messages";
  auto reply = co_await api_request_json(*call.pieces.api, path, HttpMethod::post, &call.token, &body);
  if (!reply) co_return fail(std::move(reply.error()));
  Json result = std::move(*reply);
  // When the reply wraps the message in a `message` key, the page gets just the inner value; any
  // other reply is passed on whole.
  if (result.is_object()) {
    if (auto message = result.find("message"); message != result.end()) {
      // Moved out into a separate value first, because `message` points into `result`, and
      // assigning to `result` replaces the object that holds it.
      Json only = std::move(*message);
      result = std::move(only);
    }
  }
  strip_sensitive_keys(result);
  co_return result;
}

asio::awaitable<Result<Json>> chat_read(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<MessageId>(payload);
  if (!input) co_return fail(invalid_response_error());
  if (!in_safe_range(input->message_id)) {
    co_return fail(
        launcher_error_new("INVALID_RESOURCE_ID", "Message ID должен быть безопасным положительным integer."));
  }
  std::string path = "/api/v1/chat/messages/" + std::to_string(input->message_id) + "/read";
  // The page marks each message it shows, often many at once: background work, which leaves
  // connections free for what the player does meanwhile.
  co_return co_await acknowledged(call, HttpMethod::post, path, nullptr, HttpLane::background);
}

asio::awaitable<Result<Json>> chat_report(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<ReportInput>(payload);
  if (!input) co_return fail(invalid_response_error());
  const std::string_view trimmed = trim_white_space(input->reason);
  // The byte limit applies to the reason as given, before trimming, while the request carries the
  // trimmed text. Tabs and line feeds inside it are allowed.
  if (!in_safe_range(input->message_id) || trimmed.empty() || input->reason.size() > kReportReasonMaxBytes ||
      has_forbidden_control(input->reason)) {
    co_return fail(
        launcher_error_new("CHAT_REPORT_INVALID", "Требуется существующее сообщение и причина до 500 байт."));
  }
  const Json body = object_with("reason", std::string(trimmed));
  std::string path = "/api/v1/chat/messages/" + std::to_string(input->message_id) + "/report";
  co_return co_await acknowledged(call, HttpMethod::post, path, &body);
}

asio::awaitable<Result<Json>> store_checkout(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<CheckoutInput>(payload);
  if (!input) co_return fail(invalid_response_error());
  bool known = false;
  // An exact, case-sensitive match. The provider and the product id are both settled before the
  // request, so an input refused here leaves no order behind.
  for (std::string_view provider : kPaymentProviders) known = known || provider == input->provider;
  if (!known) co_return fail(launcher_error_new("PROVIDER_UNKNOWN", "Неизвестный способ оплаты."));
  auto id = normalize_resource_uuid(input->product_id);
  if (!id) co_return fail(std::move(id.error()));
  Json body = Json::object();
  body["product_id"] = *id;
  body["provider"] = input->provider;
  auto order = co_await api_request_json(*call.pieces.api, "/api/v1/store/orders", HttpMethod::post, &call.token,
                                         &body);
  if (!order) co_return fail(std::move(order.error()));

  // From here on the order exists on the server, whatever happens to its page.
  std::string payment_url;
  Json order_id(nullptr);
  if (order->is_object()) {
    if (auto found = order->find("payment_url"); found != order->end() && found->is_string()) {
      payment_url = found->get<std::string>();
    }
    // Taken over with whatever JSON type the server used; it stays null when the reply has no such
    // key.
    if (auto found = order->find("order_id"); found != order->end()) order_id = *found;
  }
  auto page = check_payment_url(input->provider, payment_url);
  if (!page) co_return fail(std::move(page.error()));
  // The browser gets the parsed address that passed the check, not the text from the reply. The
  // result is built only after it has opened, so `opened` is true whenever a result is returned.
  if (auto opened = call.pieces.open_browser(*page); !opened) co_return fail(std::move(opened.error()));
  Json result = Json::object();
  result["opened"] = true;
  result["order_id"] = std::move(order_id);
  co_return result;
}

// Makes no API request of its own, yet still needs a session, since dispatch_api_action asks for
// the token before any branch runs.
asio::awaitable<Result<Json>> telegram_open(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<OpenInput>(payload);
  if (!input) co_return fail(invalid_response_error());
  auto link = check_telegram_link_url(input->url);
  if (!link) co_return fail(std::move(link.error()));
  if (auto opened = call.pieces.open_browser(*link); !opened) co_return fail(std::move(opened.error()));
  co_return object_with("opened", true);
}

asio::awaitable<Result<Json>> telegram_alerts(const ActionCall& call, const Json& payload) {
  auto input = read_action_payload<AlertsInput>(payload);
  if (!input) co_return fail(invalid_response_error());
  const Json body = object_with("alerts", input->alerts);
  co_return co_await acknowledged(call, HttpMethod::post, "/api/v1/me/telegram/alerts", &body);
}

// telegram_link and telegram_unlink do not look at the payload, so any payload within the size
// limit will do for them.
asio::awaitable<Result<Json>> run_branch(const ActionCall& call, Action action, const Json& payload) {
  switch (action) {
    case Action::friend_request: co_return co_await friend_request(call, payload);
    case Action::friend_accept:
      co_return co_await by_id(call, payload, &RequestId::request_id, HttpMethod::post, "/api/v1/friends/requests/",
                               "/accept");
    // Rejecting and cancelling send the same DELETE for the same request id.
    case Action::friend_reject:
    case Action::friend_cancel:
      co_return co_await by_id(call, payload, &RequestId::request_id, HttpMethod::delete_, "/api/v1/friends/requests/");
    case Action::friend_remove:
      co_return co_await by_id(call, payload, &UserId::user_id, HttpMethod::delete_, "/api/v1/friends/");
    case Action::user_block: co_return co_await user_block(call, payload);
    case Action::user_unblock:
      co_return co_await by_id(call, payload, &UserId::user_id, HttpMethod::delete_, "/api/v1/blocks/");
    case Action::chat_history: co_return co_await chat_history(call, payload);
    case Action::chat_send: co_return co_await chat_send(call, payload);
    case Action::chat_read: co_return co_await chat_read(call, payload);
    case Action::chat_report: co_return co_await chat_report(call, payload);
    case Action::device_revoke:
      co_return co_await by_id(call, payload, &DeviceId::device_id, HttpMethod::delete_, "/api/v1/devices/");
    case Action::store_checkout: co_return co_await store_checkout(call, payload);
    case Action::telegram_link: co_return co_await relayed(call, HttpMethod::post, "/api/v1/me/telegram/link");
    case Action::telegram_open: co_return co_await telegram_open(call, payload);
    case Action::telegram_unlink: co_return co_await acknowledged(call, HttpMethod::delete_, "/api/v1/me/telegram");
    case Action::telegram_alerts: co_return co_await telegram_alerts(call, payload);
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  co_return fail(invalid_response_error());
}

}  // namespace

// The match is exact, so "Chat_send" names nothing. The cast is valid only while kActionNames and
// enum Action keep the same order.
std::optional<Action> action_named(std::string_view name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<Action>(i);
  }
  return std::nullopt;
}

asio::awaitable<Result<Json>> dispatch_api_action(const ActionPieces& pieces, Action action, const Json& payload) {
  // The size comes first, before the session: an oversized payload is refused to anyone.
  if (write_json(payload).size() > kActionPayloadMaxBytes) {
    co_return fail(launcher_error_new("INPUT_TOO_LARGE", "Действие превышает безопасный размер."));
  }
  auto token = co_await require_access_token(*pieces.sessions);
  if (!token) co_return fail(std::move(token.error()));
  // `token` must remain a local of this coroutine: the call refers to it, and awaiting the branch
  // here keeps it alive until the last request is done.
  const ActionCall call{pieces, *token};
  co_return co_await run_branch(call, action, payload);
}

}  // namespace varn
