/*
 * Validates password and mailed-code input locally, then sends it to the API as a single JSON
 * POST. The commands that carry input check it, build a body and hand that to `post_for_status`,
 * which drops the content of a successful reply and returns null. Mailed codes pass through
 * `check_email_code` first, so a malformed one fails without a request. The commands that take a
 * `SessionStore` obtain an access token before sending; the others pass none.
 */
#include "auth/password_codes.hpp"

#include <algorithm>
#include <utility>

#include "auth/account_input.hpp"
#include "auth/secret_json.hpp"

namespace varn {
namespace {

constexpr std::size_t kEmailCodeBytes = 43;

bool code_byte_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One POST with the status cap; the body's texts are wiped as soon as the call returns.
asio::awaitable<Result<Json>> post_for_status(const ApiClient& api, std::string_view path,
                                              const SecretString* bearer_token, Json* body) {
  ApiRequest request{std::string(path), HttpMethod::post, bearer_token, body, kApiStatusReplyBytes};
  auto reply = co_await api_request(api, request);
  // Wiped before the reply is examined, so the failure path leaves no credentials in the caller's
  // body either. The resend passes a null body and has nothing to wipe.
  if (body != nullptr) wipe_json_value(*body);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Json(nullptr);
}

// Holds a reference, so the destructor wipes the coroutine's own parameter on every exit. It
// covers `capacity()` rather than `size()`, because bytes past the current end can still hold
// earlier text.
struct WipeOptionalText {
  std::optional<std::string>& text;
  ~WipeOptionalText() {
    if (text) secure_wipe(text->data(), text->capacity());
  }
};

}  // namespace

Result<SecretString> check_email_code(std::string_view code) {
  SecretString cleaned = remove_white_space(code);
  const auto view = cleaned.view();
  // Length is measured after white space is gone: 43 characters split by a line break pass, while
  // 43 that include one space count as 42 and fail.
  if (view.size() != kEmailCodeBytes || !std::all_of(view.begin(), view.end(), code_byte_ok)) {
    return fail(launcher_error_new("TOKEN_INVALID", "Код должен содержать 43 символа из письма."));
  }
  return cleaned;
}

asio::awaitable<Result<Json>> password_reset(const ApiClient& api, std::optional<std::string> email,
                                             std::optional<SecretString> code, std::optional<SecretString> password) {
  WipeOptionalText wipe_email{email};
  // Presence picks the step, not content: an empty but present email enters here and fails as
  // EMAIL_INVALID. Mixed or incomplete sets of fields fall through to AUTH_INPUT_INVALID.
  if (email && !code && !password) {
    const std::string_view trimmed = trim_white_space(*email);
    if (trimmed.size() < 5 || trimmed.size() > 254 || trimmed.find('@') == std::string_view::npos) {
      co_return fail(launcher_error_new("EMAIL_INVALID", "Укажите email аккаунта."));
    }
    Json body = Json::object();
    body["email"] = trimmed;
    co_return co_await post_for_status(api, "/api/v1/auth/password/reset/request", nullptr, &body);
  }
  if (!email && code && password) {
    // The code is checked before the password, so when both are bad the caller sees TOKEN_INVALID.
    auto cleaned = check_email_code(code->view());
    if (!cleaned) co_return fail(std::move(cleaned.error()));
    if (password->size() < 12 || password->size() > 256) {
      co_return fail(launcher_error_new("PASSWORD_INVALID", "Пароль должен содержать от 12 символов."));
    }
    Json body = Json::object();
    body["password"] = password->view();
    body["token"] = cleaned->view();
    co_return co_await post_for_status(api, "/api/v1/auth/password/reset", nullptr, &body);
  }
  co_return fail(launcher_error_new("AUTH_INPUT_INVALID", "Укажите email либо код и новый пароль."));
}

asio::awaitable<Result<Json>> change_password(SessionStore& store, SecretString current, SecretString new_password) {
  // The current password only has to be non-empty and at most 256 bytes; the 12-byte minimum
  // applies to the new one. Checking before the token lookup keeps refused input away from the
  // session.
  if (current.empty() || current.size() > 256 || new_password.size() < 12 || new_password.size() > 256) {
    co_return fail(launcher_error_new("PASSWORD_INVALID", "Новый пароль должен содержать от 12 символов."));
  }
  auto token = co_await require_access_token(store);
  if (!token) co_return fail(std::move(token.error()));
  Json body = Json::object();
  body["current_password"] = current.view();
  body["new_password"] = new_password.view();
  // `token` and `body` are passed by pointer; awaiting here keeps them alive in this frame until
  // the call ends.
  co_return co_await post_for_status(store.api_client(), "/api/v1/me/password", &*token, &body);
}

asio::awaitable<Result<Json>> resend_email_verification(SessionStore& store) {
  auto token = co_await require_access_token(store);
  if (!token) co_return fail(std::move(token.error()));
  co_return co_await post_for_status(store.api_client(), "/api/v1/me/email/verify/resend", &*token, nullptr);
}

asio::awaitable<Result<Json>> verify_account_code(const ApiClient& api, CodePurpose purpose, SecretString code) {
  auto cleaned = check_email_code(code.view());
  if (!cleaned) co_return fail(std::move(cleaned.error()));
  const std::string_view path = purpose == CodePurpose::device ? "/api/v1/auth/device/verify" : "/api/v1/auth/email/verify";
  Json body = Json::object();
  body["token"] = cleaned->view();
  co_return co_await post_for_status(api, path, nullptr, &body);
}

}  // namespace varn
