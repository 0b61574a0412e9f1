#include "base/json.hpp"
#include "base/json_test_support.hpp"
#include "base/secret.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Json parse_ok(std::string_view text) {
  auto parsed = parse_json_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().description);
  return parsed ? *parsed : Json();
}

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
};

void expect_parse_cases(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    if (!c.accepted && !parsed) {
      EXPECT_FALSE(parsed.error().description.empty()) << c.name;
    }
  }
}

TEST(ParseJsonStrict, RefusesDuplicateKeysAtAnyDepth) {
  expect_parse_cases({
      {"top level", R"({"a":1,"a":2})", false},
      {"same value twice", R"({"a":1,"a":1})", false},
      {"inside nested object", R"({"x":{"y":1,"z":2,"y":3}})", false},
      {"inside array element", R"({"x":[{"k":1},{"k":1,"k":2}]})", false},
      {"deep in arrays", R"([[[[{"a":null,"b":null,"a":null}]]]])", false},
      {"same key once escaped", R"({"a":1,"\u0061":2})", false},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", true},
      {"same key in parent and child", R"({"a":{"a":{"a":1}}})", true},
      {"keys differing in case", R"({"serverId":1,"ServerId":2})", true},
      {"empty key once", R"({"":1})", true},
      {"empty key twice", R"({"":1,"":2})", false},
  });
}

// Small objects are checked by a scan, larger ones through an index; both must catch a repeat
// wherever it sits and keep member order.
TEST(ParseJsonStrict, LargeObjectsKeepOrderAndCatchRepeats) {
  for (int count : {1, 15, 16, 17, 1000}) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    Json value = parse_ok(text + "}");
    ASSERT_EQ(value.size(), static_cast<std::size_t>(count));
    int expected = 0;
    for (const auto& [key, member] : value.items()) {
      EXPECT_EQ(key, "k" + std::to_string(expected));
      EXPECT_EQ(member.get<int>(), expected);
      ++expected;
    }
    for (int repeated : {0, count / 2, count - 1}) {
      auto parsed = parse_json_strict(text + ",\"k" + std::to_string(repeated) + "\":true}");
      ASSERT_FALSE(parsed) << count << " members, repeat of k" << repeated;
      EXPECT_EQ(parsed.error().description, "duplicate key `k" + std::to_string(repeated) + "`");
    }
  }
}

TEST(ParseJsonStrict, LongAndShortStringsSideBySideReadBackExactly) {
  // Long strings leave the reader by another road than short ones; members and elements that
  // follow, nested values and both trees must read the same either way.
  const std::string long_text(70000, 'p');
  const std::string other_long(5000, 'q');
  std::string text = "{\"a\":\"" + long_text + "\",\"b\":\"short\",\"c\":[\"" + other_long + "\",\"x\",{\"d\":\"" +
                     long_text + "\"}],\"e\":\"\",\"f\":\"" + other_long + "\"";
  for (int i = 0; i < 20; ++i) text += ",\"m" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  text += "}";
  const auto check = [&](const auto& value) {
    ASSERT_EQ(value.size(), 25u);
    EXPECT_EQ(value["a"].template get_ref<const typename std::decay_t<decltype(value)>::string_t&>(), long_text.c_str());
    EXPECT_EQ(value["b"], "short");
    EXPECT_EQ(value["c"][0].template get_ref<const typename std::decay_t<decltype(value)>::string_t&>(), other_long.c_str());
    EXPECT_EQ(value["c"][1], "x");
    EXPECT_EQ(value["c"][2]["d"].template get_ref<const typename std::decay_t<decltype(value)>::string_t&>(), long_text.c_str());
    EXPECT_EQ(value["e"], "");
    EXPECT_EQ(value["f"].template get_ref<const typename std::decay_t<decltype(value)>::string_t&>(), other_long.c_str());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(value[("m" + std::to_string(i)).c_str()][0], i);
  };
  auto plain = parse_json_strict(text);
  ASSERT_TRUE(plain) << plain.error().description;
  check(*plain);
  auto secret = parse_secret_json(text);
  ASSERT_TRUE(secret) << secret.error().description;
  check(*secret);
}

TEST(ParseJsonStrict, OneValueWithOnlyWhiteSpaceAround) {
  expect_parse_cases({
      {"bare value", "1", true},
      {"white space both sides", " \t\r\n{} \n\r\t ", true},
      {"string", R"("x")", true},
      {"empty text", "", false},
      {"only white space", " \n ", false},
      {"second value", "1 2", false},
      {"second object", "{} {}", false},
      {"trailing word", "{} x", false},
      {"trailing comma", "[1,]", false},
      {"trailing form feed", "{}\f", false},
      {"trailing nul byte", std::string("{}\0", 3), false},
      {"nul byte then a second value", std::string("{}\0{}", 5), false},
      {"nul byte inside a string", std::string("\"a\0\"", 4), false},
      {"escaped nul inside a string", R"("a\u0000")", true},
      {"trailing vertical tab", "{}\v", false},
      {"no-break space", "{}\xC2\xA0", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"comment", "{} // note", false},
      {"leading zero", "01", false},
      {"NaN literal", "NaN", false},
      {"single quotes", "'x'", false},
  });
}

TEST(ParseJsonStrict, NestingLimit) {
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
  };
  EXPECT_TRUE(parse_json_strict(arrays(128)));
  EXPECT_TRUE(parse_json_strict(objects(128)));
  auto too_deep = parse_json_strict(arrays(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().description, "nesting deeper than 128 levels");
  EXPECT_FALSE(parse_json_strict(objects(129)));
  EXPECT_FALSE(parse_json_strict(arrays(100000)));

  EXPECT_TRUE(parse_json_strict("[[1]]", {.max_depth = 2}));
  EXPECT_FALSE(parse_json_strict("[{\"a\":[]}]", {.max_depth = 2}));
  EXPECT_TRUE(parse_json_strict("1", {.max_depth = 0}));
  EXPECT_FALSE(parse_json_strict("[]", {.max_depth = 0}));
}

TEST(ParseJsonStrict, StringsMustBeValidUnicode) {
  expect_parse_cases({
      {"two-byte letter", "\"\xC3\xA9\"", true},
      {"four-byte emoji", "\"\xF0\x9F\x98\x80\"", true},
      {"escaped surrogate pair", R"("\uD83D\uDE00")", true},
      {"stray continuation byte", "\"\x80\"", false},
      {"truncated sequence", "\"\xC3\"", false},
      {"lead byte then ASCII", "\"\xC3(\"", false},
      {"overlong slash", "\"\xC0\xAF\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"invalid byte in key", "{\"\xFF\":1}", false},
      {"lone high surrogate escape", R"("\uD800")", false},
      {"lone low surrogate escape", R"("\uDC00")", false},
      {"raw control character", "\"a\x01\"", false},
  });
  EXPECT_EQ(parse_ok(R"("\u00e9\uD83D\uDE00")").get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ParseJsonStrict, NumbersBeyondDoubleAreRefused) {
  EXPECT_FALSE(parse_json_strict("1e400"));
  EXPECT_FALSE(parse_json_strict("[-1e400]"));
  // Underflow is still a finite number.
  EXPECT_EQ(parse_ok("1e-400").get<double>(), 0.0);
}

TEST(ParseJsonStrict, FaultTextsDoNotQuoteTheInput) {
  for (std::string text : {std::string(R"({"password":"hunter2)"), std::string("{\"password\":\"hunter2\x01\"}"),
                           std::string(R"({"password":"hunter2" x})"), std::string("{\"password\":\"hunter2\xFF\"}")}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_THAT(parsed.error().description, Not(HasSubstr("hunter2"))) << text;
    EXPECT_THAT(parsed.error().description, HasSubstr("line 1")) << text;
  }
}

// One row per number text and what each integer kind makes of it.
struct IntegerCase {
  const char* text;
  std::optional<std::uint64_t> u64;
  std::optional<std::uint32_t> u32;
  std::optional<std::int64_t> i64;
};

TEST(JsonValueKinds, IntegerKinds) {
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<IntegerCase> cases = {
      {"4096", 4096, 4096, 4096},
      {"0", 0, 0, 0},
      {"-0", 0, 0, 0},
      {"4096.0", {}, {}, {}},
      {"1e3", {}, {}, {}},
      {"1E3", {}, {}, {}},
      {"0.5", {}, {}, {}},
      {"-1", {}, {}, -1},
      {"\"4096\"", {}, {}, {}},
      {"4294967295", 4294967295U, 4294967295U, 4294967295},
      {"4294967296", 4294967296U, {}, 4294967296},
      {"9223372036854775807", 9223372036854775807U, {}, kI64Max},
      {"9223372036854775808", 9223372036854775808U, {}, {}},
      {"18446744073709551615", kU64Max, {}, {}},
      {"18446744073709551616", {}, {}, {}},
      {"-9223372036854775808", {}, {}, kI64Min},
      {"-9223372036854775809", {}, {}, {}},
      {"true", {}, {}, {}},
      {"null", {}, {}, {}},
      {"[1]", {}, {}, {}},
  };
  for (const auto& c : cases) {
    Json value = parse_ok(c.text);
    auto u64 = read_u64(value);
    auto u32 = read_u32(value);
    auto i64 = read_i64(value);
    EXPECT_EQ(u64 ? std::optional(*u64) : std::nullopt, c.u64) << c.text << " as u64";
    EXPECT_EQ(u32 ? std::optional(*u32) : std::nullopt, c.u32) << c.text << " as u32";
    EXPECT_EQ(i64 ? std::optional(*i64) : std::nullopt, c.i64) << c.text << " as i64";
  }
}

TEST(JsonValueKinds, IntegerFaultsNameTheKindOrTheValue) {
  struct Case {
    const char* text;
    JsonResult<std::uint64_t> (*read)(const Json&);
    const char* fault;
  };
  auto u32_as_u64 = [](const Json& v) -> JsonResult<std::uint64_t> {
    auto r = read_u32(v);
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  const std::vector<Case> cases = {
      {"-1", read_u64, "invalid value: integer `-1`, expected u64"},
      {"4096.0", read_u64, "invalid type: floating point `4096.0`, expected u64"},
      {"1e3", read_u64, "invalid type: floating point `1000.0`, expected u64"},
      {"\"4096\"", read_u64, "invalid type: string, expected u64"},
      {"4294967296", u32_as_u64, "invalid value: integer `4294967296`, expected u32"},
      {"-5", u32_as_u64, "invalid value: integer `-5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto result = c.read(parse_ok(c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().description, c.fault);
  }
  auto too_big = read_i64(parse_ok("9223372036854775808"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().description, "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(JsonValueKinds, FlagsAndTexts) {
  struct Case {
    const char* text;
    std::optional<bool> flag;
    std::optional<std::string> text_value;
  };
  const std::vector<Case> cases = {
      {"true", true, {}},
      {"false", false, {}},
      {"1", {}, {}},
      {"0", {}, {}},
      {"\"true\"", {}, "true"},
      {"null", {}, {}},
      {"\"\"", {}, ""},
      {"\"  spaced \\n \"", {}, "  spaced \n "},
      {"[\"x\"]", {}, {}},
  };
  for (const auto& c : cases) {
    Json value = parse_ok(c.text);
    auto flag = read_flag(value);
    auto text = read_text(value);
    auto view = read_text_view(value);
    EXPECT_EQ(flag ? std::optional(*flag) : std::nullopt, c.flag) << c.text;
    EXPECT_EQ(text ? std::optional(*text) : std::nullopt, c.text_value) << c.text;
    EXPECT_EQ(view.has_value(), text.has_value()) << c.text;
  }
  EXPECT_EQ(read_flag(parse_ok("1")).error().description, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_text(parse_ok("null")).error().description, "invalid type: null, expected a string");
}

TEST(JsonValueKinds, OptionalText) {
  auto given = [](const Json* v) -> std::optional<std::optional<std::string>> {
    auto result = read_optional_text(v);
    if (!result) return std::nullopt;
    return *result;
  };
  using Text = std::optional<std::string>;
  using Read = std::optional<Text>;
  EXPECT_EQ(given(nullptr), Read(Text()));
  const Json null_value = nullptr;
  EXPECT_EQ(given(&null_value), Read(Text()));
  const Json empty = "";
  EXPECT_EQ(given(&empty), Read(Text("")));
  const Json code = "abc";
  EXPECT_EQ(given(&code), Read(Text("abc")));
  for (const char* refused : {"1", "false", "{}", "[]"}) {
    Json value = parse_ok(refused);
    EXPECT_FALSE(read_optional_text(&value)) << refused;
  }
}

TEST(JsonValueKinds, Names) {
  static constexpr std::array<std::string_view, 2> kPurposes = {"device", "email"};
  struct Case {
    const char* text;
    const char* name;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {R"("email")", "email"},
      {R"("device")", "device"},
      {R"({"email":null})", "email"},
      {R"({"email":1})", nullptr},
      {R"({"email":"email"})", nullptr},
      {R"({})", nullptr},
      {R"({"email":null,"device":null})", nullptr},
      {R"("Email")", nullptr},
      {R"({"Email":null})", nullptr},
      {R"("email ")", nullptr},
      {R"("")", nullptr},
      {R"(["email"])", nullptr},
      {"1", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    auto name = read_name(parse_ok(c.text), kPurposes);
    if (c.name == nullptr) {
      EXPECT_FALSE(name) << c.text;
      continue;
    }
    ASSERT_TRUE(name) << c.text << ": " << name.error().description;
    EXPECT_EQ(*name, c.name);
    // The result refers to the caller's list, not to the parsed value that is about to go.
    const bool from_list = name->data() == kPurposes[0].data() || name->data() == kPurposes[1].data();
    EXPECT_TRUE(from_list) << c.text;
  }
  EXPECT_EQ(read_name(parse_ok(R"("Email")"), kPurposes).error().description,
            "unknown variant `Email`, expected one of `device`, `email`");
}

// Record shapes of the command arguments, as callers bind them.
struct LaunchRequest {
  std::string server_id;
  std::uint64_t memory_mb = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool fullscreen = false;

  std::optional<JsonError> read(const Json& value) {
    const FieldSpec fields[] = {text_field("serverId", server_id), u64_field("memoryMb", memory_mb),
                                u32_field("width", width), u32_field("height", height),
                                flag_field("fullscreen", fullscreen)};
    return read_record(value, "LaunchRequest", fields, UnknownKeys::refuse);
  }
};

std::optional<std::string> launch_fault(std::string_view text) {
  LaunchRequest request;
  auto fault = request.read(parse_ok(text));
  if (!fault) return std::nullopt;
  return fault->description;
}

TEST(JsonRecord, ObjectAndArrayFormsReadTheSameRecord) {
  for (const char* text : {R"({"fullscreen":true,"height":720,"width":4294967295,"memoryMb":4096,"serverId":"s-1"})",
                           R"(["s-1",4096,4294967295,720,true])"}) {
    LaunchRequest request;
    auto fault = request.read(parse_ok(text));
    ASSERT_FALSE(fault) << text << ": " << fault->description;
    EXPECT_EQ(request.server_id, "s-1");
    EXPECT_EQ(request.memory_mb, 4096U);
    EXPECT_EQ(request.width, 4294967295U);
    EXPECT_EQ(request.height, 720U);
    EXPECT_TRUE(request.fullscreen);
  }
}

TEST(JsonRecord, FaultsAndTheirOrder) {
  struct Case {
    const char* name;
    const char* text;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"short array", R"(["s",1,2])", "invalid length 3, expected struct LaunchRequest with 5 elements"},
      {"empty array", "[]", "invalid length 0, expected struct LaunchRequest with 5 elements"},
      {"mistyped element before short length", R"(["s",4096.0])",
       "invalid type: floating point `4096.0`, expected u64"},
      {"long array", R"(["s",1,2,3,true,5])", "invalid length 6, expected fewer elements in array"},
      {"mistyped element before long length", R"(["s",1,2,3,1,5])", "invalid type: integer `1`, expected a boolean"},
      {"first missing in field order", R"({"height":1,"serverId":"s"})", "missing field `memoryMb`"},
      {"missing all", "{}", "missing field `serverId`"},
      {"mistyped member before missing field", R"({"fullscreen":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"members in text order", R"({"width":-1,"serverId":5})", "invalid value: integer `-1`, expected u32"},
      {"u32 above width", R"({"serverId":"s","memoryMb":1,"width":4294967296,"height":1,"fullscreen":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {"number as string", R"({"serverId":"s","memoryMb":"4096","width":1,"height":1,"fullscreen":false})",
       "invalid type: string, expected u64"},
      {"unknown key", R"({"serverId":"s","memoryMb":1,"width":1,"height":1,"fullscreen":false,"x":1})",
       "unknown field `x`, expected one of `serverId`, `memoryMb`, `width`, `height`, `fullscreen`"},
      {"unknown key before mistyped member", R"({"ServerId":"s","memoryMb":-1})",
       "unknown field `ServerId`, expected one of `serverId`, `memoryMb`, `width`, `height`, `fullscreen`"},
      {"string", R"("s")", "invalid type: string, expected struct LaunchRequest"},
      {"null", "null", "invalid type: null, expected struct LaunchRequest"},
      {"number", "7", "invalid type: integer `7`, expected struct LaunchRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_fault(c.text), std::optional<std::string>(c.fault)) << c.name;
}

TEST(JsonRecord, SingleFieldRecordLengthTexts) {
  std::string server_id;
  const FieldSpec fields[] = {text_field("serverId", server_id)};
  auto read = [&](std::string_view text) { return read_record(parse_ok(text), "PrepareRequest", fields, UnknownKeys::refuse); };

  EXPECT_FALSE(read(R"(["abc"])"));
  EXPECT_EQ(server_id, "abc");
  EXPECT_EQ(read("[]")->description, "invalid length 0, expected struct PrepareRequest with 1 element");
  EXPECT_EQ(read(R"(["a","b"])")->description, "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(read(R"({"serverId":"a","b":1})")->description, "unknown field `b`, expected `serverId`");
}

TEST(JsonRecord, SkippedUnknownKeysStillNeedEveryField) {
  std::string identifier;
  std::string password;
  const FieldSpec fields[] = {text_field("identifier", identifier), text_field("password", password)};
  auto read = [&](std::string_view text) { return read_record(parse_ok(text), "LoginRequest", fields, UnknownKeys::skip); };

  EXPECT_FALSE(read(R"({"extra":{"x":[1]},"identifier":"me","password":"pw","more":1})"));
  EXPECT_EQ(identifier, "me");
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(read(R"({"identifier":"me","extra":1})")->description, "missing field `password`");
  EXPECT_EQ(read(R"({"identifier":1,"password":"pw"})")->description, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read(R"(["me","pw","x"])")->description, "invalid length 3, expected fewer elements in array");
}

TEST(JsonRecord, OptionalFields) {
  struct Case {
    const char* text;
    bool read;
    std::optional<std::string> email, code, password;
  };
  const std::vector<Case> cases = {
      {R"({"email":"a@b"})", true, "a@b", {}, {}},
      {"{}", true, {}, {}, {}},
      {R"({"code":null,"password":""})", true, {}, {}, ""},
      {R"([null,"c",null])", true, {}, "c", {}},
      {R"({"code":1})", false, {}, {}, {}},
      {R"(["a"])", false, {}, {}, {}},
      {R"({"email":"a","x":null})", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::optional<std::string> email = "stale", code = "stale", password = "stale";
    const FieldSpec fields[] = {optional_text_field("email", email), optional_text_field("code", code),
                                optional_text_field("password", password)};
    auto fault = read_record(parse_ok(c.text), "ResetRequest", fields, UnknownKeys::refuse);
    EXPECT_EQ(!fault, c.read) << c.text;
    if (!c.read) continue;
    EXPECT_EQ(email, c.email) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(password, c.password) << c.text;
  }
}

TEST(JsonRecord, ReadersRunInTheOrderValuesAreMet) {
  std::vector<std::string> calls;
  auto logging = [&calls](std::string_view name, bool optional, bool refuse) {
    return FieldSpec{name, optional, [&calls, name, refuse](const Json* v) -> std::optional<JsonError> {
                       calls.push_back(std::string(name) + (v == nullptr ? ":absent" : ":" + v->dump()));
                       if (refuse) return JsonError{"refused " + std::string(name)};
                       return std::nullopt;
                     }};
  };
  const FieldSpec fields[] = {logging("a", false, false), logging("b", true, false), logging("c", false, false),
                              logging("d", true, false)};
  EXPECT_FALSE(read_record(parse_ok(R"({"c":3,"a":1})"), "R", fields, UnknownKeys::refuse));
  EXPECT_EQ(calls, (std::vector<std::string>{"c:3", "a:1", "b:absent", "d:absent"}));

  calls.clear();
  const FieldSpec stopping[] = {logging("a", false, false), logging("b", false, true), logging("c", false, false)};
  EXPECT_EQ(read_record(parse_ok(R"({"b":2,"a":1,"c":3})"), "R", stopping, UnknownKeys::refuse)->description,
            "refused b");
  EXPECT_EQ(calls, (std::vector<std::string>{"b:2"}));
}

TEST(WriteJson, CompactWithMemberOrderKept) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = Json::array({true, nullptr, "x", 1.5});
  value["m"] = Json::object();
  value["m"]["b"] = -2;
  value["m"]["a"] = Json::object();
  EXPECT_EQ(write_json(value), R"({"z":1,"a":[true,null,"x",1.5],"m":{"b":-2,"a":{}}})");

  const std::string text = R"({"zeta":{"y":1,"b":[{"k":"v","a":0}]},"alpha":[]})";
  EXPECT_EQ(write_json(parse_ok(text)), text);
}

TEST(WriteJson, StringsAreEscapedAndInvalidUtf8Replaced) {
  struct Case {
    std::string input;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"q\"b\\\x01\n", R"("q\"b\\\u0001\n")"},
  };
  for (const auto& c : cases) {
    const std::string written = write_json(Json(c.input));
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(parse_json_strict(written)) << written;
  }
  Json keyed = Json::object();
  keyed["k\xFF"] = 1;
  EXPECT_EQ(write_json(keyed), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(WriteJson, NumbersSurviveWriteAndRead) {
  const std::string text =
      R"({"max":18446744073709551615,"min":-9223372036854775808,"big":9007199254740993,"zero":0,)"
      R"("tenth":0.1,"huge":1e+300,"tiny":5e-324})";
  Json value = parse_ok(text);
  EXPECT_EQ(value["max"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(value["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(value["big"].get<std::uint64_t>(), 9007199254740993U);
  const std::string written = write_json(value);
  EXPECT_EQ(written, text);
  EXPECT_EQ(parse_ok(written), value);
  EXPECT_EQ(write_json(parse_ok("-0")), "0");
}

}  // namespace
}  // namespace varn

namespace varn {
namespace {

TEST(AppendJsonString, EscapesLikeTheWriterIntoAnyStringType) {
  const struct {
    std::string_view input;
    std::string_view written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" and \\ slash", R"("quote \" and \\ slash")"},
      {std::string_view("\x01\n\t\x1f", 4), R"("\u0001\n\t\u001f")"},
      {"кириллица", "\"кириллица\""},
      {"bad \xC3 byte", "\"bad \xEF\xBF\xBD byte\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& row : cases) {
    WipedString wiped;
    append_json_string(wiped, row.input);
    EXPECT_EQ(std::string_view(wiped), row.written) << row.input;
    // The same text as the general writer gives for a string value.
    EXPECT_EQ(write_json(Json(std::string(row.input))), row.written) << row.input;
  }
}

}  // namespace
}  // namespace varn

namespace varn {
namespace {

// The wiped tree is read by the same reader: every text accepted or refused alike, with the
// same fault text, and the same value.
TEST(ParseSecretJson, SameVerdictsAndFaultTextsAsThePlainTree) {
  const std::vector<std::string> texts = {
      R"({"a":[1,-0,2.5,1e3,18446744073709551615,"x\u00e9y",true,null],"b":{"c":{}}})",
      R"({"a":1,"a":2})",
      R"({"x":[{"k":1},{"k":1,"k":2}]})",
      std::string(129, '[') + std::string(129, ']'),
      "\xEF\xBB\xBF{}",
      std::string("{}\0x", 4),
      R"({"password":"unterminated)",
      R"("bad \xC3 byte")",
      R"("\ud800")",
      "1e400",
      "{} {}",
      R"({"a":tru})",
      "",
  };
  for (const auto& text : texts) {
    auto plain = parse_json_strict(text);
    auto wiped = parse_secret_json(text);
    ASSERT_EQ(plain.has_value(), wiped.has_value()) << text;
    if (plain) {
      EXPECT_EQ(write_json(*plain), write_json(to_plain_json(*wiped))) << text;
    } else {
      EXPECT_EQ(plain.error().description, wiped.error().description) << text;
    }
  }
}

// Plain texts are read by a reader of their own that gives up to nlohmann's on anything else;
// the wiped tree is always read by nlohmann's. Both must give the same verdict, fault text and
// value down to each number's kind, above all around where the plain reader gives up.
TEST(ParseJsonStrict, PlainReaderAgreesWithNlohmannsAtItsEdges) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"integers", "[0,-0,7,-7,123456789012345678,-123456789012345678]"},
      {"nineteen and twenty digits", "[1234567890123456789,-1234567890123456789,18446744073709551615]"},
      {"beyond 64 bits", "[18446744073709551616,-9223372036854775809]"},
      {"fraction and exponent", "[1.5,-0.0,1e3,1E-3,0e0]"},
      {"leading zero", "[01]"},
      {"minus alone", "[-]"},
      {"minus before a letter", "[-a]"},
      {"number then letter", "[1x]"},
      {"literals", R"({"t":true,"f":false,"n":null})"},
      {"cut literal", "[tru]"},
      {"literal then letter", "[truex]"},
      {"empty containers", R"({"a":{},"b":[],"c":[{}],"d":[[]]})"},
      {"white space everywhere", " \t\r\n{ \"a\" \n:\t[ 1 , 2 ] ,\r\"b\" : { } } \n"},
      {"escapes", R"({"a":"x\"y\\z\/\n\u00e9\ud83d\ude00"})"},
      {"non-ASCII", "{\"a\":\"\xc3\xa9\"}"},
      {"invalid UTF-8", "{\"a\":\"\xc3\"}"},
      {"control character", "[\"a\tb\"]"},
      {"DEL", "[\"a\x7f" "b\"]"},
      {"unterminated", R"(["abc)"},
      {"unterminated key", R"({"abc)"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", R"({"a":1,})"},
      {"missing colon", R"({"a" 1})"},
      {"missing comma", R"({"a":1 "b":2})"},
      {"key not a string", "{1:2}"},
      {"wrong closer", R"({"a":[1}])"},
      {"unclosed", R"({"a":[1,2])"},
      {"second value", "1 2"},
      {"top-level string", R"("text")"},
      {"top-level number", "42"},
      {"duplicate key", R"({"a":1,"b":{"c":1,"c":2}})"},
      {"nothing", ""},
      {"white space only", " \n"},
      {"depth 128", std::string(128, '[') + std::string(128, ']')},
      {"depth 129", std::string(129, '[') + std::string(129, ']')},
  };
  // A long string (moved into the tree, not copied) and the special bytes at each place of an
  // eight-byte step, where the plain reader looks at eight bytes at once.
  cases.emplace_back("long string", "[\"" + std::string(5000, 'b') + "\"]");
  for (const char* special : {"\\n", "\"", "\x01", "\x7f", "\xc3\xa9", "\xff", "\t"}) {
    for (std::size_t at = 0; at < 17; ++at) {
      cases.emplace_back(std::string("special at ") + std::to_string(at),
                         "[\"" + std::string(at, 'a') + special + std::string(20, 'z') + "\"]");
    }
  }
  for (const auto& [name, text] : cases) {
    auto plain = parse_json_strict(text);
    auto wiped = parse_secret_json(text);
    ASSERT_EQ(plain.has_value(), wiped.has_value()) << name;
    if (plain) {
      EXPECT_TRUE(testing_support::same_kinds(*plain, to_plain_json(*wiped))) << name;
    } else {
      EXPECT_EQ(plain.error().description, wiped.error().description) << name;
    }
    JsonReadOptions shallow;
    shallow.max_depth = 1;
    shallow.duplicates = DuplicateKeys::keep_last;
    auto plain_shallow = parse_json_strict(text, shallow);
    auto wiped_shallow = parse_secret_json(text, shallow);
    ASSERT_EQ(plain_shallow.has_value(), wiped_shallow.has_value()) << name;
    if (plain_shallow) {
      EXPECT_TRUE(testing_support::same_kinds(*plain_shallow, to_plain_json(*wiped_shallow))) << name;
    } else {
      EXPECT_EQ(plain_shallow.error().description, wiped_shallow.error().description) << name;
    }
  }
  // Numbers keep their kinds through the plain reader too.
  const Json numbers = parse_ok("[7,-7,-0]");
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  EXPECT_TRUE(numbers[1].is_number_integer() && !numbers[1].is_number_unsigned());
  EXPECT_TRUE(numbers[2].is_number_integer() && !numbers[2].is_number_unsigned());
}

// Record rules over trees that keep a repeated key: a repeat is refused at the level a record
// reads, and what a skipped member holds is never looked at.
template <class J>
std::optional<JsonError> read_pair(std::string_view text, UnknownKeys unknown) {
  std::string a;
  std::uint64_t n = 0;
  const std::vector<BasicFieldSpec<J>> inner = {text_field<J>("a", a)};
  const BasicFieldSpec<J> fields[] = {
      text_field<J>("a", a),
      u64_field<J>("n", n),
      BasicFieldSpec<J>{"inner", true,
                        [&inner](const J* v) -> std::optional<JsonError> {
                          if (v == nullptr) return std::nullopt;
                          return read_record(*v, "Inner", std::span(inner), UnknownKeys::skip);
                        }},
  };
  JsonReadOptions options;
  options.duplicates = DuplicateKeys::keep;
  std::optional<JsonError> fault;
  if constexpr (std::is_same_v<J, Json>) {
    auto parsed = parse_json_strict(text, options);
    if (!parsed) return parsed.error();
    fault = read_record(*parsed, "Pair", fields, unknown);
  } else {
    auto parsed = parse_secret_json(text, options);
    if (!parsed) return parsed.error();
    fault = read_record(*parsed, "Pair", fields, unknown);
  }
  return fault;
}

TEST(JsonRecord, SkippedMembersHoldAnythingWhileRepeatsAtTheReadLevelAreRefused) {
  struct Case {
    const char* name;
    const char* text;
    UnknownKeys unknown;
    const char* fault;  // nullptr: the record reads
  };
  const std::vector<Case> cases = {
      {"skipped object repeating a key", R"({"a":"x","extra":{"k":1,"k":2},"n":1})", UnknownKeys::skip, nullptr},
      {"repeat deep inside a skipped array", R"({"x":[[{"k":{"j":1,"j":2}}]],"a":"x","n":1})", UnknownKeys::skip,
       nullptr},
      {"skipped member naming a field", R"({"a":"x","n":1,"z":{"a":1,"a":2,"n":"?"}})", UnknownKeys::skip, nullptr},
      {"field given twice", R"({"a":"x","n":1,"a":"y"})", UnknownKeys::skip, "duplicate field `a`"},
      {"field given twice with one value", R"({"n":1,"a":"x","n":1})", UnknownKeys::skip, "duplicate field `n`"},
      {"unknown key twice at the read level", R"({"a":"x","z":1,"n":1,"z":2})", UnknownKeys::skip,
       "duplicate key `z`"},
      {"repeat inside a field read as a record", R"({"a":"x","n":1,"inner":{"a":"p","a":"q"}})", UnknownKeys::skip,
       "duplicate field `a`"},
      {"unknown repeat inside a field read as a record", R"({"a":"x","n":1,"inner":{"a":"p","y":{},"y":[]}})",
       UnknownKeys::skip, "duplicate key `y`"},
      {"skipped inside a field read as a record", R"({"a":"x","n":1,"inner":{"a":"p","y":{"q":1,"q":1}}})",
       UnknownKeys::skip, nullptr},
      {"strict record still refuses the unknown key", R"({"a":"x","n":1,"z":{"k":1,"k":2}})", UnknownKeys::refuse,
       "unknown field `z`, expected one of `a`, `n`, `inner`"},
      {"first fault in text order", R"({"a":1,"a":"x","n":1})", UnknownKeys::skip,
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    for (const bool wiped : {false, true}) {
      auto fault = wiped ? read_pair<SecretJson>(c.text, c.unknown) : read_pair<Json>(c.text, c.unknown);
      if (c.fault == nullptr) {
        EXPECT_FALSE(fault) << c.name << ": " << fault->description;
      } else {
        ASSERT_TRUE(fault) << c.name;
        EXPECT_EQ(fault->description, c.fault) << c.name;
      }
    }
  }
}

TEST(ParseJsonStrict, RepeatedKeysKeptOrTheLastOneCounts) {
  JsonReadOptions keep;
  keep.duplicates = DuplicateKeys::keep;
  auto kept = parse_json_strict(R"({"a":1,"b":{"c":2,"c":3},"a":4})", keep);
  ASSERT_TRUE(kept) << kept.error().description;
  EXPECT_EQ(kept->size(), 3u);
  EXPECT_EQ(unique_member(*kept, "a"), nullptr);
  ASSERT_NE(unique_member(*kept, "b"), nullptr);
  EXPECT_EQ(unique_member(*unique_member(*kept, "b"), "c"), nullptr);
  EXPECT_EQ(unique_member(Json(1), "a"), nullptr);

  // Many members go through the index; a repeat there is kept all the same.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += R"("k7":"again"})";
  auto many = parse_json_strict(large, keep);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 41u);
  EXPECT_EQ(unique_member(*many, "k7"), nullptr);
  EXPECT_EQ(*unique_member(*many, "k8"), 8);

  // A repeat among the first members, where they are still scanned one by one, must not keep a
  // large object from being indexed: 200,000 members read in linear time, the last repeat found.
  std::string wide = R"({"k0":0)";
  for (int i = 1; i < 200000; ++i) {
    wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    if (i == 14) wide += R"(,"k0":0)";  // the sixteenth member is the repeat
  }
  wide += R"(,"k199999":"again"})";
  JsonReadOptions last;
  last.duplicates = DuplicateKeys::keep_last;
  auto wide_kept = parse_json_strict(wide, keep);
  ASSERT_TRUE(wide_kept);
  EXPECT_EQ(wide_kept->size(), 200002u);
  auto wide_last = parse_json_strict(wide, last);
  ASSERT_TRUE(wide_last);
  EXPECT_EQ(wide_last->size(), 200000u);
  EXPECT_EQ(*unique_member(*wide_last, "k199999"), "again");

  auto latest = parse_json_strict(R"({"a":1,"b":[{"c":2,"c":{"d":3}}],"a":4})", last);
  ASSERT_TRUE(latest);
  EXPECT_EQ(write_json(*latest), R"({"a":4,"b":[{"c":{"d":3}}]})");

  // Depth, trailing text and bad strings stay refused whatever a repeat does.
  for (const auto& options : {keep, last}) {
    EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2} x)", options));
    EXPECT_FALSE(parse_json_strict(std::string(129, '[') + std::string(129, ']'), options));
  }
}

}  // namespace
}  // namespace varn
