/*
 * Tests the two halves of the join credential: reading it from reply bytes, and validating it
 * against a chosen server and a fixed clock. Both start from one good reply, whose target equals
 * the chosen server and whose expiry lies 60 seconds after the fixed time. Each case then changes
 * as little as it can, so the outcome can be put down to that change. Validation cases are rows of
 * a parameterised test; reader cases alter the JSON tree or, where a tree cannot express them, the
 * written text.
 */
#include "game/join_credential.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>

#include "base/json.hpp"

namespace varn {
namespace {

// The expiry rows are worked out by hand from this instant, so changing it means changing their
// dates too.
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

// Must stay equal to the server in good_reply, or the rows expected to pass would fail on the
// match instead.
Server chosen() {
  Server server;
  server.id = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
  server.host = "play.example.test";
  server.port = 25565;
  return server;
}

// The 32-character ticket is the shortest that validates, and "Steve_01" covers letters, digits
// and the underscore.
Json good_reply() {
  return Json{{"ticket", std::string(32, 'T')},
              {"launch_session_id", "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
              {"expires_at", "2023-11-14T22:14:20Z"},
              {"server", {{"id", chosen().id}, {"host", "play.example.test"}, {"port", 25565}}},
              {"minecraft_uuid", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
              {"username", "Steve_01"}};
}

TEST(DeserializeJoinCredential, ReadsObjectsAndArraysAndRefusesBadShapes) {
  auto read = deserialize_join_credential(write_json(good_reply()));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->ticket.view(), std::string(32, 'T'));
  EXPECT_EQ(read->server.port, 25565);

  // The same values without names: six at the top and three for the server, in the order the
  // record declares them.
  Json positional = Json::array({std::string(32, 'T'), "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", "2023-11-14T22:14:20Z",
                                 Json::array({chosen().id, "play.example.test", 25565}),
                                 "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Steve_01"});
  auto from_array = deserialize_join_credential(write_json(positional));
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(from_array->username, "Steve_01");

  // One unknown member at each level, the upper one holding an array, so skipping has to pass over
  // a nested value as well.
  Json unknown = good_reply();
  unknown["extra"] = Json::array({1, 2});
  unknown["server"]["region"] = "eu";
  EXPECT_TRUE(deserialize_join_credential(write_json(unknown)).has_value());

  // Each entry breaks one rule of the shape: 25565.0 is a whole value but written as a fraction,
  // 65536 is one more than 16 bits hold, and the last two arrays are short of values.
  const std::function<void(Json&)> faults[] = {
      [](Json& j) { j["server"]["port"] = 25565.0; },
      [](Json& j) { j["server"]["port"] = "25565"; },
      [](Json& j) { j["server"]["port"] = 65536; },
      [](Json& j) { j["server"]["port"] = -1; },
      [](Json& j) { j["username"] = nullptr; },
      [](Json& j) { j.erase("ticket"); },
      [](Json& j) { j["server"] = Json::array({j["server"]["id"], j["server"]["host"]}); },
      [](Json& j) { j = Json::array({j["ticket"]}); },
  };
  for (const auto& fault : faults) {
    // A fresh reply for each fault, so that one fault cannot hide behind the one before it.
    Json reply = good_reply();
    fault(reply);
    EXPECT_FALSE(deserialize_join_credential(write_json(reply)).has_value()) << write_json(reply);
  }
  const std::string repeated = R"({"ticket":"a","ticket":"b"})";
  EXPECT_FALSE(deserialize_join_credential(repeated).has_value());
  // The whole input must be one JSON value; anything but white space after it is a fault.
  EXPECT_FALSE(deserialize_join_credential(write_json(good_reply()) + " x").has_value());
}

// A member outside the record is skipped with whatever it holds, a key repeated inside it
// included, at the top and inside `server`; a key given twice at a level the record reads is not.
TEST(DeserializeJoinCredential, SkippedMembersMayHoldRepeatedKeys) {
  // Splices raw text into the written reply, because a Json object cannot hold the same key twice.
  // Each extra must carry its own trailing comma.
  const auto with = [](std::string_view top_extra, std::string_view server_extra) {
    std::string text = write_json(good_reply());
    // The server's extra goes in first, while "port" still occurs once in the text; it lands just
    // before that key, inside the server object.
    text.insert(text.find(R"("port")"), server_extra);
    // Position 1 is right after the opening brace of the whole reply.
    text.insert(1, top_extra);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"extra object repeating a key", with(R"("meta":{"a":1,"a":[1,{"b":2,"b":3}]},)", ""), true},
      {"extra inside the server repeating a key", with("", R"("region":{"eu":1,"eu":2},)"), true},
      {"ticket twice", with(R"("ticket":"x",)", ""), false},
      {"host twice inside the server", with("", R"("host":"play.example.test",)"), false},
      {"extra key twice at the record's level", with(R"("x":1,"x":1,)", ""), false},
  };
  for (const auto& c : cases) {
    auto read = deserialize_join_credential(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error());
    // When the reply is read, the skipped members must not have disturbed the real fields around
    // them.
    if (read) {
      EXPECT_EQ(read->ticket.view(), std::string(32, 'T')) << c.name;
      EXPECT_EQ(read->server.host, "play.example.test") << c.name;
    }
  }
}

// One validation row. A null `change` leaves the good credential as it is, and a `now` of nullopt
// stands for a clock before 1970.
struct CredentialCase {
  std::string name;
  std::function<void(JoinCredential&)> change;
  std::optional<std::int64_t> now = kNow;
  std::string code;  // empty: passes
};
// Rows print by name, so test names never show raw bytes.
void PrintTo(const CredentialCase& row, std::ostream* out) { *out << row.name; }

class ValidateJoinCredential : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(ValidateJoinCredential, BindsTheCredentialToTheServerAndTheClock) {
  const CredentialCase& row = GetParam();
  // Goes through the reader rather than building the struct by hand, so each row begins with a
  // credential as the launcher would get it.
  JoinCredential credential = *deserialize_join_credential(write_json(good_reply()));
  credential.expires_at = "2023-11-14T22:14:20Z";  // now + 60
  if (row.change) row.change(credential);
  auto checked = validate_join_credential(credential, chosen(), row.now);
  // Success maps to the empty string, so passing and failing rows share one comparison and a
  // mismatch prints the code.
  EXPECT_EQ(checked ? std::string() : checked.error().code, row.code);
}

// Captures the text by value, since the returned function runs long after the argument is gone.
auto set_expiry(std::string text) {
  return [text](JoinCredential& c) { c.expires_at = text; };
}

// Limits are tested on both sides: 22:14:50 is exactly 90 seconds ahead and passes, 22:14:51 does
// not. 22:13:21.999 counts as one second ahead, and 01:14:20+03:00 is 22:14:20Z the day before.
// The row with no clock also has a bad username, which shows that the clock is judged first. The
// generator at the end turns row names into test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ValidateJoinCredential,
    ::testing::Values(
        CredentialCase{"Fresh", nullptr, kNow, ""},
        CredentialCase{"NinetySecondsAhead", set_expiry("2023-11-14T22:14:50Z"), kNow, ""},
        CredentialCase{"NinetyOneSecondsAhead", set_expiry("2023-11-14T22:14:51Z"), kNow, "JOIN_SESSION_INVALID"},
        CredentialCase{"EqualToNow", set_expiry("2023-11-14T22:13:20Z"), kNow, "JOIN_SESSION_INVALID"},
        CredentialCase{"FractionDropped", set_expiry("2023-11-14T22:13:21.999Z"), kNow, ""},
        CredentialCase{"OffsetApplied", set_expiry("2023-11-15T01:14:20+03:00"), kNow, ""},
        CredentialCase{"LowerCaseSeparators", set_expiry("2023-11-14t22:14:20z"), kNow, ""},
        CredentialCase{"SpaceSeparator", set_expiry("2023-11-14 22:14:20Z"), kNow, ""},
        CredentialCase{"NoOffset", set_expiry("2023-11-14T22:14:20"), kNow, "JOIN_SESSION_INVALID"},
        CredentialCase{"TrailingText", set_expiry("2023-11-14T22:14:20Zx"), kNow, "JOIN_SESSION_INVALID"},
        CredentialCase{"ClockBefore1970", [](JoinCredential& c) { c.username = "x"; }, std::nullopt,
                       "SYSTEM_TIME_INVALID"},
        CredentialCase{"Ticket31", [](JoinCredential& c) { c.ticket = SecretString(std::string(31, 'a')); }, kNow,
                       "JOIN_SESSION_INVALID"},
        CredentialCase{"Ticket128", [](JoinCredential& c) { c.ticket = SecretString(std::string(128, 'a')); }, kNow, ""},
        CredentialCase{"Ticket129", [](JoinCredential& c) { c.ticket = SecretString(std::string(129, 'a')); }, kNow,
                       "JOIN_SESSION_INVALID"},
        CredentialCase{"TicketWithPlus", [](JoinCredential& c) { c.ticket = SecretString(std::string(31, 'a') + "+"); },
                       kNow, "JOIN_SESSION_INVALID"},
        CredentialCase{"UpperCaseSessionId",
                       [](JoinCredential& c) { c.launch_session_id = "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B"; }, kNow,
                       "JOIN_SESSION_INVALID"},
        CredentialCase{"AllZeroSessionId",
                       [](JoinCredential& c) { c.launch_session_id = "00000000-0000-0000-0000-000000000000"; }, kNow, ""},
        CredentialCase{"HostInOtherCase", [](JoinCredential& c) { c.server.host = "Play.example.test"; }, kNow,
                       "JOIN_SESSION_INVALID"},
        CredentialCase{"OtherPort", [](JoinCredential& c) { c.server.port = 25566; }, kNow, "JOIN_SESSION_INVALID"},
        CredentialCase{"OtherServer",
                       [](JoinCredential& c) { c.server.id = "00000000-0000-0000-0000-000000000000"; }, kNow,
                       "JOIN_SESSION_INVALID"},
        CredentialCase{"UserName2", [](JoinCredential& c) { c.username = "ab"; }, kNow, "JOIN_SESSION_INVALID"},
        CredentialCase{"UserName16", [](JoinCredential& c) { c.username = std::string(16, 'a'); }, kNow, ""},
        CredentialCase{"UserName17", [](JoinCredential& c) { c.username = std::string(17, 'a'); }, kNow,
                       "JOIN_SESSION_INVALID"},
        CredentialCase{"UserNameWithHyphen", [](JoinCredential& c) { c.username = "ab-c"; }, kNow,
                       "JOIN_SESSION_INVALID"}),
    [](const ::testing::TestParamInfo<CredentialCase>& row) { return row.param.name; });

// Credential and server get the same host each time, so the match holds and only the host's
// characters can decide.
TEST(ValidateJoinCredentialHost, AnIpv6LiteralPassesOnlyWithoutBrackets) {
  JoinCredential credential = *deserialize_join_credential(write_json(good_reply()));
  credential.expires_at = "2023-11-14T22:14:20Z";
  Server server = chosen();
  server.host = "2001:db8::1";
  credential.server.host = server.host;
  EXPECT_TRUE(validate_join_credential(credential, server, kNow).has_value());
  server.host = "[2001:db8::1]";
  credential.server.host = server.host;
  EXPECT_FALSE(validate_join_credential(credential, server, kNow).has_value());
  // Both sides have port 0 and so agree; the refusal must come from the port rule itself, not from
  // a mismatch. The whole target is replaced, which also removes the bracketed host left from
  // above.
  Server zero = chosen();
  zero.port = 0;
  credential.server = JoinTarget{zero.id, zero.host, 0};
  EXPECT_FALSE(validate_join_credential(credential, zero, kNow).has_value()) << "port 0 never passes";
}

// The refused texts spell the same UUID in other ways. Braces, the urn prefix and missing hyphens
// change the length from 36 to 38, 45 and 32; upper case keeps the length, so only a check of the
// letters catches it.
TEST(CanonicalUuid, OnlyTheLowerCaseHyphenatedForm) {
  EXPECT_TRUE(is_canonical_uuid("0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b"));
  EXPECT_FALSE(is_canonical_uuid("0F8A3C2E-4B1D-4E6F-8A9B-1C2D3E4F5A6B"));
  EXPECT_FALSE(is_canonical_uuid("{0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b}"));
  EXPECT_FALSE(is_canonical_uuid("urn:uuid:0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b"));
  EXPECT_FALSE(is_canonical_uuid("0f8a3c2e4b1d4e6f8a9b1c2d3e4f5a6b"));
}

}  // namespace
}  // namespace varn
