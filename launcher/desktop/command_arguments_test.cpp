/*
 * Feeds hand-written argument texts to CommandArguments and the record readers, and checks which
 * are accepted and which refusal text comes back. One test walks a table in which each row pairs a
 * text with a reader wrapped to a common signature and compares the fault with an expected
 * fragment. The other checks that a payload is handed on unchanged. No launcher or dispatcher
 * takes part, so the argument text passes straight from the test to the reader.
 */
#include "desktop/command_arguments.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

// Members a command does not read are ignored whatever they hold, a repeated key inside them
// included; a key the command reads, or a field of its record, given twice is refused.
TEST(CommandArguments, RepeatsCountOnlyWhereTheyAreRead) {
  using Read = std::function<std::optional<std::string>(const CommandArguments&)>;
  // Each wrapper reduces a differently typed result to an optional fault text, nullopt meaning the
  // read succeeded, so one table can hold readers of different records.
  const Read prepare = [](const CommandArguments& args) -> std::optional<std::string> {
    auto request = read_prepare_request(args, "prepare_build");
    if (!request) return request.error();
    return std::nullopt;
  };
  const Read login = [](const CommandArguments& args) -> std::optional<std::string> {
    auto request = read_login_request(args, "authenticate_project");
    if (!request) return request.error();
    return std::nullopt;
  };
  const Read code = [](const CommandArguments& args) -> std::optional<std::string> {
    auto request = read_code_request(args, "verify_account_code");
    if (!request) return request.error();
    return std::nullopt;
  };
  // The expected fragment depends on where the repeat sits: a second `request` or unknown login
  // key gives `duplicate key`, a second known field gives `duplicate field`, and a purpose object
  // with two members is refused for its length, 2.
  const struct {
    const char* name;
    const char* text;
    Read read;
    const char* fault;  // a part of the refusal, or nullptr when the argument reads
  } cases[] = {
      {"other member repeating keys", R"({"request":{"serverId":"a"},"junk":{"k":1,"k":[2]},"junk":0})", prepare,
       nullptr},
      {"request given twice", R"({"request":{"serverId":"a"},"request":{"serverId":"b"}})", prepare,
       "invalid args `request` for command `prepare_build`: duplicate key `request`"},
      {"strict field given twice", R"({"request":{"serverId":"a","serverId":"a"}})", prepare,
       "duplicate field `serverId`"},
      {"skipped member of a lenient record repeating keys",
       R"({"request":{"identifier":"me","remember":{"x":1,"x":2},"password":"pw"}})", login, nullptr},
      {"lenient record's unknown key twice", R"({"request":{"identifier":"me","a":1,"password":"pw","a":2}})", login,
       "duplicate key `a`"},
      {"password given twice", R"({"request":{"identifier":"me","password":"pw","password":"pw"}})", login,
       "duplicate field `password`"},
      {"name object with a repeated member", R"({"request":{"purpose":{"email":null,"email":null},"code":"1"}})", code,
       "invalid length 2"},
      {"broken JSON elsewhere still refuses", R"({"request":{"serverId":"a"},"junk":[1,]})", prepare,
       "the argument object is not a valid JSON text"},
  };
  for (const auto& c : cases) {
    // The text is parsed once per object, so each row needs its own.
    CommandArguments args(c.text);
    auto fault = c.read(args);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault) << c.name << ": " << *fault;
    } else {
      // Stops here when no fault came back, because the next line dereferences it.
      ASSERT_TRUE(fault) << c.name;
      EXPECT_NE(fault->find(c.fault), std::string::npos) << c.name << ": " << *fault;
    }
  }
}

// The repeated `k` inside `meta` must survive the round trip with both values in their order: the
// reader passes the payload on without judging what it holds.
TEST(CommandArguments, PayloadIsHandedOnWhole) {
  CommandArguments args(R"({"action":"chat_send","payload":{"to":"u","text":"hi","meta":{"k":1,"k":2}}})");
  auto payload = read_payload(args, "api_action");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(write_json(*payload), R"({"to":"u","text":"hi","meta":{"k":1,"k":2}})");
}

}  // namespace
}  // namespace varn
