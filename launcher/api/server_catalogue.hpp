#pragma once
// The project's game servers, fetched anew on every call (no token, so the list is there before
// sign-in), read strictly into typed records, and the choice of the one server that may be
// installed or joined now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "core/error.hpp"

namespace varn {

inline constexpr std::string_view kServersRoute = "/api/v1/servers";

struct Server {
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::string host;
  std::uint16_t port = 0;
  std::string mode;
  std::string minecraft_version;
  std::optional<std::string> build_id;
  std::string status;
  bool maintenance = false;
  std::optional<std::uint32_t> players_online;
  std::optional<std::uint32_t> players_max;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::string> image_url;

  bool operator==(const Server&) const = default;
};

// {"items": [...]} (or [[...]]), each Server an object or the array of its fifteen values. Keys
// outside the schema are skipped, even when repeated; a known key twice, a missing required key
// or a mistyped value fails the whole list. INVALID_RESPONSE on any fault.
Result<std::vector<Server>> read_server_items(std::string_view text);

// {"items":[...]} with all fifteen keys of every server in declaration order, none as null.
Json write_server_items(const std::vector<Server>& servers);

// The body of the `list_servers` command (after the caller's origin check): the catalogue as
// write_server_items gives it.
asio::awaitable<Result<Json>> list_servers(const ApiClient& client);

// The server the player chose, when its id is a UUID text, the catalogue lists it (byte-exact
// id, first match) and it is "online" and not in maintenance. SERVER_ID_INVALID (no request
// made), SERVER_NOT_FOUND, SERVER_UNAVAILABLE, or the call's own errors.
asio::awaitable<Result<Server>> find_available_server(const ApiClient& client, std::string_view server_id);

}  // namespace varn
