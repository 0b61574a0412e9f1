/*
 * Fetches the server list, turns its JSON text into typed Server records, and either writes them
 * back as Json or picks one by id. Both public coroutines go through fetch_catalogue, which hands
 * the reply bytes to read_server_items. There nlohmann's parser sends events to CatalogueBuilder,
 * which grows a Json tree, and read_items then fills the records from that tree. The two stages
 * share the schema's key names, so a key added to one has to be added to the other. No list is
 * kept between calls.
 */
#include "api/server_catalogue.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/json_members.hpp"
#include "base/uuid.hpp"

namespace varn {
namespace {

// These names must match the fields in read_server. A field left out here would still be read, but
// a repeat of it would quietly replace the first value instead of stopping the read.
constexpr std::array<std::string_view, 15> kServerKeys = {
    "id",     "slug",        "name",           "description", "host",        "port",       "mode",     "minecraft_version",
    "build_id", "status",    "maintenance",    "players_online", "players_max", "latency_ms", "image_url"};

// Builds the tree like nlohmann's own DOM parser, with one difference the catalogue needs: a key
// of the schema repeated in a Server or in Items stops the read, while a repeated key outside the
// schema is kept once and skipped like any unknown key. The strict parser refuses both.
class CatalogueBuilder {
 public:
  // What a container is in the schema, going inwards: the root is items, its list is list, the
  // objects or arrays in that are server, and anything else is other. Only items and server have
  // keys that may not repeat.
  enum class Role { items, list, server, other };

  Json root;
  bool repeated_schema_key = false;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return place(Json(value)); }
  // The parser hands over its own token buffer as a mutable reference, so the text can be moved
  // out rather than copied.
  bool string(std::string& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The value arrives in a later event, so the name waits in key_ until insert takes it. Unknown
  // names are not put in seen, which therefore holds at most the fifteen server keys and stays
  // cheap to scan.
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    const bool schema_key = (frame.role == Role::items && name == "items") ||
                            (frame.role == Role::server && std::find(kServerKeys.begin(), kServerKeys.end(), name) != kServerKeys.end());
    if (schema_key) {
      if (std::find(frame.seen.begin(), frame.seen.end(), name) != frame.seen.end()) {
        repeated_schema_key = true;
        return false;
      }
      frame.seen.push_back(name);
    }
    key_ = std::move(name);
    return true;
  }

  // Returning false makes sax_parse report failure through its result instead of throwing.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Tested before the new frame is pushed, so 129 nested containers are accepted: the 129th sees
  // 128 open frames and passes, the 130th sees 129 and stops the read.
  static constexpr std::size_t kMaxDepth = 128;
  using Members = Json::object_t::Container;
  using MemberIndex = json_members::PositionIndex<Members>;

  struct Frame {
    // Points into the tree under root. It stays valid while the frame is open because a parent
    // gains no members until its open child has been closed.
    Json* value;
    Role role;
    std::vector<std::string> seen;
    // Empty while the object is small enough for a plain scan; insert fills it once the object
    // grows past that.
    std::optional<MemberIndex> index;
  };

  // Must run before the new value is inserted. For an array root, an empty parent is what marks
  // the first element as the list: in [[a],[b]] the first inner array gets list and the second
  // gets other. For an object root it needs key_, which insert moves away.
  Role child_role() const {
    if (frames_.empty()) return Role::items;
    const Frame& parent = frames_.back();
    switch (parent.role) {
      case Role::items:
        if (parent.value->is_object()) return key_ == "items" ? Role::list : Role::other;
        return parent.value->empty() ? Role::list : Role::other;
      case Role::list: return parent.value->is_array() ? Role::server : Role::other;
      case Role::server:
      case Role::other: return Role::other;
    }
    return Role::other;
  }

  // Stores a value in the innermost open container, or as the root, and returns its final address
  // so that open can go on filling it there.
  Json* insert(Json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& frame = frames_.back();
    Json& parent = *frame.value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key takes the earlier member's place, as the map's own insertion would; that
    // insertion searches the whole object, which made an object of many members quadratic.
    Members& members = parent.get_ref<Json::object_t&>();
    json_members::make_room(members, 1);
    // The member is appended before the search so that the index can refer to it by position like
    // the others. If the key turns out to be a repeat, the new entry is taken off again below.
    members.emplace_back(std::move(key_), nullptr);
    std::optional<std::size_t> earlier;
    if (frame.index) {
      if (auto [at, fresh] = frame.index->insert(members.size() - 1); !fresh) earlier = *at;
    } else {
      // The bound leaves out the member just appended, which would otherwise match itself.
      for (std::size_t i = 0; i + 1 < members.size(); ++i) {
        if (members[i].first == members.back().first) {
          earlier = i;
          break;
        }
      }
      // Built once, when an object first outgrows the scan with a new key. It covers the appended
      // member too, and later members are added through the branch above.
      if (!earlier && members.size() > json_members::kLinearScanMembers) {
        frame.index.emplace(json_members::index_positions(members, members.size() * 2));
      }
    }
    // With {"x":{"a":1},"x":0} the second x is appended at position 1, the first is found at 0,
    // position 1 is dropped and slot 0 is overwritten with 0.
    if (earlier) members.pop_back();
    Json& slot = members[earlier.value_or(members.size() - 1)].second;
    slot = std::move(value);
    return &slot;
  }

  bool place(Json value) {
    insert(std::move(value));
    return true;
  }

  // The role is worked out first, since insert changes both the parent and key_.
  bool open(Json value) {
    if (frames_.size() > kMaxDepth) return false;
    const Role role = child_role();
    Json* slot = insert(std::move(value));
    frames_.push_back(Frame{slot, role, {}, std::nullopt});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The open containers from the root inwards; events apply to the last one. A scalar never gets a
  // frame.
  std::vector<Frame> frames_;
  std::string key_;
};

template <class T>
std::optional<JsonError> store_or(JsonResult<T> read, T& out) {
  if (!read) return std::move(read.error());
  out = std::move(*read);
  return std::nullopt;
}

// The number is read at 64 bits and checked before it is narrowed, because a bare cast would turn
// 70000 into 4464. The lambda keeps a reference, so the record must outlive the field.
FieldSpec port_field(std::uint16_t& out) {
  return FieldSpec{"port", false, [&out](const Json* v) -> std::optional<JsonError> {
                     if (v == nullptr) return JsonError{"missing value"};
                     auto value = read_u64(*v);
                     if (!value) return std::move(value.error());
                     if (*value > std::numeric_limits<std::uint16_t>::max()) return JsonError{"port out of range"};
                     out = static_cast<std::uint16_t>(*value);
                     return std::nullopt;
                   }};
}

// A missing member and a null both end as no value, which keeps an unknown count apart from a real
// 0.
FieldSpec optional_u32_field(std::string_view name, std::optional<std::uint32_t>& out) {
  return FieldSpec{name, true, [&out](const Json* v) -> std::optional<JsonError> {
                     if (v == nullptr || v->is_null()) {
                       out.reset();
                       return std::nullopt;
                     }
                     auto value = read_u32(*v);
                     if (!value) return std::move(value.error());
                     out = *value;
                     return std::nullopt;
                   }};
}

// The order of this list is also the order of values in a record given as an array, so moving a
// field changes how that form is read. An empty result means success.
std::optional<JsonError> read_server(const Json& value, Server& server) {
  const std::array fields = {
      text_field("id", server.id),
      text_field("slug", server.slug),
      text_field("name", server.name),
      text_field("description", server.description),
      text_field("host", server.host),
      port_field(server.port),
      text_field("mode", server.mode),
      text_field("minecraft_version", server.minecraft_version),
      optional_text_field("build_id", server.build_id),
      text_field("status", server.status),
      flag_field("maintenance", server.maintenance),
      optional_u32_field("players_online", server.players_online),
      optional_u32_field("players_max", server.players_max),
      optional_u32_field("latency_ms", server.latency_ms),
      optional_text_field("image_url", server.image_url),
  };
  return read_record(value, "Server", fields, UnknownKeys::skip);
}

std::optional<JsonError> read_items(const Json& value, std::vector<Server>& servers) {
  const std::array fields = {FieldSpec{"items", false, [&servers](const Json* list) -> std::optional<JsonError> {
                                         if (list == nullptr) return JsonError{"items is missing"};
                                         servers.clear();
                                         return read_list(*list, "items", servers, read_server);
                                       }}};
  return read_record(value, "Items", fields, UnknownKeys::skip);
}

// The reply stays in the coroutine's frame while the view over its bytes is read, and the records
// that come out own their strings.
asio::awaitable<Result<std::vector<Server>>> fetch_catalogue(const ApiClient& client) {
  const ApiRequest request{std::string(kServersRoute), HttpMethod::get, nullptr, nullptr, kApiRecordReplyBytes};
  Result<SecretBytes> reply = co_await api_request(client, request);
  if (!reply) co_return fail(std::move(reply.error()));
  // The reply buffer is wiped when it goes, whatever the outcome.
  co_return read_server_items(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

}  // namespace

Result<std::vector<Server>> read_server_items(std::string_view text) {
  // As the strict reader: no byte order mark, and no NUL, which nlohmann's lexer takes for the end.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return fail(invalid_response_error());
  }
  CatalogueBuilder builder;
  bool parsed = false;
  // An exception thrown while the tree is built, such as a failed allocation, ends as the same
  // error as malformed text.
  try {
    // The true makes the parser refuse anything but white space after the first value, and the
    // false makes it refuse comments.
    parsed = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (...) {
    parsed = false;
  }
  if (!parsed || builder.repeated_schema_key) return fail(invalid_response_error());
  std::vector<Server> servers;
  // read_items returns an error or nothing, so a true condition here is the failure. Its detail is
  // dropped and the caller sees the one general error.
  if (read_items(builder.root, servers)) return fail(invalid_response_error());
  return servers;
}

// The assignments set the order of keys in the written text, so they follow the order of the
// struct.
Json write_server_items(const std::vector<Server>& servers) {
  Json items = Json::array();
  for (const auto& server : servers) {
    Json record = Json::object();
    record["id"] = server.id;
    record["slug"] = server.slug;
    record["name"] = server.name;
    record["description"] = server.description;
    record["host"] = server.host;
    record["port"] = server.port;
    record["mode"] = server.mode;
    record["minecraft_version"] = server.minecraft_version;
    record["build_id"] = optional_json(server.build_id);
    record["status"] = server.status;
    record["maintenance"] = server.maintenance;
    record["players_online"] = optional_json(server.players_online);
    record["players_max"] = optional_json(server.players_max);
    record["latency_ms"] = optional_json(server.latency_ms);
    record["image_url"] = optional_json(server.image_url);
    items.push_back(std::move(record));
  }
  Json reply = Json::object();
  reply["items"] = std::move(items);
  return reply;
}

// The reply is rebuilt from the typed records rather than passed on, so members outside the schema
// do not reach the caller.
asio::awaitable<Result<Json>> list_servers(const ApiClient& client) {
  auto servers = co_await fetch_catalogue(client);
  if (!servers) co_return fail(std::move(servers.error()));
  co_return write_server_items(*servers);
}

// server_id is a view used again after the request has been awaited, so the caller must keep its
// text alive until the task ends.
asio::awaitable<Result<Server>> find_available_server(const ApiClient& client, std::string_view server_id) {
  if (!parse_uuid(server_id)) co_return fail(launcher_error_new("SERVER_ID_INVALID", "Некорректный server ID."));
  auto servers = co_await fetch_catalogue(client);
  if (!servers) co_return fail(std::move(servers.error()));
  for (auto& server : *servers) {
    if (server.id != server_id) continue;
    // The first record with the id decides. If it is refused, a later record with the same id is
    // not looked at, even when that one is online.
    if (server.maintenance || server.status != "online") {
      co_return fail(
          launcher_error_new("SERVER_UNAVAILABLE", "Выбранный сервер недоступен или находится на обслуживании."));
    }
    co_return std::move(server);
  }
  co_return fail(launcher_error_new("SERVER_NOT_FOUND", "Выбранный server больше не доступен."));
}

}  // namespace varn
