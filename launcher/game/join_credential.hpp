#pragma once
// The one-time join credential the project API issues for a chosen server and build: read from
// the reply bytes, bound to the chosen server and to the clock. Its ticket lives in wiped
// storage and travels on only inside the join frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/server_catalogue.hpp"
#include "base/secret.hpp"
#include "core/error.hpp"

namespace varn {

inline constexpr std::uint64_t kJoinCredentialMaxAheadSeconds = 90;

struct JoinTarget {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
};

struct JoinCredential {
  SecretString ticket;
  std::string launch_session_id;
  std::string expires_at;
  JoinTarget server;
  std::string minecraft_uuid;
  std::string username;
};

// Lenient about unknown keys (skipped), strict about everything else: each field exactly once,
// the right kind, no null; object or positional array (six values, `server` three). The fault
// text is for tests only.
std::expected<JoinCredential, std::string> deserialize_join_credential(std::string_view reply);

bool is_canonical_uuid(std::string_view text);
bool has_only_host_chars(std::string_view text);
bool has_only_ticket_chars(std::string_view text);

// RFC 3339 date-time to whole Unix seconds (offset applied, fraction dropped).
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// SYSTEM_TIME_INVALID when `now` is none (the clock is before 1970); otherwise every field check
// in order, any failure JOIN_SESSION_INVALID. A credential outside its expiry window is logged
// with the local clock and the credential's time, so a skewed clock does not read as a backend
// fault.
Status validate_join_credential(const JoinCredential& credential, const Server& server,
                                std::optional<std::int64_t> now_unix_seconds);
// The same against the system clock.
Status validate_join_credential(const JoinCredential& credential, const Server& server);

}  // namespace varn
