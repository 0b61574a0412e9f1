/*
 * Turns the backend's reply into a join credential and decides whether it may be used for a given
 * server at a given moment. Reading checks only shape and types; the values are judged afterwards
 * by validation, so a credential that was merely read is not yet fit for use. Validation compares
 * the credential with the server the player chose, checks the form of each text and requires an
 * expiry in the near future. The clock is a parameter of the main validation, and a thin overload
 * supplies the system time.
 */
#include "game/join_credential.hpp"

#include <chrono>
#include <string>

#include "auth/session_store.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace varn {
namespace {

// Fills `out` field by field through references, so after a fault it may be partly written; the
// caller discards the whole credential in that case.
std::optional<JsonError> read_target(const SecretJson& value, JoinTarget& out) {
  const SecretFieldSpec fields[] = {
      text_field<SecretJson>("id", out.id),
      text_field<SecretJson>("host", out.host),
      {"port", false,
       [&out](const SecretJson* v) -> std::optional<JsonError> {
         auto port = read_u64(*v);
         // The bound must come before the cast, which would otherwise wrap: 65536 would turn into
         // 0. Port 0 itself gets through here and is refused by validation.
         if (!port || *port > 65535) return JsonError{"port: expected u16"};
         out.port = static_cast<std::uint16_t>(*port);
         return std::nullopt;
       }},
  };
  return read_record(value, "JoinTarget", fields, UnknownKeys::skip);
}

// Shared by every refusal except the clock's, so the code does not tell which check failed.
LauncherError join_session_invalid() {
  return launcher_error_new("JOIN_SESSION_INVALID",
                            "Backend выдал неверную, истёкшую или не соответствующую серверу launch session.");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `at`; false when they are not all digits.
bool read_number(std::string_view text, std::size_t& at, std::size_t count, int& out) {
  // Exactly `count` characters are required, which keeps the fixed-width date fields fixed. `at`
  // moves only on success, whereas `out` may hold a partial number after a failure.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (!is_digit(c)) return false;
    out = out * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool expect(std::string_view text, std::size_t& at, char wanted) {
  if (at >= text.size() || text[at] != wanted) return false;
  ++at;
  return true;
}

}  // namespace

// The field table keeps references into `credential`, which therefore has to exist before the
// table and outlive the read. Unknown members are skipped, so the backend can add some without
// breaking the launcher. On failure the caller gets only the description text.
std::expected<JoinCredential, std::string> deserialize_join_credential(std::string_view reply) {
  // The wiped tree: neither the reader's own buffers nor the tree leave a copy of the ticket
  // behind. Repeats are kept so that a member the record skips may hold anything; the record
  // readers still refuse a key given twice at a level they read.
  JsonReadOptions options;
  options.duplicates = DuplicateKeys::keep;
  auto parsed = parse_secret_json(reply, options);
  if (!parsed) return std::unexpected(std::move(parsed.error().description));
  JoinCredential credential;
  const SecretFieldSpec fields[] = {
      secret_text_field("ticket", credential.ticket),
      text_field<SecretJson>("launch_session_id", credential.launch_session_id),
      text_field<SecretJson>("expires_at", credential.expires_at),
      {"server", false, [&credential](const SecretJson* v) { return read_target(*v, credential.server); }},
      text_field<SecretJson>("minecraft_uuid", credential.minecraft_uuid),
      text_field<SecretJson>("username", credential.username),
  };
  if (auto fault = read_record(*parsed, "JoinCredential", fields, UnknownKeys::skip)) {
    return std::unexpected(std::move(fault->description));
  }
  return credential;
}

// Parsing alone would also admit other spellings of the same id; writing the result back and
// comparing accepts only the one form to_string produces. That matters because ids are later
// compared as plain text.
bool is_canonical_uuid(std::string_view text) {
  auto parsed = parse_uuid(text);
  return parsed && parsed->to_string() == text;
}

// Colons are allowed for IPv6 addresses. Empty text passes, so the caller checks the length
// separately.
bool has_only_host_chars(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty text passes here too; the minimum length is the caller's to enforce.
bool has_only_ticket_chars(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads from left to right with one cursor, each step needing the previous one to have succeeded.
// For example, "1970-01-02T00:00:00+01:00" is day 1, or 86400 seconds, less an offset of 3600,
// giving 82800.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_number(text, at, 4, year) || !expect(text, at, '-') || !read_number(text, at, 2, month) ||
      !expect(text, at, '-') || !read_number(text, at, 2, day)) {
    return std::nullopt;
  }
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  if (!read_number(text, at, 2, hour) || !expect(text, at, ':') || !read_number(text, at, 2, minute) ||
      !expect(text, at, ':') || !read_number(text, at, 2, second)) {
    return std::nullopt;
  }
  // The fraction is checked for at least one digit and then dropped, so a time is rounded down to
  // its whole second.
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == start) return std::nullopt;
  }
  int offset_seconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int offset_hours = 0, offset_minutes = 0;
    if (!read_number(text, at, 2, offset_hours) || !expect(text, at, ':') || !read_number(text, at, 2, offset_minutes)) {
      return std::nullopt;
    }
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-03:30" is -12600. It is subtracted at the end
    // because local time is ahead of UTC when the offset is positive.
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
  } else {
    // A time without a zone is refused, since it would not name a single instant.
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  // Leap second 60 is allowed by the format and counted into the next minute.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 30 February or 29 February outside a leap year,
  // and day 0.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

Status validate_join_credential(const JoinCredential& credential, const Server& server,
                                std::optional<std::int64_t> now_unix_seconds) {
  const auto expires = parse_rfc3339_seconds(credential.expires_at);
  // Tested before the credential's fields, so an unreadable clock is reported as such even when
  // the credential is also bad.
  if (!now_unix_seconds) return fail(launcher_error_new("SYSTEM_TIME_INVALID", "Системное время некорректно."));
  const std::int64_t now = *now_unix_seconds;
  const JoinTarget& target = credential.server;
  const auto byte_set_ok = [](std::string_view text, std::size_t low, std::size_t high, auto allowed) {
    if (text.size() < low || text.size() > high) return false;
    for (char c : text) {
      if (!allowed(c)) return false;
    }
    return true;
  };
  // The target must equal the chosen server in id, host and port, so a credential issued for one
  // server cannot start a join to another. Host and ticket lengths are checked next to their
  // character tests because those accept empty text.
  const bool fields_ok =
      is_canonical_uuid(credential.launch_session_id) && is_canonical_uuid(credential.minecraft_uuid) &&
      is_canonical_uuid(target.id) && target.id == server.id && target.host == server.host && target.port != 0 &&
      target.port == server.port && target.host.size() >= 1 && target.host.size() <= 253 &&
      has_only_host_chars(target.host) &&
      byte_set_ok(credential.username, 3, 16,
                  [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; }) &&
      credential.ticket.size() >= 32 && credential.ticket.size() <= 128 && has_only_ticket_chars(credential.ticket.view());
  // The expiry was parsed at the top but is judged only here, so a malformed date gets the same
  // error as a bad field.
  if (!fields_ok || !expires) return fail(join_session_invalid());
  // Also what a wrong local clock gives (docs/troubleshooting.md).
  if (!(now < *expires && *expires <= now + static_cast<std::int64_t>(kJoinCredentialMaxAheadSeconds))) {
    return fail(join_session_invalid());
  }
  return {};
}

// A failed clock reading is passed on as an empty value, which the other overload turns into
// SYSTEM_TIME_INVALID.
Status validate_join_credential(const JoinCredential& credential, const Server& server) {
  auto now = unix_time_now();
  std::optional<std::int64_t> seconds;
  if (now) seconds = static_cast<std::int64_t>(*now);
  return validate_join_credential(credential, server, seconds);
}

}  // namespace varn
