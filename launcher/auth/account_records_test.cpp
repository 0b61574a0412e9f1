/*
 * Drives the account record readers and writers with literal JSON and checks both what is accepted
 * and the exact text written back. Inputs come as parsed values for `User` and as whole texts for
 * `AuthResponse` and `Credentials`, in object or positional array form. A shared good user and a
 * small text builder let a case spoil one part while the rest stays valid, so a refusal points at
 * that part. No state is carried between the tests.
 */
#include "auth/account_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

// Compact and in declaration order, so the same text serves as reader input and as the expected
// output of `serialize_user`. Reordering or spacing it breaks the equality checks, not the reading
// ones.
constexpr std::string_view kUser =
    R"({"id":"u-1","username":"Steve","minecraft_uuid":"mc-1","rank":"Игрок","balance":-42,"email_verified":true,"account_type":"premium"})";

// Splices both arguments in as raw JSON, neither quoted nor escaped. That lets a case choose the
// type as well as the value: `3600` gives a number, `"60"` with its quotes gives a string.
std::string auth_text(std::string_view user, std::string_view expires_in = "3600") {
  return std::string(R"({"user":)") + std::string(user) + R"(,"access_token":"acc","refresh_token":"ref","expires_in":)" +
         std::string(expires_in) + R"(,"session_id":"s-1","device_id":"d-1"})";
}

// The input lists the keys in reverse, so matching `kUser` shows that the writer imposes its own
// order instead of echoing the one it read.
TEST(AccountRecords, UserReadsAndWritesBackInDeclarationOrder) {
  // Extra keys are skipped and never passed on; negative balance round-trips.
  const auto parsed = parse_json_strict(
      R"({"account_type":"premium","email_verified":true,"extra":{"deep":[1,{"x":null}]},"balance":-42,)"
      R"("rank":"Игрок","minecraft_uuid":"mc-1","username":"Steve","id":"u-1"})");
  ASSERT_TRUE(parsed);
  const auto user = deserialize_user_value(*parsed);
  ASSERT_TRUE(user) << user.error().description;
  EXPECT_EQ(user->balance, -42);
  std::string text;
  serialize_user(*user, text);
  EXPECT_EQ(text, kUser);
  EXPECT_EQ(write_json(user_json(*user)), kUser);
  EXPECT_EQ(write_json(optional_user_json(std::nullopt)), "null");
}

// Six values lack `account_type` and eight carry one too many; a short array is not filled with
// defaults and a long one is not cut.
TEST(AccountRecords, UserPositionalFormNeedsExactlySevenValues) {
  const auto seven = parse_json_strict(R"(["u-1","Steve","mc-1","Игрок",-42,true,"premium"])");
  const auto six = parse_json_strict(R"(["u-1","Steve","mc-1","Игрок",-42,true])");
  const auto eight = parse_json_strict(R"(["u-1","Steve","mc-1","Игрок",-42,true,"premium","x"])");
  // Establishes that the three texts are valid JSON, so the refusals below come from the record
  // reader and not from the parser.
  ASSERT_TRUE(seven && six && eight);
  const auto user = deserialize_user_value(*seven);
  ASSERT_TRUE(user);
  std::string text;
  serialize_user(*user, text);
  EXPECT_EQ(text, kUser);
  EXPECT_FALSE(deserialize_user_value(*six));
  EXPECT_FALSE(deserialize_user_value(*eight));
}

// Every user here is well-formed JSON with one defect. 1500.0 is refused although its value is
// whole, and 9223372036854775808 is one more than a signed 64-bit integer holds. Repeating `id` is
// refused even when both values agree.
TEST(AccountRecords, UnreadableUserMakesTheAuthResponseUnreadable) {
  struct Case {
    const char* name;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"fractional balance", R"({"id":"u","username":"a","minecraft_uuid":"m","rank":"r","balance":1500.0,"email_verified":true,"account_type":"t"})"},
      {"balance beyond i64", R"({"id":"u","username":"a","minecraft_uuid":"m","rank":"r","balance":9223372036854775808,"email_verified":true,"account_type":"t"})"},
      {"flag as string", R"({"id":"u","username":"a","minecraft_uuid":"m","rank":"r","balance":1,"email_verified":"true","account_type":"t"})"},
      {"null text", R"({"id":null,"username":"a","minecraft_uuid":"m","rank":"r","balance":1,"email_verified":true,"account_type":"t"})"},
      {"missing account_type", R"({"id":"u","username":"a","minecraft_uuid":"m","rank":"r","balance":1,"email_verified":true})"},
      {"id twice, equal values", R"({"id":"u","id":"u","username":"a","minecraft_uuid":"m","rank":"r","balance":1,"email_verified":true,"account_type":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(deserialize_auth_response(auth_text(c.user))) << c.name;
  }
  // The control: the same wrapper around a good user reads, so the failures above are due to the
  // user alone.
  EXPECT_TRUE(deserialize_auth_response(auth_text(kUser)));
}

// `expires_in` must be written as a plain unsigned integer: 1e3 is refused although it equals
// 1000, while the largest 64-bit value is taken. White space may follow the value, but a second
// value may not.
TEST(AccountRecords, AuthResponseNumberAndTextRules) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"expires_in -1", auth_text(kUser, "-1"), false},
      {"expires_in 3600.5", auth_text(kUser, "3600.5"), false},
      {"expires_in 1e3", auth_text(kUser, "1e3"), false},
      {"expires_in quoted", auth_text(kUser, "\"60\""), false},
      {"expires_in 0 reads (store refuses it)", auth_text(kUser, "0"), true},
      {"expires_in u64 max", auth_text(kUser, "18446744073709551615"), true},
      {"trailing white space", auth_text(kUser) + " \r\n\t", true},
      {"second object after it", auth_text(kUser) + "{}", false},
      {"positional form with positional user",
       R"([["u","a","m","r",1,false,"offline"],"acc","ref",60,"s","d"])", true},
      {"positional form of five", R"([["u","a","m","r",1,false,"offline"],"acc","ref",60,"s"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deserialize_auth_response(c.text).has_value(), c.reads) << c.name;
  }
  // Zero is a legal number to this reader, so the rest of the record must arrive intact beside it.
  const auto response = deserialize_auth_response(auth_text(kUser, "0"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->access_token.view(), "acc");
  EXPECT_EQ(response->refresh_token.view(), "ref");
  EXPECT_EQ(response->session_id, "s-1");
  EXPECT_EQ(response->user.username, "Steve");
}

// Covers the characters a writer must escape (quote, backslash, newline, control byte) and text
// beyond ASCII, then reads the result back.
TEST(AccountRecords, CredentialsRoundTripWithEscapes) {
  Credentials credentials;
  // `\x01` stands last because a hex escape takes in as many hex digits as follow it; a letter
  // such as `b` after it would change the byte.
  credentials.access_token = SecretString(std::string_view("a\"b\\c\n\x01"));
  credentials.refresh_token = SecretString(std::string_view("r-токен"));
  // The largest unsigned 64-bit value has no exact double, so a detour through floating point
  // would show up as a different number.
  credentials.expires_at = 18446744073709551615ULL;
  credentials.session_id = SecretString(std::string_view("s"));
  credentials.device_id = SecretString(std::string_view("d"));
  WipedString text;
  serialize_credentials(credentials, text);
  EXPECT_EQ(std::string_view(text),
            R"({"access_token":"a\"b\\c\n\u0001","refresh_token":"r-токен","expires_at":18446744073709551615,"session_id":"s","device_id":"d"})");
  const auto back = deserialize_credentials(std::string_view(text));
  ASSERT_TRUE(back) << back.error().description;
  EXPECT_EQ(back->access_token.view(), credentials.access_token.view());
  EXPECT_EQ(back->refresh_token.view(), credentials.refresh_token.view());
  EXPECT_EQ(back->expires_at, credentials.expires_at);
}

// The refusals cover a missing `device_id`, a quoted `expires_at`, text that is not JSON, and
// valid JSON of the wrong shape. The last check shows that the positional form of five values is
// still readable.
TEST(AccountRecords, StoredSessionRefusals) {
  const char* cases[] = {
      R"({"access_token":"a","refresh_token":"r","expires_at":1,"session_id":"s"})",
      R"({"access_token":"a","refresh_token":"r","expires_at":"1","session_id":"s","device_id":"d"})",
      R"(not json)",
      R"("a string")",
  };
  for (const char* text : cases) EXPECT_FALSE(deserialize_credentials(text)) << text;
  EXPECT_TRUE(deserialize_credentials(R"(["a","r",1,"s","d"])"));
}

// A member outside the schema is skipped with whatever it holds, a repeated key inside it
// included; a key given twice at a level the record reads is not.
TEST(AccountRecords, SkippedMembersMayHoldRepeatedKeys) {
  // The repeated `skin` sits inside `profile`, which is not a member of the record, so this user
  // must still read.
  const std::string user_with_extra =
      R"({"id":"u-1","username":"Steve","minecraft_uuid":"mc-1","rank":"r","balance":1,"email_verified":true,)"
      R"("account_type":"premium","profile":{"skin":1,"skin":2}})";
  // What counts is the level of the repeat. `a` and `b` repeat inside the skipped `meta` and do no
  // harm, whereas `x` is just as unknown but repeats beside the record's own keys, and that
  // refuses the whole text.
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } auth_cases[] = {
      {"extra object repeating a key",
       R"({"meta":{"a":1,"a":[1,{"b":2,"b":3}]},"user":)" + std::string(kUser) +
           R"(,"access_token":"acc","refresh_token":"ref","expires_in":3600,"session_id":"s-1","device_id":"d-1"})",
       true},
      {"extra inside the user", auth_text(user_with_extra), true},
      {"access_token twice",
       R"({"user":)" + std::string(kUser) +
           R"(,"access_token":"acc","access_token":"acc","refresh_token":"ref","expires_in":3600,"session_id":"s-1","device_id":"d-1"})",
       false},
      {"extra key twice at the record's level",
       R"({"x":1,"user":)" + std::string(kUser) +
           R"(,"access_token":"acc","refresh_token":"ref","expires_in":3600,"session_id":"s-1","device_id":"d-1","x":1})",
       false},
  };
  for (const auto& c : auth_cases) {
    auto response = deserialize_auth_response(c.text);
    // The description is added only on failure, because `error()` may not be called on a result
    // that holds a value.
    EXPECT_EQ(response.has_value(), c.reads) << c.name << (response ? "" : ": " + response.error().description);
    if (response) {
      EXPECT_EQ(response->access_token.view(), "acc") << c.name;
    }
  }
  auto stored = deserialize_credentials(
      R"({"access_token":"a","refresh_token":"r","expires_at":1,"session_id":"s","device_id":"d","v":{"k":1,"k":1}})");
  ASSERT_TRUE(stored) << stored.error().description;
  EXPECT_EQ(stored->device_id.view(), "d");
  // The two `device_id` values are equal, so the refusal comes from the repetition itself and not
  // from a conflict.
  EXPECT_FALSE(deserialize_credentials(
      R"({"access_token":"a","refresh_token":"r","expires_at":1,"session_id":"s","device_id":"d","device_id":"d"})"));
}

}  // namespace
}  // namespace varn
