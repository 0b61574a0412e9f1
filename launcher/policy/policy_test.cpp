/*
 * Tests load_policy, the file kind names, clone_policy and the two policy texts:
 * production_policy.json beside this source and the text compiled into the build. Most cases start
 * from good_policy(), change the JSON value, dump it to text and load that, so they pass through
 * the real reader. The table test pins which fault is reported first, and the later tests pin the
 * loaded values. The expected messages are written out here again, so a change to a message in the
 * program has to be repeated in kMessages.
 */
#include "policy/policy.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varn {
namespace {

using Json = nlohmann::ordered_json;

// Keyed by error code. The table test looks codes up with at(), which throws for a code that has
// no entry, so a row with a new code needs its message added here.
const std::map<std::string, std::string> kMessages = {
    {"INVALID_RESPONSE", "Ответ не соответствует ожидаемому формату."},
    {"INVALID_POLICY", "Лимиты политики выходят за безопасные границы."},
    {"INVALID_SOURCE_URL", "Некорректный URL источника."},
    {"INSECURE_SOURCE", "Разрешены только HTTPS URL без credentials и fragment."},
    {"INVALID_SOURCE_ORIGIN", "Approved origin должен содержать только HTTPS host и port."},
    {"SOURCE_NOT_APPROVED", "Источник не имеет ссылки на решение владельца или разрешённых типов файлов."},
};

// In nlohmann's brace syntax a list whose items are all pairs starting with a string becomes an
// object, and any other list an array. So the outer braces give an object while {"mod", "library"}
// stays an array of two names.
Json good_source() {
  return {{"origin", "https://cdn.example.org"},
          {"kinds", {"mod", "library"}},
          {"official_project_url", "https://example.org/project"},
          {"owner_approval_reference", "decision-42"}};
}

// A policy that loads, with one source, so each row changes exactly what it is about.
Json good_policy() {
  // The byte and file limits sit exactly on their ceilings, so a row that adds one, such as
  // 4194305 manifest bytes, is just over the edge. This also makes the unchanged policy a test
  // that the ceilings themselves are allowed.
  return {{"api_origin", "https://api.example.org"},
          {"approved_sources", Json::array({good_source()})},
          {"manifest_public_keys", {{"k1", "AAAA"}}},
          {"minimum_sequence", {{"stable", 3}}},
          {"max_manifest_bytes", 4194304},
          {"max_file_bytes", 2147483648},
          {"max_build_bytes", 34359738368},
          {"max_files", 100000},
          {"download_concurrency", 4},
          {"microsoft_client_id", nullptr}};
}

// One row of the table test. A row with neither change nor text loads good_policy() as it stands.
struct LoadCase {
  const char* name;
  std::function<void(Json&)> change;  // applied to good_policy(); ignored when text is set
  const char* text;                   // a raw text, for faults JSON values cannot express
  const char* code;                   // "" when the policy loads
};

// Many rows carry two faults on purpose. The two would give different codes, so the code that
// comes back shows which check ran first. For instance max_files 0 together with an http origin
// must give INVALID_POLICY, not INSECURE_SOURCE.
TEST(LoadPolicy, ChecksInOrderAndStopsAtTheFirstFault) {
  const auto set = [](const char* key, Json value) {
    // Captured by value, because the returned function runs long after set() has returned.
    // Assigning to a key that is not there adds it, which is how the row with the key "extra" is
    // made.
    return [key, value](Json& p) { p[key] = value; };
  };
  const auto set_source = [](const char* key, Json value) {
    // Index 0 is there because good_policy() has one source. As with set(), an unknown key such as
    // "note" is added.
    return [key, value](Json& p) { p["approved_sources"][0][key] = value; };
  };
  // The limit rows try both sides of an edge: concurrency 0 and 9 fail where 1 and 8 load, and
  // max_files 0 and 100001 fail where 1 loads.
  const LoadCase cases[] = {
      {"the good policy", nullptr, nullptr, ""},
      // Limits.
      {"concurrency 0", set("download_concurrency", 0), nullptr, "INVALID_POLICY"},
      {"concurrency 9", set("download_concurrency", 9), nullptr, "INVALID_POLICY"},
      {"concurrency 1", set("download_concurrency", 1), nullptr, ""},
      {"concurrency 8", set("download_concurrency", 8), nullptr, ""},
      {"max_files 0", set("max_files", 0), nullptr, "INVALID_POLICY"},
      {"max_files 100001", set("max_files", 100001), nullptr, "INVALID_POLICY"},
      {"max_files 1", set("max_files", 1), nullptr, ""},
      {"manifest bytes one over", set("max_manifest_bytes", 4194305), nullptr, "INVALID_POLICY"},
      {"manifest bytes 0", set("max_manifest_bytes", 0), nullptr, ""},
      {"file bytes one over", set("max_file_bytes", 2147483649), nullptr, "INVALID_POLICY"},
      {"build bytes one over", set("max_build_bytes", 34359738369), nullptr, "INVALID_POLICY"},
      {"byte limits all 0", [](Json& p) { p["max_file_bytes"] = 0; p["max_build_bytes"] = 0; }, nullptr, ""},
      // Order: limits before the origin, the origin before the sources, sources in list order.
      {"bad limit and bad origin", [](Json& p) { p["max_files"] = 0; p["api_origin"] = "http://a"; },
       nullptr, "INVALID_POLICY"},
      {"bad origin and bad first source",
       [](Json& p) { p["api_origin"] = "http://a"; p["approved_sources"][0]["origin"] = "https://a/x"; },
       nullptr, "INSECURE_SOURCE"},
      {"blank first source before bad second",
       [](Json& p) {
         // If all origins were checked before any reference, the second source's "nonsense" would
         // win and the code would be INVALID_SOURCE_URL.
         p["approved_sources"][0]["owner_approval_reference"] = " ";
         p["approved_sources"].push_back(good_source());
         p["approved_sources"][1]["origin"] = "nonsense";
       },
       nullptr, "SOURCE_NOT_APPROVED"},
      {"bad first source before blank second",
       [](Json& p) {
         // The mirror of the row above: the second source would give SOURCE_NOT_APPROVED for its
         // empty kinds, but the first one's origin must be reported.
         p["approved_sources"][0]["origin"] = "nonsense";
         p["approved_sources"].push_back(good_source());
         p["approved_sources"][1]["kinds"] = Json::array();
       },
       nullptr, "INVALID_SOURCE_URL"},
      {"origin before official url",
       [](Json& p) {
         // The path /x makes this origin INVALID_SOURCE_ORIGIN, while the http project URL would
         // give INSECURE_SOURCE, so the two checks cannot be confused.
         p["approved_sources"][0]["origin"] = "https://a/x";
         p["approved_sources"][0]["official_project_url"] = "http://a";
       },
       nullptr, "INVALID_SOURCE_ORIGIN"},
      {"official url before the reference",
       [](Json& p) {
         // An empty reference counts as blank and would give SOURCE_NOT_APPROVED, but the project
         // URL is checked before it.
         p["approved_sources"][0]["official_project_url"] = "http://a";
         p["approved_sources"][0]["owner_approval_reference"] = "";
       },
       nullptr, "INSECURE_SOURCE"},
      // api_origin forms.
      {"api_origin absent", [](Json& p) { p.erase("api_origin"); }, nullptr, ""},
      {"api_origin null", set("api_origin", nullptr), nullptr, ""},
      {"api_origin with trailing slash", set("api_origin", "https://api.example.org/"), nullptr, ""},
      {"api_origin with a port", set("api_origin", "https://api.example.org:8443"), nullptr, ""},
      {"api_origin with a path", set("api_origin", "https://api.example.org/api"), nullptr, "INVALID_SOURCE_ORIGIN"},
      {"api_origin with an empty query", set("api_origin", "https://api.example.org/?"), nullptr, "INVALID_SOURCE_ORIGIN"},
      {"api_origin with a query", set("api_origin", "https://api.example.org?a=1"), nullptr, "INVALID_SOURCE_ORIGIN"},
      {"api_origin with an empty fragment", set("api_origin", "https://api.example.org/#"), nullptr, "INSECURE_SOURCE"},
      {"api_origin with a user", set("api_origin", "https://u@api.example.org"), nullptr, "INSECURE_SOURCE"},
      {"api_origin with a password", set("api_origin", "https://:p@api.example.org"), nullptr, "INSECURE_SOURCE"},
      {"api_origin over http", set("api_origin", "http://api.example.org"), nullptr, "INSECURE_SOURCE"},
      {"api_origin host ending in a dot", set("api_origin", "https://api.example.org."), nullptr, "INSECURE_SOURCE"},
      {"api_origin not a URL", set("api_origin", "api.example.org"), nullptr, "INVALID_SOURCE_URL"},
      {"microsoft_client_id absent", [](Json& p) { p.erase("microsoft_client_id"); }, nullptr, ""},
      {"microsoft_client_id text", set("microsoft_client_id", "not checked here"), nullptr, ""},
      // Sources.
      {"reference of spaces and tabs", set_source("owner_approval_reference", " \t\n "), nullptr, "SOURCE_NOT_APPROVED"},
      {"reference of U+3000 and U+00A0", set_source("owner_approval_reference", "\u3000\u00a0"), nullptr,
       "SOURCE_NOT_APPROVED"},
      {"reference with white space around text", set_source("owner_approval_reference", "\u3000x "), nullptr, ""},
      {"empty kinds", set_source("kinds", Json::array()), nullptr, "SOURCE_NOT_APPROVED"},
      {"kind listed twice", set_source("kinds", {"mod", "mod"}), nullptr, ""},
      {"official url with path and query", set_source("official_project_url", "https://example.org/p?x=1"),
       nullptr, ""},
      {"official url with a fragment", set_source("official_project_url", "https://example.org/p#top"), nullptr,
       "INSECURE_SOURCE"},
      {"duplicate sources", [](Json& p) { p["approved_sources"].push_back(good_source()); }, nullptr, ""},
      {"no sources", set("approved_sources", Json::array()), nullptr, ""},
      {"key that is not Base64", [](Json& p) { p["manifest_public_keys"]["k2"] = "!!"; }, nullptr, ""},
      // Reading.
      {"key outside the ten", set("extra", 1), nullptr, "INVALID_RESPONSE"},
      {"missing max_files", [](Json& p) { p.erase("max_files"); }, nullptr, "INVALID_RESPONSE"},
      {"missing approved_sources", [](Json& p) { p.erase("approved_sources"); }, nullptr, "INVALID_RESPONSE"},
      {"negative max_files", set("max_files", -1), nullptr, "INVALID_RESPONSE"},
      {"fractional max_files", set("max_files", 1.5), nullptr, "INVALID_RESPONSE"},
      {"max_files as text", set("max_files", "5"), nullptr, "INVALID_RESPONSE"},
      {"api_origin as a number", set("api_origin", 5), nullptr, "INVALID_RESPONSE"},
      {"manifest keys as an array", set("manifest_public_keys", Json::array()), nullptr, "INVALID_RESPONSE"},
      {"manifest key value not text", [](Json& p) { p["manifest_public_keys"]["k1"] = 1; }, nullptr,
       "INVALID_RESPONSE"},
      {"negative floor", [](Json& p) { p["minimum_sequence"]["beta"] = -1; }, nullptr, "INVALID_RESPONSE"},
      {"kind in another case", set_source("kinds", {"Mod"}), nullptr, "INVALID_RESPONSE"},
      {"kind outside the eight", set_source("kinds", {"plugin"}), nullptr, "INVALID_RESPONSE"},
      {"source with a fifth key", set_source("note", "x"), nullptr, "INVALID_RESPONSE"},
      {"source without a reference",
       [](Json& p) { p["approved_sources"][0].erase("owner_approval_reference"); }, nullptr, "INVALID_RESPONSE"},
      {"source reference null", set_source("owner_approval_reference", nullptr), nullptr, "INVALID_RESPONSE"},
      {"not an object", nullptr, "[]", "INVALID_RESPONSE"},
      {"empty text", nullptr, "", "INVALID_RESPONSE"},
      {"repeated top-level key", nullptr,
       R"({"api_origin":null,"api_origin":null,"approved_sources":[],"manifest_public_keys":{},)"
       R"("minimum_sequence":{},"max_manifest_bytes":0,"max_file_bytes":0,"max_build_bytes":0,)"
       R"("max_files":1,"download_concurrency":1})",
       "INVALID_RESPONSE"},
      {"repeated key inside minimum_sequence", nullptr,
       R"({"approved_sources":[],"manifest_public_keys":{},"minimum_sequence":{"a":1,"a":2},)"
       R"("max_manifest_bytes":0,"max_file_bytes":0,"max_build_bytes":0,"max_files":1,"download_concurrency":1})",
       "INVALID_RESPONSE"},
      {"text after the closing brace", nullptr,
       R"({"approved_sources":[],"manifest_public_keys":{},"minimum_sequence":{},"max_manifest_bytes":0,)"
       R"("max_file_bytes":0,"max_build_bytes":0,"max_files":1,"download_concurrency":1} x)",
       "INVALID_RESPONSE"},
      {"white space around the object", nullptr,
       " \n{\"approved_sources\":[],\"manifest_public_keys\":{},\"minimum_sequence\":{},\"max_manifest_bytes\":0,"
       "\"max_file_bytes\":0,\"max_build_bytes\":0,\"max_files\":1,\"download_concurrency\":1}\t\r\n",
       ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.text != nullptr) {
      // Raw text is needed for a repeated key, since a Json object built in code holds a key once,
      // and for text outside the object.
      text = c.text;
    } else {
      // Built afresh for each row, so that one row's change cannot leak into the next.
      Json policy = good_policy();
      // A std::function made from nullptr is empty, and calling it would throw.
      if (c.change) c.change(policy);
      text = policy.dump(2);
    }
    const auto loaded = load_policy(text);
    // Wrapped in std::string so that the text is compared and not the pointer.
    if (std::string(c.code).empty()) {
      // The part after << runs only when the expectation fails, so error() is not touched on a
      // result that holds a value.
      EXPECT_TRUE(loaded.has_value()) << loaded.error();
      continue;
    }
    // A failure here leaves the whole test, so later rows do not run; error() below needs a result
    // without a value.
    ASSERT_FALSE(loaded.has_value());
    // Compares the whole error, message and last member included, not only the code.
    EXPECT_EQ(loaded.error(), (LauncherError{c.code, kMessages.at(c.code), false}));
  }
}

// Loads values that are valid but unusual in form and expects them back untouched, since the
// checks must not rewrite, sort or tidy what the policy says.
TEST(LoadPolicy, KeepsEveryValueAsWritten) {
  Json text = good_policy();
  // Upper case, the default port 443 and the closing slash are all things that normalising a URL
  // may change, so storing the checked form instead of the written one would show here.
  text["api_origin"] = "HTTPS://API.Example.ORG:443/";
  Json second = good_source();
  second["origin"] = "https://CDN.example.org:443";
  // Neither sorted nor unique, so any sorting or removal of repeats in the reader would fail the
  // comparison.
  second["kinds"] = {"config", "asset", "config"};
  second["owner_approval_reference"] = "  decision-43 ";
  text["approved_sources"].push_back(second);
  // The value with a space shows that loading does not decode the keys.
  text["manifest_public_keys"] = {{"b", "bad base64"}, {"a", "AAAA"}};
  // 18446744073709551615 is the largest 64-bit unsigned value. It would not survive a trip through
  // a signed integer or a double. The 0 beside it is the smallest floor.
  text["minimum_sequence"] = {{"stable", 18446744073709551615ull}, {"beta", 0}};
  text["microsoft_client_id"] = "00000000-0000-0000-0000-000000000000";

  const auto loaded = load_policy(text.dump());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  Policy expected;
  expected.api_origin = "HTTPS://API.Example.ORG:443/";
  expected.approved_sources = {
      {"https://cdn.example.org", {FileKind::mod, FileKind::library}, "https://example.org/project", "decision-42"},
      {"https://CDN.example.org:443", {FileKind::config, FileKind::asset, FileKind::config},
       "https://example.org/project", "  decision-43 "},
  };
  // std::map orders by key, so it does not matter that the JSON text has "b" before "a".
  expected.manifest_public_keys = {{"a", "AAAA"}, {"b", "bad base64"}};
  expected.minimum_sequence = {{"beta", 0}, {"stable", 18446744073709551615ull}};
  expected.max_manifest_bytes = 4194304;
  expected.max_file_bytes = 2147483648;
  expected.max_build_bytes = 34359738368;
  expected.max_files = 100000;
  expected.download_concurrency = 4;
  expected.microsoft_client_id = "00000000-0000-0000-0000-000000000000";
  // Policy's comparison is defaulted and covers every member, so a field added to Policy is
  // compared here too.
  EXPECT_EQ(*loaded, expected);
}

TEST(LoadPolicy, ReadsEveryFileKindName) {
  // The rows follow the enum's order, because the last loop compares each row's position with its
  // enum value.
  const std::pair<const char*, FileKind> names[] = {
      {"asset", FileKind::asset},   {"client", FileKind::client}, {"library", FileKind::library},
      {"mod", FileKind::mod},       {"native", FileKind::native}, {"java", FileKind::java},
      {"project_core", FileKind::project_core}, {"config", FileKind::config},
  };
  Json text = good_policy();
  // Drops the two kinds from good_source(), so that the list ends up holding just these eight.
  text["approved_sources"][0]["kinds"] = Json::array();
  for (const auto& [name, kind] : names) {
    text["approved_sources"][0]["kinds"].push_back(name);
    // Checks the name in both directions without JSON; the load below then checks the same names
    // through the reader.
    EXPECT_EQ(file_kind_name(kind), name);
    EXPECT_EQ(parse_file_kind(name), kind);
  }
  const auto loaded = load_policy(text.dump());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Must stop the test on failure, since the loop below indexes eight elements without a bounds
  // check.
  ASSERT_EQ(loaded->approved_sources.at(0).kinds.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(loaded->approved_sources[0].kinds[i], names[i].second);
    EXPECT_EQ(static_cast<std::size_t>(names[i].second), i);  // the index order is fixed
  }
}

// A file that cannot be opened gives an empty string and no error here, so the caller has to
// notice; the size check does.
std::string read_file_text(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are on disk, which the byte count and the exact text
  // comparison below depend on.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BuiltinPolicy, ProductionTextIsTheDocumentedDefault) {
  // __FILE__ is the path given to the compiler, so the source tree must still be reachable there
  // when the test runs.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "production_policy.json";
  const std::string text = read_file_text(path);
  // Counts bytes, so any edit that changes the file's length must change this number too.
  EXPECT_EQ(text.size(), 314u);
  // Pretty-printed with two spaces, keys in the documented order.
  const Json json = Json::parse(text);
  // Json is ordered_json, which keeps keys in file order. The default json type sorts them, which
  // would put download_concurrency third and break the comparison. dump() writes no final newline,
  // so one is added.
  EXPECT_EQ(text, json.dump(2) + "\n");
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_origin", "approved_sources", "manifest_public_keys",
                                            "minimum_sequence", "max_manifest_bytes", "max_file_bytes",
                                            "max_build_bytes", "max_files", "download_concurrency",
                                            "microsoft_client_id"}));

  const auto loaded = load_policy(text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Only the presence of an origin is pinned, while the limits below are pinned to exact values.
  EXPECT_TRUE(loaded->api_origin.has_value());
  EXPECT_TRUE(loaded->approved_sources.empty());
  EXPECT_TRUE(loaded->manifest_public_keys.empty());
  EXPECT_TRUE(loaded->minimum_sequence.empty());
  EXPECT_EQ(loaded->max_manifest_bytes, 4194304u);
  EXPECT_EQ(loaded->max_file_bytes, 2147483648u);
  EXPECT_EQ(loaded->max_build_bytes, 34359738368u);
  EXPECT_EQ(loaded->max_files, 100000u);
  EXPECT_EQ(loaded->download_concurrency, 4u);
  // The key list above shows that the key is present, so no value here means it is null.
  EXPECT_FALSE(loaded->microsoft_client_id.has_value());
}

// Whatever VARNOLET_POLICY_FILE this build embeds, the program must be able to start with it.
TEST(BuiltinPolicy, CompiledInTextLoads) {
  // Only loading is checked and no values, because the embedded text depends on the build.
  const auto loaded = load_policy(builtin_policy_text());
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
}

TEST(ClonePolicy, CopiesEveryFieldIntoStorageOfItsOwn) {
  Json text = good_policy();
  Json second = good_source();
  second["kinds"] = {"java", "native"};
  text["approved_sources"].push_back(second);
  // Long enough that common string implementations keep it on the heap. A short text may sit
  // inside the string object, where the address comparison below would differ anyway and prove
  // nothing.
  text["manifest_public_keys"]["k2"] = std::string(64, 'B');
  text["minimum_sequence"]["beta"] = 7;
  text["microsoft_client_id"] = "00000000-0000-0000-0000-000000000001";
  auto original = load_policy(text.dump());
  ASSERT_TRUE(original.has_value()) << original.error();

  const Policy clone = clone_policy(*original);
  EXPECT_EQ(clone, *original);
  EXPECT_NE(clone.manifest_public_keys.at("k2").data(), original->manifest_public_keys.at("k2").data());
  // Equal contents at different addresses mean that the list was copied, not shared.
  EXPECT_NE(clone.approved_sources.data(), original->approved_sources.data());

  // Changing the original afterwards leaves the clone as it was.
  const Policy before = clone;
  // The edits reach different depths: an optional, a list inside a source, a text inside a source,
  // map values and a number.
  original->api_origin.reset();
  original->approved_sources[1].kinds.push_back(FileKind::mod);
  original->approved_sources[0].origin += "x";
  // Overwrites a character in place without a new allocation, so storage shared with the clone
  // would show the change.
  original->manifest_public_keys["k2"][0] = 'C';
  original->minimum_sequence["beta"] = 8;
  // Empties the text but leaves the optional holding a value, unlike the reset() above.
  original->microsoft_client_id->clear();
  EXPECT_EQ(clone, before);
}

}  // namespace
}  // namespace varn
