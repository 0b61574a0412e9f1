/*
 * Checks URL parsing, serialisation and form pairs, partly against a JSON table and partly against
 * rows written in the tests. The table tests share one loaded copy of the JSON, and each parsed
 * Url is turned into an object with the row's field names so that one comparison covers them all.
 * The other tests cover what that object cannot show or the table does not hold, such as an absent
 * host against an empty one.
 */
#include "base/url.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varn {
namespace {

// The table beside this file is the one the ctest "base_url_cases_match_node" checks against
// Node's URL; here the same rows run through parse_url.
const nlohmann::json& case_table() {
  // Loaded on the first call and shared afterwards. A file that cannot be opened leaves the text
  // empty, and json::parse throws on that, so a missing table fails the tests.
  static const nlohmann::json table = [] {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "url_cases.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }();
  return table;
}

// The fields as Node's URL reports them, so a row compares directly.
nlohmann::json node_view(const Url& url) {
  // An empty part and an absent one both give "", so "x?" and "x" differ here only through href.
  const auto prefixed = [](char mark, const std::optional<std::string>& part) {
    return part && !part->empty() ? std::string(1, mark) + *part : std::string();
  };
  return {{"href", url.href()},
          {"origin", url.origin()},
          {"username", url.username},
          {"password", url.password},
          {"hostname", url.host.value_or("")},
          {"port", url.port ? std::to_string(*url.port) : std::string()},
          {"pathname", url.path},
          {"search", prefixed('?', url.query)},
          {"hash", prefixed('#', url.fragment)}};
}

TEST(UrlCaseTable, EveryRowParsesAsNodeDoes) {
  const auto& rows = case_table().at("urls");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    std::optional<Url> base;
    if (row.contains("base")) {
      base = parse_url(row.at("base").get<std::string>());
      ASSERT_TRUE(base.has_value());
    }
    const auto url = parse_url(row.at("input").get<std::string>(), base ? &*base : nullptr);
    if (row.value("failure", false)) {
      // The streamed href is evaluated only when the expectation fails, which is exactly when url
      // holds a value.
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    nlohmann::json expected;
    for (const char* field :
         {"href", "origin", "username", "password", "hostname", "port", "pathname", "search", "hash"}) {
      // at() throws on a missing field, so an incomplete row fails instead of comparing less.
      expected[field] = row.at(field);
    }
    EXPECT_EQ(node_view(*url), expected);
    // A serialised URL reads back as itself.
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
}

TEST(UrlCaseTable, FormPairsParseAndSerialiseAsNodeDoes) {
  const auto& forms = case_table().at("forms");
  for (const auto& row : forms.at("parse")) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    FormPairs expected;
    // FormPairs is a vector, so the order of pairs and repeated names count in the comparison.
    for (const auto& pair : row.at("pairs")) expected.emplace_back(pair.at(0), pair.at(1));
    EXPECT_EQ(parse_form_pairs(row.at("input").get<std::string>()), expected);
  }
  for (const auto& row : forms.at("serialize")) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    FormPairs pairs;
    for (const auto& pair : row.at("pairs")) pairs.emplace_back(pair.at(0), pair.at(1));
    EXPECT_EQ(serialize_form_pairs(pairs), row.at("output").get<std::string>());
  }
}

// What the API route rule relies on: after parsing, no way of writing a dot segment leaves
// "/api/v1/", and the segments hold no ".." to find.
TEST(Url, TraversalFormsAreResolvedInTheParsedPath) {
  const auto base = parse_url("https://api.example");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* name;
    const char* route;
    const char* path;
  };
  // Each ".." removes one segment: in "/api/v1/%2E./.%2E/x" the first drops "v1" and the second
  // "api", leaving "/x". "..%2Fx" is no dot segment, because %2F is not decoded into a separator.
  const Case cases[] = {
      {"plain", "/api/v1/../x", "/api/x"},
      {"encoded lower", "/api/v1/%2e%2e/x", "/api/x"},
      {"encoded upper and mixed", "/api/v1/%2E./.%2E/x", "/x"},
      {"tab inside", "/api/v1/.\t./x", "/api/x"},
      {"newline inside", "/api/v1/.\n./x", "/api/x"},
      {"backslash separators", "/api/v1\\..\\x", "/api/x"},
      {"encoded slash stays one segment", "/api/v1/..%2Fx", "/api/v1/..%2Fx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = parse_url(c.route, &*base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, c.path);
    // Contains compares whole segments, so "..%2Fx" passes while a bare ".." would fail.
    EXPECT_THAT(url->path_segments(), testing::Not(testing::Contains("..")));
  }
}

TEST(Url, HostAbsentIsNotHostEmpty) {
  struct Case {
    const char* input;
    std::optional<std::string> host;
    bool opaque_path;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"mailto:a@b", std::nullopt, true, {"a@b"}},
      {"foo:/x/y", std::nullopt, false, {"x", "y"}},
      {"foo:///x", "", false, {"x"}},
      {"file:///", "", false, {""}},
      {"foo://h", "h", false, {}},
      {"https://h/a/", "h", false, {"a", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->opaque_path, c.opaque_path);
    EXPECT_EQ(url->path_segments(), c.segments);
  }
}

TEST(Url, IllFormedUtf8CountsAsReplacementCharacter) {
  // Node never sees such bytes (its strings are UTF-16), so these rows live here.
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"https://h/a\xff" "b", "https://h/a%EF%BF%BDb"},
      {"https://h/?\xc3", "https://h/?%EF%BF%BD"},
      {"https://h/\xed\xa0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
      {"https://a\xff.com/", std::nullopt},  // no domain holds U+FFFD
      {std::string("https://h/\0x", 12), "https://h/%00x"},  // a NUL inside is data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    // Stops the test on a mismatch, so below a parsed url implies that c.href holds a value.
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

TEST(Url, AppendFormPairsActsLikeSearchParamsAppend) {
  struct Case {
    const char* input;
    FormPairs pairs;
    const char* href;
  };
  // In the second row "%7e" is decoded to "~" and written back as "%7E", and "b" gains its "=". In
  // the third there are no pairs at all, so the empty query goes and its "?" with it.
  const Case cases[] = {
      {"https://h/api/v1/releases", {{"channel", "beta 1"}}, "https://h/api/v1/releases?channel=beta+1"},
      // The existing query is read and written again in the form encoding.
      {"https://h/x?a=%7e&b", {{"c", "d"}}, "https://h/x?a=%7E&b=&c=d"},
      {"https://h/x?#f", {}, "https://h/x#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    append_form_pairs(*url, c.pairs);
    EXPECT_EQ(url->href(), c.href);
  }
}

}  // namespace
}  // namespace varn
