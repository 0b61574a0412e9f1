#pragma once
// The small input records of the community actions, read from the page's `payload` with the
// strict rules: the object of exactly the record's keys, or the array of its values in field
// order. A payload that does not fit yields nothing; what went wrong is not kept, since the
// action reports every such fault the same way.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace varn {

struct FriendRequestInput {
  std::string username;
};
struct RequestId {
  std::string request_id;
};
struct UserId {
  std::string user_id;
};
struct ConversationInput {
  std::string conversation_id;
  std::optional<std::int64_t> before;  // absent and null both mean none
};
struct MessageInput {
  std::string conversation_id;
  std::string body;
};
struct MessageId {
  std::int64_t message_id = 0;
};
struct ReportInput {
  std::int64_t message_id = 0;
  std::string reason;
};
struct DeviceId {
  std::string device_id;
};
struct CheckoutInput {
  std::string product_id;
  std::string provider;
};
struct OpenInput {
  std::string url;
};
struct AlertsInput {
  bool alerts = false;
};

// One reader per record; `Record` is one of the eleven above.
template <class Record>
std::optional<Record> read_action_payload(const Json& payload);
template <>
std::optional<FriendRequestInput> read_action_payload<FriendRequestInput>(const Json& payload);
template <>
std::optional<RequestId> read_action_payload<RequestId>(const Json& payload);
template <>
std::optional<UserId> read_action_payload<UserId>(const Json& payload);
template <>
std::optional<ConversationInput> read_action_payload<ConversationInput>(const Json& payload);
template <>
std::optional<MessageInput> read_action_payload<MessageInput>(const Json& payload);
template <>
std::optional<MessageId> read_action_payload<MessageId>(const Json& payload);
template <>
std::optional<ReportInput> read_action_payload<ReportInput>(const Json& payload);
template <>
std::optional<DeviceId> read_action_payload<DeviceId>(const Json& payload);
template <>
std::optional<CheckoutInput> read_action_payload<CheckoutInput>(const Json& payload);
template <>
std::optional<OpenInput> read_action_payload<OpenInput>(const Json& payload);
template <>
std::optional<AlertsInput> read_action_payload<AlertsInput>(const Json& payload);

}  // namespace varn
