/*
 * Asks the release endpoint for a channel's record and turns the verified reply into the few
 * fields the page gets. A check passes the channel name, the request, the verification against the
 * policy and the channel's floor, and last the comparison of the record's channel with the one
 * asked for. The installation shares these helpers but fetches and verifies a reply of its own.
 * Nothing is remembered between calls.
 */
#include "updater/update_check.hpp"

#include "base/url.hpp"

namespace varn {

Json update_info_json(const UpdateInfo& info) {
  Json out = Json::object();
  out["version"] = info.version;
  out["channel"] = info.channel;
  out["size"] = info.size;
  return out;
}

Status check_update_channel(std::string_view channel) {
  if (channel != "stable" && channel != "beta") {
    return fail(launcher_error_new("CHANNEL_INVALID", "Неизвестный канал обновлений."));
  }
  return {};
}

std::uint64_t channel_sequence_floor(const Policy& policy, std::string_view channel) {
  const auto entry = policy.minimum_sequence.find(std::string(channel));
  return entry == policy.minimum_sequence.end() ? 0 : entry->second;
}

LauncherError other_channel_error() {
  return launcher_error_new("UPDATE_POLICY_REJECTED", "Обновление выпущено для другого канала.");
}

asio::awaitable<Result<SecretBytes>> fetch_release_record(const ApiClient& api, std::string_view channel) {
  // The route is checked before the query is added, so the channel can never reshape the path.
  auto url = api_url(*api.policy, "/api/v1/launcher/release");
  if (!url) co_return fail(std::move(url.error()));
  append_form_pairs(*url, FormPairs{{"channel", std::string(channel)}});
  // The page checks on its own at start: a background read.
  co_return co_await api_send(api, *url, HttpMethod::get, nullptr, nullptr, api.policy->max_manifest_bytes,
                              HttpLane::background);
}

asio::awaitable<Result<std::optional<UpdateInfo>>> check_update(const ApiClient& api, std::string channel,
                                                                 std::string current_version) {
  using Answer = Result<std::optional<UpdateInfo>>;
  if (auto valid = check_update_channel(channel); !valid) co_return fail(std::move(valid.error()));
  Result<SecretBytes> reply = co_await fetch_release_record(api, channel);
  if (!reply) {
    // A missing release is an ordinary answer: success holding no value, so the page can tell it
    // from a failed request.
    if (reply.error().code == "RESOURCE_NOT_FOUND") co_return Answer(std::nullopt);
    co_return fail(std::move(reply.error()));
  }
  // Only a view of the reply's bytes, so reply must stay alive until the verification is done.
  const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto record = verify_update_metadata(text, *api.policy, current_version,
                                       channel_sequence_floor(*api.policy, channel));
  if (!record) {
    // Not newer or below the floor also reads as no update, while another code, such as
    // UPDATE_KEY_UNKNOWN, is passed on.
    if (record.error().code == "UPDATE_POLICY_REJECTED") co_return Answer(std::nullopt);
    co_return fail(std::move(record.error()));
  }
  if (record->channel != channel) co_return fail(other_channel_error());
  co_return Answer(UpdateInfo{std::move(record->version), std::move(record->channel), record->size});
}

}  // namespace varn
