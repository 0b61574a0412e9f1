#include "auth/account_records.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "auth/secret_json.hpp"

namespace varn {
namespace {

FieldSpec secret_field(std::string_view name, SecretString& out) {
  return FieldSpec{name, false, [&out](const Json* v) -> std::optional<JsonError> {
                     if (v == nullptr) return JsonError{"missing value"};
                     auto text = read_text_view(*v);
                     if (!text) return std::move(text.error());
                     out = SecretString(*text);
                     return std::nullopt;
                   }};
}

FieldSpec user_field(std::string_view name, User& out) {
  return FieldSpec{name, false, [&out](const Json* v) -> std::optional<JsonError> {
                     if (v == nullptr) return JsonError{"missing value"};
                     auto user = deserialize_user_value(*v);
                     if (!user) return std::move(user.error());
                     out = std::move(*user);
                     return std::nullopt;
                   }};
}

// Parses a whole text and wipes the parsed value afterwards: its strings hold tokens.
template <class Read>
auto read_whole_text(std::string_view text, Read read) -> decltype(read(std::declval<const Json&>())) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  JsonWipeGuard wipe(*parsed);
  return read(*parsed);
}


}  // namespace

JsonResult<User> deserialize_user_value(const Json& value) {
  User user;
  const std::array fields{
      text_field("id", user.id),
      text_field("username", user.username),
      text_field("minecraft_uuid", user.minecraft_uuid),
      text_field("rank", user.rank),
      i64_field("balance", user.balance),
      flag_field("email_verified", user.email_verified),
      text_field("account_type", user.account_type),
  };
  if (auto error = read_record(value, "User", fields, UnknownKeys::skip)) return std::unexpected(std::move(*error));
  return user;
}

JsonResult<AuthResponse> deserialize_auth_response(std::string_view text) {
  return read_whole_text(text, [](const Json& value) -> JsonResult<AuthResponse> {
    AuthResponse response;
    const std::array fields{
        user_field("user", response.user),
        secret_field("access_token", response.access_token),
        secret_field("refresh_token", response.refresh_token),
        u64_field("expires_in", response.expires_in),
        text_field("session_id", response.session_id),
        text_field("device_id", response.device_id),
    };
    if (auto error = read_record(value, "AuthResponse", fields, UnknownKeys::skip)) {
      return std::unexpected(std::move(*error));
    }
    return response;
  });
}

JsonResult<Credentials> deserialize_credentials(std::string_view text) {
  return read_whole_text(text, [](const Json& value) -> JsonResult<Credentials> {
    Credentials credentials;
    const std::array fields{
        secret_field("access_token", credentials.access_token),
        secret_field("refresh_token", credentials.refresh_token),
        u64_field("expires_at", credentials.expires_at),
        secret_field("session_id", credentials.session_id),
        secret_field("device_id", credentials.device_id),
    };
    if (auto error = read_record(value, "Credentials", fields, UnknownKeys::skip)) {
      return std::unexpected(std::move(*error));
    }
    return credentials;
  });
}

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

Json optional_user_json(std::optional<User> user) {
  if (!user) return Json(nullptr);
  return user_json(*user);
}

void serialize_credentials(const Credentials& credentials, WipedString& out) {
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
