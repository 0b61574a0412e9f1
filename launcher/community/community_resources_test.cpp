/*
 * Checks the cleaning of replies and the table of resources without any network or session. The
 * cleaning tests parse a JSON text, strip or drain it in place and compare what is written back,
 * so both the removals and the order of the surviving members are covered. A separate tree, built
 * in code, tests extreme nesting. The last test ties names, enum positions, paths and session
 * needs together.
 */
#include "community/community_resources.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

// Uses a non-fatal check because a fatal one needs a function that returns void. A bad text
// therefore marks the test failed and continues with a null value.
Json json(std::string_view text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// Two look-alikes get past the length comparison and are told apart by their characters:
// "user_password" has 13, like "smtp_password", and "access-token" differs from "access_token" in
// one. The key with a non-ASCII letter is longer in bytes than "password", so it already fails on
// length.
TEST(StripSensitiveKeys, RemovesWholeKeysInAnyAsciiCaseAndNothingElse) {
  struct Row {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"each listed key",
       R"({"ticket":1,"cookie":1,"password":1,"token_hash":1,"ticket_hash":1,"fingerprint":1,"access_token":1,)"
       R"("database_url":1,"refresh_token":1,"device_secret":1,"server_secret":1,"authorization":1,)"
       R"("smtp_password":1,"microsoft_token":1,"kept":1})",
       R"({"kept":1})"},
      {"ASCII case folded", R"({"Password":1,"ACCESS_TOKEN":2,"Authorization":3,"name":"x"})", R"({"name":"x"})"},
      {"look-alikes stay", R"({"passwords":1,"access-token":2,"user_password":3,"token":4,"tickets":5})",
       R"({"passwords":1,"access-token":2,"user_password":3,"token":4,"tickets":5})"},
      {"non-ASCII letters are not folded", R"({"pаssword":1})", R"({"pаssword":1})"},
      {"values are never inspected", R"({"note":"password access_token","list":["cookie"]})",
       R"({"note":"password access_token","list":["cookie"]})"},
      {"a removed object goes whole", R"({"ticket":{"harmless":1},"ok":{"cookie":[1,2]}})", R"({"ok":{}})"},
      {"objects in arrays in objects", R"({"a":[{"b":{"password":1,"c":2}},{"token_hash":3}]})",
       R"({"a":[{"b":{"c":2}},{}]})"},
      {"arrays of arrays", R"([[[{"refresh_token":"r","id":1}]],[{"Cookie":2}]])", R"([[[{"id":1}]],[{}]])"},
      {"a bare string stays", R"("password")", R"("password")"},
      {"null stays", "null", "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json value = json(row.input);
    strip_sensitive_keys(value);
    EXPECT_EQ(write_json(value), row.expected);
  }
}

TEST(StripSensitiveKeys, ReachesAnyDepthWithoutRecursion) {
  // Far deeper than any reply the reader admits: a recursive walk would exhaust its stack.
  constexpr int kDepth = 200000;
  // Each pass adds an object member and a one-element array, then descends into that element,
  // giving 400,000 nested containers for 200,000 passes.
  Json root = Json::object();
  Json* cursor = &root;
  for (int i = 0; i < kDepth; ++i) {
    (*cursor)["password"] = "secret";
    (*cursor)["next"] = Json::array({Json::object()});
    cursor = &(*cursor)["next"][0];
  }
  (*cursor)["access_token"] = "deepest";
  (*cursor)["kept"] = true;
  // Sensitive members are erased from an object before pointers to its remaining members are
  // stacked, so the erasure cannot leave a stale pointer behind.
  strip_sensitive_keys(root);
  const Json* walk = &root;
  for (int i = 0; i < kDepth; ++i) {
    // Fatal, so a broken walk reports its first bad depth instead of one failure for each level
    // below it.
    ASSERT_FALSE(walk->contains("password")) << "depth " << i;
    walk = &(*walk)["next"][0];
  }
  // The innermost object holds one listed key and one harmless key, which shows that the walk
  // reached the bottom and removed no more than it should.
  EXPECT_FALSE(walk->contains("access_token"));
  EXPECT_TRUE(walk->contains("kept"));
}

// The sink receives keys in their original spelling and in document order, "Ticket" before
// "COOKIE", and a removed object arrives with its contents intact.
TEST(DrainSensitiveKeys, HandsOverEachRemovedPairAndKeepsTheRest) {
  Json value = json(R"({"a":1,"Ticket":{"x":1},"b":2,"COOKIE":"c"})");
  std::vector<std::string> drained;
  drain_sensitive_keys(value.get_ref<Json::object_t&>(),
                       [&](std::pair<std::string, Json> removed) { drained.push_back(removed.first + "=" + write_json(removed.second)); });
  EXPECT_EQ(drained, (std::vector<std::string>{R"(Ticket={"x":1})", R"(COOKIE="c")"}));
  EXPECT_EQ(write_json(value), R"({"a":1,"b":2})");
}

TEST(Resources, TwelveNamesWithTheirPathsAndSessionNeeds) {
  struct Row {
    std::string name;
    std::string path;
    bool session;
  };
  const std::vector<Row> rows = {
      {"friends", "/api/v1/friends", true},           {"friend_requests", "/api/v1/friends/requests", true},
      {"chat", "/api/v1/chat/conversations", true},   {"conversations", "/api/v1/chat/conversations", true},
      {"news", "/api/v1/news", false},                {"store", "/api/v1/store", false},
      {"devices", "/api/v1/devices", true},           {"crashes", "/api/v1/crash-reports", true},
      {"config", "/api/v1/config", false},            {"blocks", "/api/v1/blocks", true},
      {"orders", "/api/v1/store/orders", true},       {"telegram", "/api/v1/me/telegram", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto resource = resource_named(rows[i].name);
    ASSERT_TRUE(resource);
    // The enum value is used as an index into the resource table, so the two orders must agree:
    // "news" is row 4 here and has to be variant 4. A variant inserted in one place alone would
    // shift the later paths and session needs.
    EXPECT_EQ(static_cast<std::size_t>(*resource), i);
    EXPECT_EQ(resource_path(*resource), rows[i].path);
    EXPECT_EQ(resource_needs_session(*resource), rows[i].session);
  }
  // Names are matched exactly, so a capital letter is as unknown as a name that is not in the
  // table.
  EXPECT_FALSE(resource_named("News"));
  EXPECT_FALSE(resource_named("skins"));
}

}  // namespace
}  // namespace varn
