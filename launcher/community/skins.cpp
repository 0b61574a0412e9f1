/*
 * Reads, replaces and removes the player's skin through one API path, told apart by the HTTP
 * method. Each call first obtains an access token from the session store and passes on any error
 * unchanged; an upload must pass the local check before that. Reading yields the skin as JSON, or
 * null when there is none.
 */
#include "community/skins.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/crypto.hpp"

namespace varn {
namespace {

constexpr std::string_view kSkinPath = "/api/v1/me/skin";
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Shared by a wrong model, size or signature; only text that does not decode gets another message.
LauncherError skin_shape_invalid() {
  return launcher_error_new("SKIN_INVALID", "Скин должен быть PNG 64×64 или 64×32 до 32 КБ.");
}

}  // namespace

Status check_skin_upload(std::string_view model, std::string_view png_base64) {
  // The length is tested before decoding, so an oversized text is never decoded.
  if ((model != "slim" && model != "classic") || png_base64.size() > kSkinTextMaxBytes) return fail(skin_shape_invalid());
  const auto decoded = base64_decode_strict(png_base64);
  if (!decoded) return fail(launcher_error_new("SKIN_INVALID", "Файл скина повреждён."));
  // The minimum equals the signature's length and is tested first, so `std::equal` never reads
  // past the end of a short file.
  if (decoded->size() < kSkinFileMinBytes || decoded->size() > kSkinFileMaxBytes ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), decoded->begin())) {
    return fail(skin_shape_invalid());
  }
  return {};
}

asio::awaitable<Result<Json>> get_skin(const ApiClient& api, SessionStore& sessions) {
  auto token = co_await require_access_token(sessions);
  if (!token) co_return fail(std::move(token.error()));
  auto reply = co_await api_request_json(api, kSkinPath, HttpMethod::get, &*token, nullptr);
  if (!reply) co_return fail(std::move(reply.error()));
  // Only an object can carry the member; any other shape (null, a list, a text) reads as no skin.
  if (!reply->is_object()) co_return Json(nullptr);
  const auto skin = reply->find("skin");
  if (skin == reply->end()) co_return Json(nullptr);
  // Handed on as received, whatever its JSON type.
  co_return std::move(*skin);
}

asio::awaitable<Status> upload_skin(const ApiClient& api, SessionStore& sessions, std::string_view model,
                                    std::string_view png_base64) {
  // Both views are read again after the token is awaited, so the caller must keep their text alive
  // until the upload completes.
  if (auto checked = check_skin_upload(model, png_base64); !checked) co_return checked;
  auto token = co_await require_access_token(sessions);
  if (!token) co_return fail(std::move(token.error()));
  // A generic body map: its keys go out in ascending order, which is also model, png_base64.
  Json body = Json::object();
  body["model"] = std::string(model);
  body["png_base64"] = std::string(png_base64);
  // The request points at `token` and `body`, which must outlive the await below; as locals of the
  // coroutine they do.
  ApiRequest request{std::string(kSkinPath), HttpMethod::put, &*token, &body, kApiStatusReplyBytes};
  auto reply = co_await api_request(api, request);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Status{};
}

asio::awaitable<Status> delete_skin(const ApiClient& api, SessionStore& sessions) {
  auto token = co_await require_access_token(sessions);
  if (!token) co_return fail(std::move(token.error()));
  ApiRequest request{std::string(kSkinPath), HttpMethod::delete_, &*token, nullptr, kApiStatusReplyBytes};
  // Only success or failure matters here; the content of the reply is dropped.
  auto reply = co_await api_request(api, request);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Status{};
}

}  // namespace varn
