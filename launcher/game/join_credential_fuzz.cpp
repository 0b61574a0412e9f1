// Fuzzes the join-session reply reader. Whatever the bytes, the wiped reader must agree with the
// same record rules read over the plain tree (verdict and every field); an accepted credential
// written back as an object and as a positional array must read to itself; and the check against
// the credential's own server must hold every rule it lets through.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "game/join_credential.hpp"

namespace {

// The clock is fixed so that a given input gets the same verdict on each run.
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

// Aborting makes the fuzzer stop and keep the input that broke the rule.
[[noreturn]] void fuzz_failure(const char* what) {
  std::fprintf(stderr, "join_credential_fuzz: %s\n", what);
  std::abort();
}

// Unlike assert, this still checks when NDEBUG is defined.
void require(bool condition, const char* what) {
  if (!condition) fuzz_failure(what);
}

// Mirrors JoinCredential with the ticket in a plain string, so text_field can fill it like the
// other fields.
struct PlainCredential {
  std::string ticket;
  std::string launch_session_id;
  std::string expires_at;
  varn::JoinTarget server;
  std::string minecraft_uuid;
  std::string username;
};

// Follows the field-reader convention: nullopt means the record was read into `out`, a value is
// the fault.
std::optional<varn::JsonError> plain_target(const varn::Json& value, varn::JoinTarget& out) {
  const varn::FieldSpec fields[] = {
      varn::text_field("id", out.id),
      varn::text_field("host", out.host),
      {"port", false,
       [&out](const varn::Json* v) -> std::optional<varn::JsonError> {
         auto port = varn::read_u64(*v);
         // The bound comes before the narrowing below: 65536 cast to 16 bits would turn into 0 and
         // look like a port that was read.
         if (!port || *port > 65535) return varn::JsonError{"port"};
         out.port = static_cast<std::uint16_t>(*port);
         return std::nullopt;
       }},
  };
  return varn::read_record(value, "JoinTarget", fields, varn::UnknownKeys::skip);
}

// The record's rules over the plain tree, which keeps repeated keys for the record readers to judge.
std::optional<PlainCredential> plain_read(std::string_view text) {
  varn::JsonReadOptions options;
  // With repeated keys kept, a second "ticket" reaches read_record and is judged there, as the
  // reader under test has to judge it.
  options.duplicates = varn::DuplicateKeys::keep;
  auto parsed = varn::parse_json_strict(text, options);
  if (!parsed) return std::nullopt;
  PlainCredential out;
  const varn::FieldSpec fields[] = {
      varn::text_field("ticket", out.ticket),
      varn::text_field("launch_session_id", out.launch_session_id),
      varn::text_field("expires_at", out.expires_at),
      {"server", false, [&out](const varn::Json* v) { return plain_target(*v, out.server); }},
      varn::text_field("minecraft_uuid", out.minecraft_uuid),
      varn::text_field("username", out.username),
  };
  // read_record returns an error or nothing, so a value here means refusal and `out` may be only
  // partly filled.
  if (varn::read_record(*parsed, "JoinCredential", fields, varn::UnknownKeys::skip)) return std::nullopt;
  return out;
}

bool same(const varn::JoinCredential& a, const varn::JoinCredential& b) {
  return a.ticket.view() == b.ticket.view() && a.launch_session_id == b.launch_session_id &&
         a.expires_at == b.expires_at && a.server.id == b.server.id && a.server.host == b.server.host &&
         a.server.port == b.server.port && a.minecraft_uuid == b.minecraft_uuid && a.username == b.username;
}

// Writes the credential in both accepted shapes and reads each again, so a value that changes on
// the way through writing and reading is caught.
void check_reads_back(const varn::JoinCredential& credential) {
  const varn::Json object = {{"ticket", std::string(credential.ticket.view())},
                             {"launch_session_id", credential.launch_session_id},
                             {"expires_at", credential.expires_at},
                             {"server",
                              {{"id", credential.server.id},
                               {"host", credential.server.host},
                               {"port", credential.server.port}}},
                             {"minecraft_uuid", credential.minecraft_uuid},
                             {"username", credential.username}};
  // Array values have no names, so the order in which items() yields the members must be the order
  // in which the record lists its fields.
  varn::Json positional = varn::Json::array();
  for (const auto& member : object.items()) {
    // The server turns into a nested array of three; its values are picked by name, so their order
    // does not hang on how the object stores them.
    positional.push_back(member.key() == "server"
                             ? varn::Json::array({member.value()["id"], member.value()["host"], member.value()["port"]})
                             : member.value());
  }
  // The cast gives both pointers one type, which the braced list needs to be deduced.
  for (const varn::Json* form : {&object, static_cast<const varn::Json*>(&positional)}) {
    // Invalid UTF-8 cannot have been read, so the written text carries every byte as it was.
    auto again = varn::deserialize_join_credential(varn::write_json(*form));
    require(again && same(*again, credential), "an accepted credential does not read back to itself");
  }
}

// Written out here rather than calling is_canonical_uuid, so the validator is not checked against
// itself. Upper-case hex is refused.
bool is_uuid_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// What a credential that passed the check must be; the server is its own, so only the field rules
// and the clock decide.
void check_validated(const varn::JoinCredential& credential) {
  const std::string_view ticket = credential.ticket.view();
  // The limits are spelled out again from the rules, both ends included: 32 and 128 characters
  // pass, 31 and 129 do not.
  require(ticket.size() >= 32 && ticket.size() <= 128 && varn::has_only_ticket_chars(ticket), "ticket");
  require(credential.username.size() >= 3 && credential.username.size() <= 16, "username");
  require(credential.server.port != 0, "port");
  require(!credential.server.host.empty() && credential.server.host.size() <= 253 &&
              varn::has_only_host_chars(credential.server.host),
          "host");
  for (const std::string* id : {&credential.launch_session_id, &credential.minecraft_uuid, &credential.server.id}) {
    require(id->size() == 36, "uuid length");
    for (std::size_t i = 0; i < id->size(); ++i) {
      // The groups are 8-4-4-4-12 characters long, which puts the hyphens at 8, 13, 18 and 23.
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      require(hyphen ? (*id)[i] == '-' : is_uuid_char((*id)[i]), "uuid form");
    }
  }
  const auto expires = varn::parse_rfc3339_seconds(credential.expires_at);
  // The window is open at the near end and closed at the far one: 1700000000 is already expired,
  // while 1700000001 to 1700000090 pass.
  require(expires && kNow < *expires && *expires <= kNow + 90, "expiry window");
}

}  // namespace

// libFuzzer calls this once per input. Both readings come first, then their comparison, the round
// trip and the validation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto credential = varn::deserialize_join_credential(text);
  auto plain = plain_read(text);
  // This has to come before `plain` is dereferenced: once the verdicts agree, a credential that
  // was read means a plain one exists too.
  require(credential.has_value() == plain.has_value(), "the wiped and plain readings disagree");
  if (!credential) {
    require(!credential.error().empty(), "a refusal without a fault text");
    return 0;
  }
  require(credential->ticket.view() == plain->ticket && credential->launch_session_id == plain->launch_session_id &&
              credential->expires_at == plain->expires_at && credential->server.id == plain->server.id &&
              credential->server.host == plain->server.host && credential->server.port == plain->server.port &&
              credential->minecraft_uuid == plain->minecraft_uuid && credential->username == plain->username,
          "the wiped and plain readings hold different fields");
  check_reads_back(*credential);

  // Copying the credential's own target makes the id, host and port match by construction, so a
  // refusal can only come from the field rules or the clock.
  varn::Server own;
  own.id = credential->server.id;
  own.host = credential->server.host;
  own.port = credential->server.port;
  // Only acceptance is examined; a refusal is a normal outcome for a credential that merely had
  // the right shape.
  if (varn::validate_join_credential(*credential, own, kNow)) check_validated(*credential);
  // Without a clock there must be no acceptance, however good the fields are.
  require(!varn::validate_join_credential(*credential, own, std::nullopt), "a clock before 1970 passes");
  return 0;
}
