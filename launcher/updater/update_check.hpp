#pragma once
// The release request of a channel and the answer the page gets when it asks for a newer
// launcher. The installation sends the same request and runs the same verification itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "core/error.hpp"
#include "updater/update_metadata.hpp"

namespace varn {

struct UpdateInfo {
  std::string version;
  std::string channel;
  std::uint64_t size = 0;
};

// {"version", "channel", "size"} in that order; nothing else of the record reaches the page.
Json update_info_json(const UpdateInfo& info);

// Exactly "stable" or "beta": CHANNEL_INVALID otherwise (no trimming, no case folding).
Status check_update_channel(std::string_view channel);

// The policy's floor for the channel, 0 when it names none.
std::uint64_t channel_sequence_floor(const Policy& policy, std::string_view channel);

// GET /api/v1/launcher/release?channel=<channel> through the shared API client, without a
// token, the reply capped at the policy's metadata limit.
asio::awaitable<Result<SecretBytes>> fetch_release_record(const ApiClient& api, std::string_view channel);

// The update check after the caller check: none when the API has no release for the channel
// (404) or the record is not for us (not newer, below the floor, ...); the record's own
// errors otherwise; UPDATE_POLICY_REJECTED when a valid record names another channel.
asio::awaitable<Result<std::optional<UpdateInfo>>> check_update(const ApiClient& api, std::string channel,
                                                                 std::string current_version);

// UPDATE_POLICY_REJECTED for a valid record of another channel than the one asked for; the
// check and the installation refuse it with the same text.
LauncherError other_channel_error();

}  // namespace varn
