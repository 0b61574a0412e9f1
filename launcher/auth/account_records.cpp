/*
 * Converts account records between JSON and typed structs. Each reader lists its fields as names
 * bound to members of a local struct, lets read_record fill it, and returns the struct only if no
 * error came back. Whole texts go through read_whole_text, which parses them into SecretJson,
 * while a user can also be read from a plain Json value. The serializers append text straight to
 * the caller's buffer, so writing credentials does not build a Json tree that would hold the
 * tokens.
 */
#include "auth/account_records.hpp"

#include <array>
#include <cstdio>
#include <utility>


namespace varn {
namespace {

// One template serves both Json and SecretJson, so the two forms of a user cannot drift apart. The
// fields hold references into the local user, and a failed read discards whatever was already
// filled in.
template <class J>
JsonResult<User> read_user(const J& value) {
  User user;
  const std::array fields{
      text_field<J>("id", user.id),
      text_field<J>("username", user.username),
      text_field<J>("minecraft_uuid", user.minecraft_uuid),
      text_field<J>("rank", user.rank),
      i64_field<J>("balance", user.balance),
      flag_field<J>("email_verified", user.email_verified),
      text_field<J>("account_type", user.account_type),
  };
  if (auto error = read_record(value, "User", fields, UnknownKeys::skip)) return std::unexpected(std::move(*error));
  return user;
}

// Lets a whole user stand as one field of a larger record. The target is assigned only after the
// user has been read in full, and the lambda's reference means it must outlive the field.
SecretFieldSpec user_field(std::string_view name, User& out) {
  return SecretFieldSpec{name, false, [&out](const SecretJson* v) -> std::optional<JsonError> {
                           if (v == nullptr) return JsonError{"missing value"};
                           auto user = read_user(*v);
                           if (!user) return std::move(user.error());
                           out = std::move(*user);
                           return std::nullopt;
                         }};
}

// Parses a whole text into wiped storage: its strings hold tokens. A member outside the schema
// is skipped whatever it holds; a key repeated at a level that is read is refused.
template <class Read>
auto read_whole_text(std::string_view text, Read read) -> decltype(read(std::declval<const SecretJson&>())) {
  JsonReadOptions options;
  // Repeated keys stay in the tree at this stage, because the parser cannot tell a level that will
  // be read from one that will be skipped.
  options.duplicates = DuplicateKeys::keep;
  auto parsed = parse_secret_json(text, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read(*parsed);
}

}  // namespace

JsonResult<User> deserialize_user_value(const Json& value) { return read_user(value); }
JsonResult<User> deserialize_user_value(const SecretJson& value) { return read_user(value); }

JsonResult<AuthResponse> deserialize_auth_response(std::string_view text) {
  return read_whole_text(text, [](const SecretJson& value) -> JsonResult<AuthResponse> {
    AuthResponse response;
    const std::array fields{
        user_field("user", response.user),
        secret_text_field("access_token", response.access_token),
        secret_text_field("refresh_token", response.refresh_token),
        u64_field<SecretJson>("expires_in", response.expires_in),
        text_field<SecretJson>("session_id", response.session_id),
        text_field<SecretJson>("device_id", response.device_id),
    };
    if (auto error = read_record(value, "AuthResponse", fields, UnknownKeys::skip)) {
      return std::unexpected(std::move(*error));
    }
    return response;
  });
}

// Unlike in AuthResponse, session_id and device_id are secret fields here, and the number is read
// from expires_at instead of expires_in.
JsonResult<Credentials> deserialize_credentials(std::string_view text) {
  return read_whole_text(text, [](const SecretJson& value) -> JsonResult<Credentials> {
    Credentials credentials;
    const std::array fields{
        secret_text_field("access_token", credentials.access_token),
        secret_text_field("refresh_token", credentials.refresh_token),
        u64_field<SecretJson>("expires_at", credentials.expires_at),
        secret_text_field("session_id", credentials.session_id),
        secret_text_field("device_id", credentials.device_id),
    };
    if (auto error = read_record(value, "Credentials", fields, UnknownKeys::skip)) {
      return std::unexpected(std::move(*error));
    }
    return credentials;
  });
}

// Appends without clearing out, so a user can be written inside a larger text. The fixed pieces
// hold no quotes for the string values because append_json_string writes them. The keys must stay
// the same as in read_user and user_json.
void serialize_user(const User& user, std::string& out) {
  out.append("{\"id\":");
  append_json_string(out, user.id);
  out.append(",\"username\":");
  append_json_string(out, user.username);
  out.append(",\"minecraft_uuid\":");
  append_json_string(out, user.minecraft_uuid);
  out.append(",\"rank\":");
  append_json_string(out, user.rank);
  out.append(",\"balance\":");
  // The balance is signed and written as a bare number, so -5 comes out as -5 without quotes.
  out.append(std::to_string(user.balance));
  out.append(",\"email_verified\":");
  out.append(user.email_verified ? "true" : "false");
  out.append(",\"account_type\":");
  append_json_string(out, user.account_type);
  out.push_back('}');
}

Json user_json(const User& user) {
  Json value = Json::object();
  value["id"] = user.id;
  value["username"] = user.username;
  value["minecraft_uuid"] = user.minecraft_uuid;
  value["rank"] = user.rank;
  value["balance"] = user.balance;
  value["email_verified"] = user.email_verified;
  value["account_type"] = user.account_type;
  return value;
}

// No user becomes a JSON null rather than an empty object.
Json optional_user_json(std::optional<User> user) {
  if (!user) return Json(nullptr);
  return user_json(*user);
}

void serialize_credentials(const Credentials& credentials, WipedString& out) {
  // The fixed text takes 75 bytes and expires_at up to 20 digits, so the 128 leaves little for the
  // values. Long tokens still make the buffer grow, and the reserve is a head start, not a limit.
  out.reserve(out.size() + 128);
  out.append("{\"access_token\":");
  append_json_string(out, credentials.access_token.view());
  out.append(",\"refresh_token\":");
  append_json_string(out, credentials.refresh_token.view());
  out.append(",\"expires_at\":");
  out.append(std::to_string(credentials.expires_at));
  out.append(",\"session_id\":");
  append_json_string(out, credentials.session_id.view());
  out.append(",\"device_id\":");
  append_json_string(out, credentials.device_id.view());
  out.push_back('}');
}

User clone_user(const User& user) { return user; }

}  // namespace varn
