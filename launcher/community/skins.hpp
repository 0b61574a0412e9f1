#pragma once
// The player's skin under one API endpoint: read, replace, remove. An upload is checked here
// first, cheaply and without an image decoder: model name, text length, strict base64, decoded
// size and the PNG signature. Nothing is kept on the computer.

#include <cstddef>
#include <string_view>

#include "api/api_client.hpp"
#include "auth/session_store.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "core/error.hpp"

namespace varn {

inline constexpr std::size_t kSkinTextMaxBytes = 45000;
inline constexpr std::size_t kSkinFileMinBytes = 8;
inline constexpr std::size_t kSkinFileMaxBytes = 32768;

// The local checks of an upload, in their order: model and length, base64, size and signature.
Status check_skin_upload(std::string_view model, std::string_view png_base64);

asio::awaitable<Result<Json>> get_skin(const ApiClient& api, SessionStore& sessions);
// Checks first, so a signed-out player with a bad file hears about the file.
asio::awaitable<Status> upload_skin(const ApiClient& api, SessionStore& sessions, std::string_view model,
                                    std::string_view png_base64);
asio::awaitable<Status> delete_skin(const ApiClient& api, SessionStore& sessions);

}  // namespace varn
