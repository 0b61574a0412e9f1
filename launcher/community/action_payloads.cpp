/*
 * Turns the page's JSON payload into one typed input record, or into nothing. Each specialization
 * makes an empty record, lists field specs that write into its members, and passes both to
 * read_with, which lets read_record fill the record and then moves it out. The specs stand in the
 * order of the array form, so reordering them changes which element lands in which member. Only
 * shape and type are settled here; ranges, lengths and ids are checked by the actions afterwards.
 */
#include "community/action_payloads.hpp"

#include <array>
#include <vector>

namespace varn {
namespace {

// The lambda keeps a reference to `out`, so the record must outlive the spec. An absent value and
// a JSON null both clear `out`; anything else has to pass read_i64, so 42 is stored while "5" and
// 5.0 refuse the whole payload.
FieldSpec optional_i64_field(std::string_view name, std::optional<std::int64_t>& out) {
  return FieldSpec{name, true, [&out](const Json* value) -> std::optional<JsonError> {
                     if (value == nullptr || value->is_null()) {
                       out.reset();
                       return std::nullopt;
                     }
                     auto read = read_i64(*value);
                     if (!read) return read.error();
                     out = *read;
                     return std::nullopt;
                   }};
}

// Only objects and arrays can hold a record; read_record itself refuses the rest too, but the
// rule is the payload's, so it is stated here.
template <class Record>
std::optional<Record> read_with(const Json& payload, std::string_view name, const std::vector<FieldSpec>& fields,
                                Record& record) {
  if (!payload.is_object() && !payload.is_array()) return std::nullopt;
  // A result that holds something is the refusal, not the success.
  if (read_record(payload, name, fields, UnknownKeys::refuse)) return std::nullopt;
  // `record` refers to the caller's local, so without the move its strings would be copied.
  return std::move(record);
}

}  // namespace

template <>
std::optional<FriendRequestInput> read_action_payload<FriendRequestInput>(const Json& payload) {
  FriendRequestInput r;
  return read_with(payload, "FriendRequestInput", {text_field("username", r.username)}, r);
}

template <>
std::optional<RequestId> read_action_payload<RequestId>(const Json& payload) {
  RequestId r;
  return read_with(payload, "RequestId", {text_field("request_id", r.request_id)}, r);
}

template <>
std::optional<UserId> read_action_payload<UserId>(const Json& payload) {
  UserId r;
  return read_with(payload, "UserId", {text_field("user_id", r.user_id)}, r);
}

// The cursor must stay second: `["c",42]` is matched by position, and an array without a cursor
// still needs null in that place.
template <>
std::optional<ConversationInput> read_action_payload<ConversationInput>(const Json& payload) {
  ConversationInput r;
  return read_with(payload, "ConversationInput",
                   {text_field("conversation_id", r.conversation_id), optional_i64_field("before", r.before)}, r);
}

template <>
std::optional<MessageInput> read_action_payload<MessageInput>(const Json& payload) {
  MessageInput r;
  return read_with(payload, "MessageInput",
                   {text_field("conversation_id", r.conversation_id), text_field("body", r.body)}, r);
}

template <>
std::optional<MessageId> read_action_payload<MessageId>(const Json& payload) {
  MessageId r;
  return read_with(payload, "MessageId", {i64_field("message_id", r.message_id)}, r);
}

template <>
std::optional<ReportInput> read_action_payload<ReportInput>(const Json& payload) {
  ReportInput r;
  return read_with(payload, "ReportInput", {i64_field("message_id", r.message_id), text_field("reason", r.reason)}, r);
}

template <>
std::optional<DeviceId> read_action_payload<DeviceId>(const Json& payload) {
  DeviceId r;
  return read_with(payload, "DeviceId", {text_field("device_id", r.device_id)}, r);
}

template <>
std::optional<CheckoutInput> read_action_payload<CheckoutInput>(const Json& payload) {
  CheckoutInput r;
  return read_with(payload, "CheckoutInput",
                   {text_field("product_id", r.product_id), text_field("provider", r.provider)}, r);
}

template <>
std::optional<OpenInput> read_action_payload<OpenInput>(const Json& payload) {
  OpenInput r;
  return read_with(payload, "OpenInput", {text_field("url", r.url)}, r);
}

template <>
std::optional<AlertsInput> read_action_payload<AlertsInput>(const Json& payload) {
  AlertsInput r;
  return read_with(payload, "AlertsInput", {flag_field("alerts", r.alerts)}, r);
}

}  // namespace varn
