#pragma once
// The rest of the Microsoft sign-in: poll the token endpoint until the player approves the
// device code, then trade the Microsoft token for an Xbox Live user token, that for an XSTS
// token for game services, and those for the game-services access token. Nothing of the chain
// is kept beyond the run except that last token.

#include "auth/microsoft_flow.hpp"
#include "base/secret.hpp"
#include "core/error.hpp"

namespace varn {

inline constexpr std::size_t kMinecraftTokenMinBytes = 32;
inline constexpr std::size_t kMinecraftTokenMaxBytes = 8192;

// Consumes the pending flow (MICROSOFT_FLOW_NOT_STARTED when there is none); honours the cancel
// flag at the head of every poll pass. The caller owns (and wipes) the returned token.
asio::awaitable<Result<SecretString>> complete_microsoft_sign_in(const MicrosoftClient& client, MicrosoftFlow& flow);

// The request bodies of the three trades, compact, members in ascending key order, written
// straight into wiped buffers.
SecretString xbox_user_body(std::string_view microsoft_token);
SecretString xsts_body(std::string_view user_token);
SecretString minecraft_login_body(std::string_view user_hash, std::string_view xsts_token);

// The result of an XSTS refusal's XErr value.
LauncherError xsts_error(std::uint64_t xerr);

}  // namespace varn
