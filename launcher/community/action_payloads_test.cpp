/*
 * Pins down which payloads the record readers accept and which they refuse. Most cases are rows of
 * name, JSON text and expected outcome, which expect_reads parses with json() and feeds to the
 * reader of one record type; the other checks look at the values that were read. The rows cover
 * shape, exact keys, types and integer limits, not the later checks of the actions, which is why
 * empty text and negative numbers count as readable here.
 */
#include "community/action_payloads.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

// A text that does not parse fails the test but does not stop it: the caller goes on with a
// default Json, so a typo in a row shows up under its own text.
Json json(std::string_view text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

struct Row {
  std::string name;
  std::string payload;
  bool reads;
};

// Compares only whether a record came out, not what it holds. The trace names the row, and EXPECT
// rather than ASSERT lets the rows after a failing one still run.
template <class Record>
void expect_reads(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.payload);
    EXPECT_EQ(read_action_payload<Record>(json(row.payload)).has_value(), row.reads);
  }
}

TEST(ActionPayloads, ObjectAndArrayFormsGiveTheSameRecord) {
  auto object = read_action_payload<RequestId>(json(R"({"request_id":"abc"})"));
  auto array = read_action_payload<RequestId>(json(R"(["abc"])"));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(object->request_id, "abc");
  EXPECT_EQ(array->request_id, "abc");

  // The object gives its keys in the opposite order to the fields and still reads the same, while
  // the array has to follow the field order: number first, then text.
  auto report = read_action_payload<ReportInput>(json(R"({"reason":"spam","message_id":7})"));
  auto report_array = read_action_payload<ReportInput>(json(R"([7,"spam"])"));
  ASSERT_TRUE(report && report_array);
  EXPECT_EQ(report->message_id, 7);
  EXPECT_EQ(report->reason, "spam");
  EXPECT_EQ(report_array->message_id, 7);
  EXPECT_EQ(report_array->reason, "spam");

  auto checkout = read_action_payload<CheckoutInput>(json(R"(["p","yookassa"])"));
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->product_id, "p");
  EXPECT_EQ(checkout->provider, "yookassa");
}

TEST(ActionPayloads, TheHistoryCursorIsTheOnlyOptionalField) {
  // Three ways to say "no cursor": key left out, null under the key, and null in the array's
  // second place.
  for (const std::string text : {R"({"conversation_id":"c"})", R"({"conversation_id":"c","before":null})", R"(["c",null])"}) {
    SCOPED_TRACE(text);
    auto read = read_action_payload<ConversationInput>(json(text));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->conversation_id, "c");
    EXPECT_EQ(read->before, std::nullopt);
  }
  auto with_cursor = read_action_payload<ConversationInput>(json(R"(["c",42])"));
  ASSERT_TRUE(with_cursor);
  EXPECT_EQ(with_cursor->before, 42);
  // Leaving the cursor out works only in the object form; the array needs exactly two elements. A
  // negative cursor reads because the range is judged later, in chat_history.
  expect_reads<ConversationInput>({
      {"one-element array", R"(["c"])", false},
      {"three-element array", R"(["c",1,2])", false},
      {"empty object", "{}", false},
      {"cursor as text", R"({"conversation_id":"c","before":"5"})", false},
      {"cursor with a fraction", R"({"conversation_id":"c","before":5.0})", false},
      {"negative cursor is read", R"({"conversation_id":"c","before":-5})", true},
  });
  // The other records' fields are all required, null included.
  expect_reads<MessageInput>({
      {"both", R"({"conversation_id":"c","body":"hi"})", true},
      {"body missing", R"({"conversation_id":"c"})", false},
      {"body null", R"({"conversation_id":"c","body":null})", false},
      {"array of one", R"(["c"])", false},
  });
}

TEST(ActionPayloads, IntegersAreWholeSignedSixtyFourBitNumbersOnly) {
  // The limit is tried on both sides: 2^63 - 1 reads and 2^63 does not. 5.0 and 1e3 are whole in
  // value, but the way they are written rules them out.
  expect_reads<MessageId>({
      {"integer", R"({"message_id":5})", true},
      {"zero is read", R"({"message_id":0})", true},
      {"negative is read", R"({"message_id":-3})", true},
      {"int64 maximum", R"({"message_id":9223372036854775807})", true},
      {"above int64", R"({"message_id":9223372036854775808})", false},
      {"with a fraction", R"({"message_id":5.0})", false},
      {"with an exponent", R"({"message_id":1e3})", false},
      {"as text", R"({"message_id":"5"})", false},
      {"as a boolean", R"({"message_id":true})", false},
      {"null", R"({"message_id":null})", false},
  });
  // The lowest value is compared as a number too, so a reader that wrapped or clamped it would be
  // noticed.
  auto extreme = read_action_payload<MessageId>(json(R"([-9223372036854775808])"));
  ASSERT_TRUE(extreme);
  EXPECT_EQ(extreme->message_id, INT64_MIN);
}

TEST(ActionPayloads, FlagsAreBooleansOnly) {
  expect_reads<AlertsInput>({
      {"true", R"({"alerts":true})", true},
      {"false", R"([false])", true},
      {"one", R"({"alerts":1})", false},
      {"the word", R"({"alerts":"true"})", false},
      {"null", R"({"alerts":null})", false},
  });
  EXPECT_FALSE(read_action_payload<AlertsInput>(json(R"({"alerts":false})"))->alerts);
}

TEST(ActionPayloads, KeysAreExactAndEachFieldIsGivenOnce) {
  expect_reads<UserId>({
      {"exact", R"({"user_id":"u"})", true},
      {"stray key", R"({"user_id":"u","extra":1})", false},
      {"letter case", R"({"User_id":"u"})", false},
      {"trailing space", R"({"user_id ":"u"})", false},
      {"another record's field", R"({"request_id":"u"})", false},
      {"empty object", "{}", false},
      {"empty text is read", R"({"user_id":""})", true},
      {"number is never text", R"({"user_id":12})", false},
  });
  // `body` belongs to MessageInput, so for MessageId it is as unknown as a made-up key.
  expect_reads<MessageId>({{"a field of another record", R"({"message_id":1,"body":"x"})", false}});
  expect_reads<FriendRequestInput>({{"number as username", R"({"username":12})", false},
                                    {"empty username is read", R"({"username":""})", true}});
}

TEST(ActionPayloads, OnlyObjectsAndArraysHoldARecord) {
  // The first four are stopped by the type test in read_with; `[]` passes it and is refused for
  // having no elements, since each record tried here has a required field.
  for (const std::string text : {"null", R"("abc")", "5", "true", "[]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_action_payload<FriendRequestInput>(json(text)));
    EXPECT_FALSE(read_action_payload<DeviceId>(json(text)));
    EXPECT_FALSE(read_action_payload<OpenInput>(json(text)));
    EXPECT_FALSE(read_action_payload<CheckoutInput>(json(text)));
  }
}

}  // namespace
}  // namespace varn
