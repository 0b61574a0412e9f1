// The command contract (testkit/contract/commands.json) run against the real dispatcher: every
// case calls its command through the headless shell, signed in against the loopback fake
// project API, and must get exactly the reply the contract names. The page's fakes run the same
// file (ui/src/native/testing/contract.test.ts), so a check that changes on one side only fails
// one of the two. Cases are grouped by command (and by action for api_action); the groups come
// from the launcher's own tables, so a case added to the file needs no rebuild.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "desktop/app.hpp"
#include "desktop/command_arguments.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/launcher_fixture.hpp"

namespace varn {
namespace {

using testkit::CallOutcome;
using testkit::FakeProjectApi;
using testkit::LauncherFixture;

constexpr std::string_view kMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kLogin = R"({"request": {"identifier": "steve", "password": "correct horse battery"}})";

const Json& contract() {
  static const Json loaded = [] {
    const std::string text = testkit::read_text_file(VARN_COMMAND_CONTRACT);
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
  }();
  return loaded;
}

// {"$repeat": text, "times": n, "prefix"?, "suffix"?} stands for the text n times over.
Json expanded(const Json& value) {
  if (value.is_object() && value.contains("$repeat")) {
    std::string text = value.value("prefix", std::string());
    const std::string piece = value["$repeat"].get<std::string>();
    for (std::uint64_t i = 0; i < value["times"].get<std::uint64_t>(); ++i) text += piece;
    text += value.value("suffix", std::string());
    return Json(std::move(text));
  }
  Json out = value;
  if (out.is_object() || out.is_array()) {
    for (auto& member : out) member = expanded(member);
  }
  return out;
}

// The group a case runs in: "unknown", a command, or "api_action." and the action it names.
std::string group_of(const Json& item) {
  if (item.value("unknown", false)) return "unknown";
  const std::string command = item["command"].get<std::string>();
  if (command == "api_action") {
    const Json& args = item["args"];
    if (args.is_object() && args.contains("action") && args["action"].is_string()) {
      const std::string action = args["action"].get<std::string>();
      if (std::find(std::begin(kActionNames), std::end(kActionNames), action) != std::end(kActionNames)) {
        return "api_action." + action;
      }
    }
  }
  return command;
}

std::vector<std::string> groups() {
  std::vector<std::string> out{"unknown"};
  for (std::string_view name : command_names()) out.emplace_back(name);
  for (std::string_view action : kActionNames) out.push_back("api_action." + std::string(action));
  return out;
}

// The refusals a case's command may give from its input alone: the command's and its action's.
std::vector<std::string> checks_of(const Json& item) {
  std::vector<std::string> out;
  const Json& command = contract()["commands"][item["command"].get<std::string>()];
  for (const Json& id : command["checks"]) out.push_back(id.get<std::string>());
  const std::string group = group_of(item);
  if (group.starts_with("api_action.")) {
    for (const Json& id : contract()["actions"][group.substr(11)]["checks"]) out.push_back(id.get<std::string>());
  }
  return out;
}

Json refusal_record(const std::string& id) {
  const Json& refusal = contract()["refusals"][id];
  Json out = Json::object();
  out["code"] = refusal["code"];
  out["message"] = refusal["message"];
  out["recoverable"] = false;
  return out;
}

class CommandContract : public ::testing::TestWithParam<std::string> {
 protected:
  CommandContract()
      : launcher(api.policy_text(), [this](SetupOptions& options) {
          options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
          // A checkout's payment page and a bot link end here, never in a real browser.
          options.state.open_browser = [this](const Url& url) -> Status {
            std::lock_guard lock(mutex);
            opened.push_back(url.href());
            return {};
          };
        }) {}

  // Every case starts signed in: a case before it may have signed out or in as someone else.
  void sign_in() {
    auto signed_in = launcher.call("authenticate_project", std::string(kLogin));
    ASSERT_TRUE(signed_in && signed_in->ok) << (signed_in ? signed_in->json_text : "no command");
  }

  void run_case(const Json& item) {
    const std::string command = item["command"].get<std::string>();
    // A case may set what the project answers on some paths; the defaults come back after it.
    std::vector<std::string> served;
    if (item.contains("project")) {
      for (const auto& [path, body] : item["project"].items()) {
        api.set_community_body(path, write_json(body));
        served.push_back(path);
      }
    }
    const std::optional<CallOutcome> outcome = launcher.call(command, write_json(expanded(item["args"])));
    for (const std::string& path : served) api.set_community_body(path, FakeProjectApi::community_body(path));
    if (item.value("unknown", false)) {
      EXPECT_FALSE(outcome.has_value()) << "the dispatcher took it";
      return;
    }
    ASSERT_TRUE(outcome.has_value()) << "not a command";
    auto reply = parse_json_strict(outcome->json_text);
    ASSERT_TRUE(reply.has_value()) << outcome->json_text;
    const bool argument_fault = !outcome->ok && reply->is_string();
    if (item.contains("argument")) {
      const std::string prefix = "invalid args `" + item["argument"].get<std::string>() + "` for command `" + command + "`: ";
      ASSERT_TRUE(argument_fault) << outcome->json_text;
      EXPECT_TRUE(reply->get<std::string>().starts_with(prefix)) << outcome->json_text;
      return;
    }
    if (item.contains("refused")) {
      EXPECT_FALSE(outcome->ok) << outcome->json_text;
      EXPECT_EQ(write_json(*reply), write_json(refusal_record(item["refused"].get<std::string>())));
      return;
    }
    ASSERT_TRUE(item.value("passes", false)) << "a case says passes, refused, argument or unknown";
    EXPECT_FALSE(argument_fault) << outcome->json_text;
    if (!outcome->ok && reply->is_object()) {
      for (const std::string& id : checks_of(item)) {
        EXPECT_NE(write_json(*reply), write_json(refusal_record(id))) << "refused by its own check " << id;
      }
    }
    if (item.contains("relayed")) {
      // Member order aside, the reply is exactly what the case says the launcher hands on.
      ASSERT_TRUE(outcome->ok) << outcome->json_text;
      EXPECT_EQ(nlohmann::json::parse(write_json(*reply)), nlohmann::json::parse(write_json(item["relayed"])))
          << outcome->json_text;
    }
    if (item.contains("reply")) {
      ASSERT_TRUE(outcome->ok) << outcome->json_text;
      const Json& shape = item["reply"];
      if (shape.is_null()) {
        EXPECT_TRUE(reply->is_null()) << outcome->json_text;
      } else {
        ASSERT_TRUE(reply->is_object()) << outcome->json_text;
        std::vector<std::string> keys;
        for (const auto& [key, value] : reply->items()) keys.push_back(key);
        std::vector<std::string> expected = shape["keys"].get<std::vector<std::string>>();
        std::sort(keys.begin(), keys.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected) << outcome->json_text;
      }
    }
  }

  FakeProjectApi api;
  std::mutex mutex;
  std::vector<std::string> opened;
  LauncherFixture launcher;
};

TEST_P(CommandContract, EveryCaseGetsTheReplyTheContractNames) {
  ASSERT_TRUE(launcher.app) << launcher.error->code;
  api.accept_sign_in();
  std::size_t ran = 0;
  for (const Json& item : contract()["cases"]) {
    if (group_of(item) != GetParam()) continue;
    SCOPED_TRACE(item["name"].get<std::string>());
    sign_in();
    run_case(item);
    ++ran;
  }
  EXPECT_GT(ran, 0u) << "no case for " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Groups, CommandContract, ::testing::ValuesIn(groups()),
                         [](const ::testing::TestParamInfo<std::string>& group) {
                           std::string name = group.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST(CommandContractFile, NamesTheLauncherCommandsActionsAndResourcesInItsOwnOrder) {
  ASSERT_TRUE(contract().contains("cases")) << "the contract file did not read";
  std::vector<std::string> commands;
  for (const auto& [name, entry] : contract()["commands"].items()) commands.push_back(name);
  EXPECT_EQ(commands, std::vector<std::string>(command_names().begin(), command_names().end()));
  EXPECT_EQ(contract()["names"]["Action"].get<std::vector<std::string>>(),
            std::vector<std::string>(std::begin(kActionNames), std::end(kActionNames)));
  EXPECT_EQ(contract()["names"]["Resource"].get<std::vector<std::string>>(),
            std::vector<std::string>(std::begin(kResourceNames), std::end(kResourceNames)));
  std::vector<std::string> actions;
  for (const auto& [name, entry] : contract()["actions"].items()) actions.push_back(name);
  EXPECT_EQ(actions, std::vector<std::string>(std::begin(kActionNames), std::end(kActionNames)));
}

// A reply channel that notes the thread it was answered on.
class ThreadReply : public ReplyChannel {
 public:
  void resolve(std::string) override { settle(); }
  void reject(std::string) override { settle(); }
  std::optional<std::thread::id> thread() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return thread_.has_value(); });
    return thread_;
  }

 private:
  void settle() {
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::thread::id> thread_;
};

TEST(CommandContractFile, TheSynchronousCommandsAnswerOnTheCallingThreadAndTheRestOnTheRunTime) {
  FakeProjectApi api;
  LauncherFixture launcher(api.policy_text());
  ASSERT_TRUE(launcher.app);
  for (const auto& [name, entry] : contract()["commands"].items()) {
    SCOPED_TRACE(name);
    // Arguments every command can read past: a task that then fails still answers off this thread.
    auto reply = std::make_shared<ThreadReply>();
    CommandCall call{name, SecretString(std::string_view("{}")), testkit::main_window(), reply};
    ASSERT_TRUE(dispatch_command(*launcher.app, std::move(call)));
    const auto thread = reply->thread();
    ASSERT_TRUE(thread.has_value());
    EXPECT_EQ(*thread == std::this_thread::get_id(), entry["sync"].get<bool>());
  }
}

TEST(CommandContractFile, EveryCaseHasAGroupAndEveryCheckACaseThatMeetsIt) {
  ASSERT_TRUE(contract().contains("cases"));
  const std::vector<std::string> known = groups();
  std::set<std::pair<std::string, std::string>> met;  // group, refusal id
  std::set<std::string> names;
  for (const Json& item : contract()["cases"]) {
    const std::string name = item["name"].get<std::string>();
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(name).second) << "two cases of one name";
    const std::string group = group_of(item);
    EXPECT_NE(std::find(known.begin(), known.end(), group), known.end()) << "a case no group runs";
    if (!item.contains("refused")) continue;
    const std::string id = item["refused"].get<std::string>();
    const auto checks = checks_of(item);
    EXPECT_NE(std::find(checks.begin(), checks.end(), id), checks.end()) << id << " is not a check of its command";
    met.insert({group, id});
  }
  for (const auto& [command, entry] : contract()["commands"].items()) {
    if (command == "api_action") continue;
    for (const Json& id : entry["checks"]) EXPECT_TRUE(met.contains({command, id.get<std::string>()})) << command << " " << id;
  }
  for (const auto& [action, entry] : contract()["actions"].items()) {
    for (const Json& id : entry["checks"]) {
      EXPECT_TRUE(met.contains({"api_action." + action, id.get<std::string>()})) << action << " " << id;
    }
  }
}

}  // namespace
}  // namespace varn
