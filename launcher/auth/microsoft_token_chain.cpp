/*
 * Polls the Microsoft token endpoint for an approved device code and trades the resulting token
 * three times until it has the game-services access token. complete_microsoft_sign_in drives the
 * steps in a fixed order, since each one needs the token of the step before, and the last also
 * needs the user hash from the Xbox reply. Tokens are moved from step to step, and each trade
 * clears its input once the request is done. Replies are read through helpers that treat an
 * absent, repeated or mistyped member as no value, which mostly ends in the general unavailable
 * error.
 */
#include "auth/microsoft_token_chain.hpp"

#include <algorithm>
#include <utility>


namespace varn {
namespace {

constexpr std::string_view kTokenPath = "/consumers/oauth2/v2.0/token";
constexpr std::string_view kUserAuthenticatePath = "/user/authenticate";
constexpr std::string_view kXstsPath = "/xsts/authorize";
constexpr std::string_view kMinecraftLoginPath = "/authentication/login_with_xbox";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Published values of the Xbox Live and game services, independent of where tests send requests.
constexpr std::string_view kXboxSiteName = "user.auth.xboxlive.com";
constexpr std::string_view kXboxRelyingParty = "http://auth.xboxlive.com";
constexpr std::string_view kMinecraftRelyingParty = "rp://api.minecraftservices.com/";
constexpr std::string_view kXboxWebSite = "xbox.com";

// Largest Microsoft, Xbox user or XSTS token accepted: 16384 bytes pass and 16385 are refused. The
// game-services token has its own bounds.
constexpr std::size_t kChainTokenMaxBytes = 16384;
constexpr std::chrono::seconds kSlowDownStep{5};
constexpr std::chrono::seconds kMaxPollInterval{60};

// A member that is absent, given twice, or of a value that is not an object reads as null.
const SecretJson& member(const SecretJson& value, std::string_view key) {
  // Static, so the returned reference outlives the call and lookups can be nested without a check
  // at each level.
  static const SecretJson null_value(nullptr);
  const SecretJson* found = unique_member(value, key);
  return found == nullptr ? null_value : *found;
}

// The view points into the string held by value, so it must not outlive the reply it was read
// from.
std::optional<std::string_view> text_member(const SecretJson& value, std::string_view key) {
  const auto* text = member(value, key).get_ptr<const SecretJson::string_t*>();
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

// The member as a secret when it is a string of `min` to `max` bytes.
std::optional<SecretString> token_member(const SecretJson& value, std::string_view key, std::size_t min,
                                         std::size_t max) {
  auto text = text_member(value, key);
  // Both bounds are inclusive. A minimum of 1 therefore refuses just the empty string.
  if (!text || text->size() < min || text->size() > max) return std::nullopt;
  return SecretString(*text);
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// A body is written straight into its wiped buffer. Reserving up front keeps the text out of the
// string's inline buffer, which a later growth would leave behind unwiped.
SecretString body_buffer(std::size_t secret_bytes) {
  SecretString body;
  body.storage().reserve(256 + secret_bytes);
  return body;
}

LauncherError cancelled() { return launcher_error_new("MICROSOFT_CANCELLED", "Вход через Microsoft отменён."); }
LauncherError code_expired() { return launcher_error_new("MICROSOFT_CODE_EXPIRED", "Код входа истёк. Начните вход заново."); }

// Polls until the token endpoint grants the Microsoft access token.
asio::awaitable<Result<SecretString>> poll_for_microsoft_token(const MicrosoftClient& client, MicrosoftFlow& flow,
                                                               const PendingMicrosoftFlow& pending) {
  // Declared outside the loop so that a raised interval stays raised for the later passes.
  std::chrono::seconds interval = pending.interval;
  // Each pass checks cancel, then the deadline, then waits, then sends. Neither is checked again
  // after the wait. With a 60 second deadline and a 30 second interval, requests go out at 30 and
  // 60, and the third pass reports expiry. A cancel during a wait is seen on the next pass, unless
  // that request's reply already ends the loop.
  for (;;) {
    if (flow.cancel_requested()) co_return fail(cancelled());
    if (flow.clock().now() >= pending.deadline) co_return fail(code_expired());
    co_await flow.clock().sleep(interval);
    // Built anew on each pass, because the post takes the form by move.
    SecretString form = form_encode(
        {{"grant_type", kDeviceGrant}, {"client_id", client.client_id}, {"device_code", pending.device_code.view()}});
    auto reply = co_await microsoft_post(*client.http, flow.options().endpoints.login, kTokenPath, kFormType,
                                         std::move(form));
    if (!reply) co_return fail(std::move(reply.error()));
    if (is_2xx(reply->status)) {
      auto token = token_member(reply->value, "access_token", 1, kChainTokenMaxBytes);
      if (!token) co_return fail(microsoft_unavailable());
      co_return std::move(*token);
    }
    // An error member that is missing or not a string becomes an empty code, matches none of the
    // cases below and ends the run as unavailable.
    const std::string_view code = text_member(reply->value, "error").value_or("");
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      // Starting from 5 seconds, repeated slow_down replies give 10, 15 and so on up to 60, where
      // the interval stays.
      interval = std::min(interval + kSlowDownStep, kMaxPollInterval);
      continue;
    }
    // The server may report expiry before the local deadline does; both give the caller the same
    // error.
    if (code == "expired_token") co_return fail(code_expired());
    if (code == "authorization_declined") {
      co_return fail(launcher_error_new("MICROSOFT_DECLINED", "Вход через Microsoft отклонён."));
    }
    co_return fail(microsoft_unavailable());
  }
}

// The two values part ways after this step: the token goes to the XSTS trade, while the hash waits
// for the final login.
struct XboxUser {
  SecretString token;
  std::string user_hash;
};

// Accepts 1 to 64 ASCII letters and digits. The hash is later written in front of a semicolon that
// separates it from the XSTS token, so a semicolon within it would blur that boundary.
bool user_hash_ok(std::string_view hash) {
  if (hash.empty() || hash.size() > 64) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

asio::awaitable<Result<XboxUser>> authenticate_xbox_user(const MicrosoftClient& client, const MicrosoftFlow& flow,
                                                         SecretString microsoft_token) {
  SecretString text = xbox_user_body(microsoft_token.view());
  auto reply = co_await microsoft_post(*client.http, flow.options().endpoints.xbox_user, kUserAuthenticatePath, kJsonType,
                                       std::move(text));
  // The request has been sent, so the token is dropped here, before any of the returns below.
  microsoft_token.clear();
  if (!reply) co_return fail(std::move(reply.error()));
  if (!is_2xx(reply->status)) co_return fail(microsoft_unavailable());
  auto token = token_member(reply->value, "Token", 1, kChainTokenMaxBytes);
  if (!token) co_return fail(microsoft_unavailable());
  const SecretJson& xui = member(member(reply->value, "DisplayClaims"), "xui");
  // Only the first entry is read. front() on an empty array is undefined, hence the test; the
  // fallback looks in a null value and so yields the shared null object, which makes the uhs
  // lookup below fail cleanly.
  const SecretJson& first = (xui.is_array() && !xui.empty()) ? xui.front() : member(SecretJson(nullptr), "");
  auto uhs = text_member(first, "uhs");
  if (!uhs || !user_hash_ok(*uhs)) co_return fail(microsoft_unavailable());
  // The hash is copied into a string because uhs is a view into the reply, which is destroyed on
  // return.
  co_return XboxUser{std::move(*token), std::string(*uhs)};
}

asio::awaitable<Result<SecretString>> authorize_xsts(const MicrosoftClient& client, const MicrosoftFlow& flow,
                                                     SecretString user_token) {
  SecretString text = xsts_body(user_token.view());
  auto reply =
      co_await microsoft_post(*client.http, flow.options().endpoints.xsts, kXstsPath, kJsonType, std::move(text));
  user_token.clear();
  if (!reply) co_return fail(std::move(reply.error()));
  // Handled before the general status check, since a 401 can carry an XErr that names the reason.
  // The value must be an unsigned integer: in quotes, as -1 or as 2148916233.0 it is not accepted,
  // and the result is the unavailable error.
  if (reply->status == 401) {
    auto xerr = read_u64(member(reply->value, "XErr"));
    if (!xerr) co_return fail(microsoft_unavailable());
    co_return fail(xsts_error(*xerr));
  }
  if (!is_2xx(reply->status)) co_return fail(microsoft_unavailable());
  auto token = token_member(reply->value, "Token", 1, kChainTokenMaxBytes);
  if (!token) co_return fail(microsoft_unavailable());
  co_return std::move(*token);
}

asio::awaitable<Result<SecretString>> login_with_xbox(const MicrosoftClient& client, const MicrosoftFlow& flow,
                                                      SecretString xsts_token, std::string user_hash) {
  SecretString text = minecraft_login_body(user_hash, xsts_token.view());
  auto reply = co_await microsoft_post(*client.http, flow.options().endpoints.minecraft, kMinecraftLoginPath, kJsonType,
                                       std::move(text));
  xsts_token.clear();
  if (!reply) co_return fail(std::move(reply.error()));
  // This status gets its own error because it concerns the project's client ID, so another attempt
  // by the player would not help.
  if (reply->status == 403) {
    co_return fail(launcher_error_new("MINECRAFT_APP_NOT_APPROVED",
                                      "Microsoft client ID проекта ещё не одобрен Mojang для входа в Minecraft."));
  }
  if (!is_2xx(reply->status)) co_return fail(microsoft_unavailable());
  auto token = token_member(reply->value, "access_token", kMinecraftTokenMinBytes, kMinecraftTokenMaxBytes);
  if (!token) co_return fail(microsoft_unavailable());
  co_return std::move(*token);
}

}  // namespace

SecretString xbox_user_body(std::string_view microsoft_token) {
  SecretString body = body_buffer(microsoft_token.size());
  WipedString& out = body.storage();
  out.append(R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"d=)");
  // The string was opened by the d= prefix above, so only the escaped content is added and the
  // next literal closes it. append_json_string writes its own quotes.
  append_json_string_content(out, microsoft_token);
  out.append(R"(","SiteName":)");
  append_json_string(out, kXboxSiteName);
  out.append(R"(},"RelyingParty":)");
  append_json_string(out, kXboxRelyingParty);
  out.append(R"(,"TokenType":"JWT"})");
  return body;
}

SecretString xsts_body(std::string_view user_token) {
  SecretString body = body_buffer(user_token.size());
  WipedString& out = body.storage();
  out.append(R"({"Properties":{"SandboxId":"RETAIL","UserTokens":[)");
  append_json_string(out, user_token);
  out.append(R"(]},"RelyingParty":)");
  // This relying party ties the XSTS token to the game services; the user token before it was
  // requested for Xbox Live itself.
  append_json_string(out, kMinecraftRelyingParty);
  out.append(R"(,"TokenType":"JWT"})");
  return body;
}

SecretString minecraft_login_body(std::string_view user_hash, std::string_view xsts_token) {
  SecretString body = body_buffer(user_hash.size() + xsts_token.size());
  WipedString& out = body.storage();
  out.append(R"({"identityToken":"XBL3.0 x=)");
  // The hash, the semicolon and the token form a single JSON string, so both parts are escaped as
  // content without quotes of their own.
  append_json_string_content(out, user_hash);
  out.push_back(';');
  append_json_string_content(out, xsts_token);
  out.append(R"("})");
  return body;
}

LauncherError xsts_error(std::uint64_t xerr) {
  // The listed codes give errors that are not recoverable, as the account itself has to change.
  // Any other code, such as 2148916234, falls to the recoverable unavailable error.
  switch (xerr) {
    case 2148916233:
      return launcher_error_new("XBOX_ACCOUNT_MISSING", "У аккаунта Microsoft нет профиля Xbox. Создайте его на " +
                                                            std::string(kXboxWebSite) + " и повторите.");
    case 2148916235: return launcher_error_new("XBOX_REGION_UNAVAILABLE", "Xbox Live недоступен в стране аккаунта.");
    case 2148916236:
    case 2148916237:
      return launcher_error_new("XBOX_ADULT_VERIFICATION",
                                "Аккаунту требуется подтверждение возраста на " + std::string(kXboxWebSite) + ".");
    case 2148916238:
      return launcher_error_new("XBOX_CHILD_ACCOUNT", "Детский аккаунт нужно добавить в семейную группу Microsoft.");
    default: return microsoft_unavailable();
  }
}

asio::awaitable<Result<SecretString>> complete_microsoft_sign_in(const MicrosoftClient& client, MicrosoftFlow& flow) {
  // Checked before the flow is taken, so a bad client ID leaves the pending device code in place.
  if (auto id_ok = check_microsoft_client_id(client.client_id); !id_ok) co_return fail(std::move(id_ok.error()));
  // Taken out for good: whatever happens next, this device code is never polled again.
  std::optional<PendingMicrosoftFlow> pending = co_await flow.take_pending();
  if (!pending) {
    co_return fail(launcher_error_new("MICROSOFT_FLOW_NOT_STARTED", "Сначала начните вход через Microsoft."));
  }
  // The poll borrows the pending flow by reference; it lives in this coroutine's frame, which
  // stays alive while the poll is awaited.
  auto microsoft_token = co_await poll_for_microsoft_token(client, flow, *pending);
  pending.reset();  // wipes the device code
  if (!microsoft_token) co_return fail(std::move(microsoft_token.error()));
  auto xbox = co_await authenticate_xbox_user(client, flow, std::move(*microsoft_token));
  if (!xbox) co_return fail(std::move(xbox.error()));
  auto xsts = co_await authorize_xsts(client, flow, std::move(xbox->token));
  if (!xsts) co_return fail(std::move(xsts.error()));
  // Only the token was moved out of xbox earlier, so the user hash is still there to use.
  co_return co_await login_with_xbox(client, flow, std::move(*xsts), std::move(xbox->user_hash));
}

}  // namespace varn
