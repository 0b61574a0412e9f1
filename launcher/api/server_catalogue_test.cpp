/*
 * Tests the catalogue at two levels. The reading and writing tests pass text straight to
 * read_server_items and write_server_items, with bodies that server_with and items assemble as raw
 * text. The ServerCatalogueTest cases run the coroutines through a real HTTP client against a fake
 * API, where each sets the body or refusal it needs before the call and then checks the result or
 * the recorded requests.
 */
#include "api/server_catalogue.hpp"

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testkit/fake_project_api.hpp"
#include "testkit/test_ca.hpp"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testkit::FakeProjectApi;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Runs a coroutine on its own strand and blocks the test thread until it ends. An exception from
// the task comes out of get(), and a task that hangs becomes a failure after 60 seconds instead of
// stalling the test run.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  auto future = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
  return future.get();
}

// A full server object with one member's value text replaced, dropped ("" value) or added.
std::string server_with(std::string_view key, std::optional<std::string> value) {
  // The replacement is pasted in as raw JSON, so the caller supplies the quotes of a string. That
  // is how a case can tell 25565.0 from "25565" and reach forms that a typed value would not give.
  Json server = Json::parse(FakeProjectApi::server_json(kId));
  std::string text = "{";
  bool first = true;
  bool replaced = false;
  for (const auto& [name, member] : server.items()) {
    std::string item;
    if (name == key) {
      replaced = true;
      // An empty optional drops the member.
      if (!value) continue;
      item = "\"" + name + "\":" + *value;
    } else {
      item = "\"" + name + "\":" + member.dump();
    }
    text += (first ? "" : ",") + item;
    // Cleared only after a member has been written, so dropping the very first one leaves no
    // leading comma.
    first = false;
  }
  // A key the record does not have goes to the end, which is how the cases add unknown members.
  if (!replaced && value) text += ",\"" + std::string(key) + "\":" + *value;
  return text + "}";
}

std::string items(const std::string& servers) { return R"({"items":[)" + servers + "]}"; }

// The rows that repeat a key insert the second copy as text right after the opening brace, since a
// Json object would not hold both. The row with port 70000 puts a good record first, to show that
// it does not survive a bad neighbour. 4294967296 is one more than 32 bits can hold.
TEST(ServerCatalogueReading, OneBadRecordSpoilsTheWholeList) {
  const std::string good = FakeProjectApi::server_json(kId);
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"empty list", R"({"items": []})", true},
      {"full record", items(good), true},
      {"extra plain key", items(server_with("region", "\"eu\"")), true},
      {"extra nested key", items(server_with("extra", R"({"a":[1,{"b":null}]})")), true},
      {"unknown key twice", items(server_with("region", "1").insert(1, R"("region":2,)")), true},
      {"unknown key in Items", R"({"next":null,"items":[]})", true},
      {"optional keys missing", items(server_with("players_online", std::nullopt)), true},
      {"build_id null", items(server_with("build_id", "null")), true},
      {"positional record and list", "[[" + good + "]]", true},
      {"trailing white space", items(good) + " \n\t", true},
      {"port 70000", items(good + "," + server_with("port", "70000")), false},
      {"port -1", items(server_with("port", "-1")), false},
      {"port 25565.0", items(server_with("port", "25565.0")), false},
      {"port in quotes", items(server_with("port", "\"25565\"")), false},
      {"players_max negative", items(server_with("players_max", "-3")), false},
      {"latency_ms too big", items(server_with("latency_ms", "4294967296")), false},
      {"maintenance missing", items(server_with("maintenance", std::nullopt)), false},
      {"status null", items(server_with("status", "null")), false},
      {"maintenance as text", items(server_with("maintenance", "\"false\"")), false},
      {"name twice", items(server_with("name", "\"A\"").insert(1, R"("name":"B",)")), false},
      {"items twice", R"({"items":[],"items":[]})", false},
      {"items missing", R"({"servers":[]})", false},
      {"text after the value", items(good) + " x", false},
      {"second value", items(good) + items(good), false},
      {"not JSON", "<html>", false},
  };
  for (const auto& row : cases) {
    auto servers = read_server_items(row.text);
    EXPECT_EQ(servers.has_value(), row.readable) << row.name << ": " << row.text;
    if (!servers) {
      EXPECT_EQ(servers.error().code, "INVALID_RESPONSE") << row.name;
    }
  }
}

// Objects past a short scan are searched through an index: the same records come out, and a
// known key repeated far from its first is still caught, at every width and depth.
TEST(ServerCatalogueReading, WideObjectsReadLikeNarrowOnes) {
  // `count` members outside the schema, "u0".."u<count-1>", each holding `value`.
  const auto unknown = [](int count, std::string_view value) {
    // The text starts with a comma so that it can follow existing members; cases that put it first
    // in an object cut that off with substr(1). Two calls give the same names, so joining their
    // results repeats them all.
    std::string text;
    for (int i = 0; i < count; ++i) text += ",\"u" + std::to_string(i) + "\":" + std::string(value);
    return text;
  };
  std::string good = FakeProjectApi::server_json(kId);
  good.pop_back();  // open, for members to be added at its end
  // The plain record is the yardstick: readable rows must produce exactly these servers, whatever
  // unknown members surround them.
  const auto narrow = read_server_items(items(good + "}"));
  ASSERT_TRUE(narrow);

  const struct {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"40 unknown members after the fields", items(good + unknown(40, "1") + "}"), true},
      {"40 unknown members before the fields", items("{" + unknown(40, "[]").substr(1) + "," + good.substr(1) + "}"),
       true},
      {"unknown members repeated past the index", items(good + unknown(40, "1") + unknown(40, "{\"a\":2}") + "}"), true},
      {"a nested object of 40 members given twice",
       items(good + ",\"extra\":{" + unknown(40, "null").substr(1) + unknown(40, "true") + "}}"), true},
      {"a repeated unknown object replaced by a scalar", items(good + ",\"x\":{\"a\":1},\"x\":0}"), true},
      {"name again after 40 unknown members", items(good + unknown(40, "1") + ",\"name\":\"B\"}"), false},
      {"port again after 40 repeated unknown members",
       items(good + unknown(40, "1") + unknown(40, "1") + ",\"port\":1}"), false},
      {"40 unknown members in Items", R"({"items":[)" + good + "}]" + unknown(40, "{}") + "}", true},
      {"items again after 40 unknown members in Items", R"({"items":[)" + good + "}]" + unknown(40, "{}") + R"(,"items":[]})",
       false},
      {"40 unknown members in one, a field missing in the next",
       items(good + unknown(40, "1") + "}," + server_with("status", std::nullopt)), false},
  };
  for (const auto& row : cases) {
    auto servers = read_server_items(row.text);
    ASSERT_EQ(servers.has_value(), row.readable) << row.name << ": " << row.text;
    if (servers) {
      // Equality covers all the fields, so an unknown member that overwrote a known one through a
      // wrong index position would show up here.
      EXPECT_EQ(*servers, *narrow) << row.name;
    } else {
      EXPECT_EQ(servers.error().code, "INVALID_RESPONSE") << row.name;
    }
  }
}

// Drops the names from a record and keeps the values in their order. This holds as long as the
// fake writes its members in the order of read_server's field list.
TEST(ServerCatalogueReading, PositionalRecordReadsLikeTheObject) {
  const Json object = Json::parse(FakeProjectApi::server_json(kId));
  Json positional = Json::array();
  for (const auto& [name, value] : object.items()) positional.push_back(value);
  auto from_object = read_server_items(items(object.dump()));
  // Gives three nested arrays: the outer one stands for Items, its single value is the list, and
  // the list's single element is the record.
  auto from_array = read_server_items(Json::array({Json::array({positional})}).dump());
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_object, *from_array);
  // Checks a real value as well, because two records left at their defaults would also be equal,
  // with port 0.
  EXPECT_EQ((*from_object)[0].port, 25565);
}

// The input carries an unknown region key, which must be gone from the output. Two optionals are
// cleared after reading so that both a number and a string are seen to come out as null.
TEST(ServerCatalogueWriting, AllFifteenKeysInOrderAndNoneAsNull) {
  auto servers = read_server_items(items(server_with("region", "\"eu\"")));
  ASSERT_TRUE(servers);
  (*servers)[0].players_online.reset();
  (*servers)[0].image_url.reset();
  // Compares text rather than Json values, so the order of the keys is tested too.
  EXPECT_EQ(write_json(write_server_items(*servers)),
            R"({"items":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","slug":"survival","name":"Survival",)"
            R"("description":"The main world","host":"play.varnolet.test","port":25565,"mode":"survival",)"
            R"("minecraft_version":"1.20.1","build_id":"build-1","status":"online","maintenance":false,)"
            R"("players_online":null,"players_max":100,"latency_ms":35,"image_url":null}]})");
}

// Gives each test its own runtime, fake API and client. The client needs the test authority's
// certificate as an extra root to accept the fake's TLS, and the policy points it at the fake's
// origin.
class ServerCatalogueTest : public ::testing::Test {
 protected:
  ServerCatalogueTest() {
    HttpClientOptions options;
    options.extra_ca_pem = testkit::test_certificates().ca_pem;
    auto policy = std::make_shared<Policy>();
    policy->api_origin = api.origin();
    client = ApiClient{policy, *build_http_client(options)};
  }

  // Blocks until the lookup is done, so the text behind id outlives the coroutine that views it.
  Result<Server> find(std::string_view id) { return run(runtime, find_available_server(client, id)); }

  // Members are destroyed in reverse order, so the client goes first, then the fake API, and the
  // runtime last.
  Runtime runtime;
  FakeProjectApi api;
  ApiClient client;
};

TEST_F(ServerCatalogueTest, ListIsFetchedWithoutTokenAndRelayedInSchemaForm) {
  api.set_servers_body(R"({"items": []})");
  auto empty = run(runtime, list_servers(client));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(write_json(*empty), R"({"items":[]})");

  api.set_servers_body(items(server_with("secret_note", "\"x\"")));
  auto listed = run(runtime, list_servers(client));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(write_json(*listed).find("secret_note"), std::string::npos);
  EXPECT_EQ((*listed)["items"][0]["id"], kId);

  // Taken before the third call below, so it holds just the two requests made so far.
  const auto journal = api.server().journal();
  // Two calls, two requests: the second list was fetched and not taken from the first.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].path, kServersRoute);
  EXPECT_EQ(journal[0].header_count("Authorization"), 0u);

  // Valid JSON followed by other text is refused as a whole, even though the list in front of it
  // would read well.
  api.set_servers_body("{\"items\": [] } trailing");
  auto broken = run(runtime, list_servers(client));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "INVALID_RESPONSE");
}

// A refusal by the API keeps its own code and its recoverable flag; it must not turn into
// INVALID_RESPONSE.
TEST_F(ServerCatalogueTest, CallErrorsPassThroughUnchanged) {
  api.refuse("GET", std::string(kServersRoute), 503, "MAINTENANCE");
  auto listed = run(runtime, list_servers(client));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "MAINTENANCE");
  EXPECT_TRUE(listed.error().recoverable);
}

TEST_F(ServerCatalogueTest, ChoosesTheFirstExactMatchThatIsOnline) {
  const std::string upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The chosen id is listed twice, first online and then offline, so a search that took the last
  // match would fail here. The other id has a capitalised status for the first row below.
  api.set_servers_body(items(FakeProjectApi::server_json(kOtherId, "Online") + "," +
                             FakeProjectApi::server_json(kId, "online") + "," +
                             FakeProjectApi::server_json(kId, "offline")));
  auto chosen = find(kId);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->id, kId);
  EXPECT_EQ(chosen->status, "online");

  // The last two ids are accepted as UUIDs, or the code would be SERVER_ID_INVALID. They are then
  // not found because the comparison is by bytes and not by UUID value.
  const struct {
    const char* name;
    std::string id;
    const char* code;
  } cases[] = {
      {"status with a capital", std::string(kOtherId), "SERVER_UNAVAILABLE"},
      {"upper-case form of a listed id", upper_id, "SERVER_NOT_FOUND"},
      {"32-digit form of a listed id", "0f8fad5bd9cb469fa16570867728950e", "SERVER_NOT_FOUND"},
  };
  for (const auto& row : cases) {
    auto result = find(row.id);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().code, row.code) << row.name;
    EXPECT_FALSE(result.error().recoverable);
  }
}

// The first row has the right status and fails on maintenance alone. The others are not in
// maintenance and fail on status, including one with a trailing space, since the text is not
// trimmed.
TEST_F(ServerCatalogueTest, MaintenanceOrAnyOtherStatusRefusesTheServer) {
  for (const auto& [status, maintenance] : std::vector<std::pair<std::string, bool>>{
           {"online", true}, {"online ", false}, {"offline", false}, {"", false}}) {
    api.set_servers_body(items(FakeProjectApi::server_json(kId, status, maintenance)));
    auto result = find(kId);
    ASSERT_FALSE(result) << '"' << status << '"';
    EXPECT_EQ(result.error().code, "SERVER_UNAVAILABLE");
  }
  api.set_servers_body(R"({"items":[]})");
  // The same id now gives another code, which shows that the refusals above came from a server
  // that was found.
  EXPECT_EQ(find(kId).error().code, "SERVER_NOT_FOUND");
}

TEST_F(ServerCatalogueTest, IdThatIsNoUuidMakesNoRequest) {
  // The third id is one digit short in its last group, and the fourth wraps the 32-digit form in
  // braces.
  for (const char* id : {"abc", "", "0f8fad5b-d9cb-469f-a165-70867728950", "{0f8fad5bd9cb469fa16570867728950e}"}) {
    auto result = find(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().code, "SERVER_ID_INVALID") << id;
  }
  // The count covers all four ids and shows that the check comes before the fetch.
  EXPECT_EQ(api.server().request_count(), 0u);
}

}  // namespace
}  // namespace varn
