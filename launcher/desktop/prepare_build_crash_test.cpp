// The launcher killed (SIGKILL) in the middle of an installation, and started again. A child
// process runs the launcher without its window (testkit/programs/headless_launcher): the setup
// step over a data folder, a sign-in, a download limit that stretches the installation over
// about a third of a second, and prepare_build. It is killed at moments drawn from a fixed seed:
// every other one inside the downloads themselves, which a slow build (a sanitizer's) would
// otherwise rarely reach behind its longer check. What
// the kill left on disk decides what the next start may fetch: nothing for a file in place or
// fully staged, the missing tail (an open range) for a partial staging file, the whole file
// otherwise. The next prepare_build, in this process over the same folder, must finish, fetch
// exactly that, and leave the tree the manifest signs.

// The account fakes bring cpp-httplib with TLS; they come before the test kit's servers.
#include "auth/testing/fake_project_accounts.hpp"
#include "auth/testing/loopback_https.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "builds/build_installation.hpp"
#include "core/protected_secrets.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/killable_child.hpp"
#include "testkit/launcher_fixture.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using auth_testing::FakeAccount;
using auth_testing::FakeProjectAccounts;
using auth_testing::LoopbackHttps;
using auth_testing::RecordedRequest;

constexpr std::string_view kMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kSteveLogin = R"({"request": {"identifier": "steve", "password": "correct horse battery"}})";
const std::string kServerId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr int kKills = 10;

std::string path_of_url(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

// What one file of the manifest was when the launcher died.
struct LeftBehind {
  bool in_place = false;                // the installed file, whole and proved
  std::optional<std::uint64_t> staged;  // the length of its staging file
};

class PrepareBuildCrash : public ::testing::Test {
 protected:
  PrepareBuildCrash() : key(testkit::TestSigningKey::generate("test-key")), builder(builder_options()) {
    // Four larger files beside the builder's small ones: the downloads the kills fall into.
    for (int i = 0; i < 4; ++i) builder.add_file("assets/objects/big-" + std::to_string(i), "asset", 80 * 1024);
    accounts.add_account(FakeAccount{"id-steve", "steve", "steve@example.test", "correct horse battery", false, {}, {}});
    for (const testkit::BuildFile& file : builder.files()) {
      origin.add_file(route_of(file), std::string(file.content.begin(), file.content.end()));
    }
    Json entry = *parse_json_strict(testkit::FakeProjectApi::server_json(kServerId, "online"));
    entry["build_id"] = builder.options().build_id;
    const std::string servers = R"({"items":[)" + write_json(entry) + "]}";
    server.route("GET", "/api/v1/servers", [servers](const RecordedRequest&) { return auth_testing::json_reply(200, servers); });
    const std::string envelope = builder.envelope(key);
    server.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
                 [envelope](const RecordedRequest&) { return auth_testing::json_reply(200, envelope); });
    Json policy_json = builder.policy(key);
    policy_json["api_origin"] = server.base();
    policy = write_json(policy_json);
  }

  testkit::BuildBuilderOptions builder_options() {
    testkit::BuildBuilderOptions options;
    options.origin = origin.origin();
    return options;
  }
  std::string route_of(const testkit::BuildFile& file) const { return path_of_url(builder.url_for(file.path)); }
  fs::path instance() const { return data / "instances" / kServerId; }
  fs::path staging_of(std::size_t index) const {
    const testkit::BuildFile& file = builder.files()[index];
    return instance() / ".varn-staging" / (file.sha256 + "-" + std::to_string(index) + ".part");
  }
  bool in_place(const testkit::BuildFile& file) const {
    const fs::path target = instance() / file.path;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(target, error))) return false;
    return testkit::read_text_file(target) == std::string(file.content.begin(), file.content.end());
  }
  std::vector<LeftBehind> survey() const {
    std::vector<LeftBehind> left;
    for (std::size_t i = 0; i < builder.files().size(); ++i) {
      LeftBehind entry;
      entry.in_place = in_place(builder.files()[i]);
      std::error_code error;
      const auto length = fs::file_size(staging_of(i), error);
      if (!error) entry.staged = length;
      left.push_back(entry);
    }
    return left;
  }
  // The origin's count once the killed child's connections have been given up.
  std::uint64_t settled_bytes_sent() {
    std::uint64_t seen = origin.body_bytes_sent();
    for (int quiet = 0; quiet < 2;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::uint64_t now = origin.body_bytes_sent();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    return seen;
  }

  // The launcher as a child: sign in, the download limit, prepare_build.
  fs::path write_child_config() const {
    Json config = Json::object();
    config["data_dir"] = data.string();
    config["policy"] = policy;
    config["ca_pem"] = testkit::test_certificates().ca_pem;
    config["machine_id"] = std::string(kMachineId);
    config["commands"] = Json::array({
        Json::array({"authenticate_project", std::string(kSteveLogin)}),
        Json::array({"set_download_settings", R"({"request": {"concurrency": 4, "limitKibPerSecond": 256}})"}),
        Json::array({"prepare_build", R"({"request": {"serverId": ")" + kServerId + R"("}})"}),
    });
    const fs::path path = dir / "child.json";
    testkit::write_text_file(path, write_json(config));
    return path;
  }

  testkit::TempDir dir;
  fs::path data = dir / "data";
  LoopbackHttps server;
  FakeProjectAccounts accounts{server};
  testkit::DownloadOrigin origin;
  testkit::TestSigningKey key;
  testkit::BuildBuilder builder;
  std::string policy;
};

// Reads the child's lines until one starts with `prefix`; false when it ends or stalls first.
bool wait_for_line(testkit::KillableChild& launcher, std::string_view prefix) {
  std::optional<std::string> line;
  while ((line = launcher.next_line(std::chrono::seconds(20))) && !line->starts_with(prefix)) {
  }
  return line.has_value();
}

// Starts the launcher child and waits until it sends prepare_build; false (with what it said
// in `said`) when it never gets there.
bool start_prepare(testkit::KillableChild& launcher, std::string& said) {
  if (wait_for_line(launcher, "call prepare_build")) return true;
  launcher.kill_now();  // ended or stuck: what it said is then all there
  for (const std::string& seen : launcher.lines()) said += seen + "\n";
  return false;
}

TEST_F(PrepareBuildCrash, EachNextPrepareFetchesOnlyWhatTheKillLeftMissingAndFinishes) {
  const fs::path config = write_child_config();
  // One run to its end first: how long prepare_build takes here (the check, the downloads at
  // the limit, about a third of a second, the strict scan and the record) and how long its
  // downloads take, so the moments of the kills are fractions of those and fall inside them on
  // a slow machine too.
  using std::chrono::milliseconds;
  milliseconds whole{0};
  milliseconds downloads{0};
  {
    testkit::KillableChild launcher(VARN_HEADLESS_LAUNCHER, {config.string()});
    std::string said;
    ASSERT_TRUE(start_prepare(launcher, said)) << said;
    const auto sent = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> downloading;
    std::optional<std::string> line;
    while ((line = launcher.next_line(std::chrono::seconds(60))) && !line->starts_with("reply prepare_build")) {
      if (!downloading && line->starts_with("state downloading")) downloading = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(line && *line == "reply prepare_build ok") << line.value_or("<no reply>");
    ASSERT_TRUE(downloading) << "an empty folder is downloaded into";
    const auto replied = std::chrono::steady_clock::now();
    whole = std::chrono::duration_cast<milliseconds>(replied - sent);
    downloads = std::chrono::duration_cast<milliseconds>(replied - *downloading);
  }
  std::printf("an uninterrupted prepare_build took %lld ms, its downloads and what follows %lld ms\n",
              static_cast<long long>(whole.count()), static_cast<long long>(downloads.count()));

  std::mt19937 random(21);
  std::uniform_real_distribution<double> moment(0.0, 1.1);
  int partial_rounds = 0;
  int some_in_place_rounds = 0;
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    fs::remove_all(instance());  // each run starts with nothing installed
    const bool into_downloads = round % 2 == 0;
    const milliseconds span = into_downloads ? downloads : whole;
    const auto delay = milliseconds(static_cast<long long>(moment(random) * static_cast<double>(span.count())));
    {
      testkit::KillableChild launcher(VARN_HEADLESS_LAUNCHER, {config.string()});
      ASSERT_TRUE(launcher.started());
      std::string said;
      ASSERT_TRUE(start_prepare(launcher, said)) << said;
      if (into_downloads) {
        ASSERT_TRUE(wait_for_line(launcher, "state downloading"));
      }
      std::this_thread::sleep_for(delay);
      launcher.kill_now();
      std::string reached;
      for (const std::string& seen : launcher.lines()) {
        if (seen.starts_with("state ") || seen.starts_with("reply prepare_build")) reached = seen;
      }
      std::printf("kill %d %lld ms after %s: last seen \"%s\"\n", round, static_cast<long long>(delay.count()),
                  into_downloads ? "the downloads began" : "the call", reached.c_str());
    }

    const std::vector<LeftBehind> left = survey();
    std::vector<std::size_t> requests_before;
    std::uint64_t expected_bytes = 0;
    bool partial = false;
    bool some_in_place = false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const testkit::BuildFile& file = builder.files()[i];
      requests_before.push_back(origin.requests_for(route_of(file)).size());
      if (left[i].in_place) some_in_place = true;
      if (left[i].staged && *left[i].staged > 0 && *left[i].staged < file.content.size()) partial = true;
      if (!left[i].in_place) expected_bytes += file.content.size() - left[i].staged.value_or(0);
    }
    partial_rounds += partial;
    some_in_place_rounds += some_in_place;
    const std::uint64_t bytes_before = settled_bytes_sent();

    {
      // The next start, over the same folder.
      testkit::LauncherFixture next(policy, [this](SetupOptions& options) {
        options.data_dir = data;
        options.state.sessions.read_machine_id = [] { return SysResult<std::string>(std::string(kMachineId)); };
      });
      ASSERT_TRUE(next.app) << next.error->code;
      auto signed_in = next.call("authenticate_project", std::string(kSteveLogin));
      ASSERT_TRUE(signed_in && signed_in->ok) << signed_in->json_text;
      auto prepared = next.call("prepare_build", R"({"request": {"serverId": ")" + kServerId + R"("}})");
      ASSERT_TRUE(prepared && prepared->ok) << (prepared ? prepared->json_text : "<none>");
    }

    for (std::size_t i = 0; i < left.size(); ++i) {
      const testkit::BuildFile& file = builder.files()[i];
      SCOPED_TRACE(file.path);
      const auto sent = origin.requests_for(route_of(file));
      const std::size_t fetched = sent.size() - requests_before[i];
      const std::uint64_t staged = left[i].staged.value_or(0);
      if (left[i].in_place || staged == file.content.size()) {
        EXPECT_EQ(fetched, 0u) << "a file in place or fully staged is not fetched again";
      } else {
        ASSERT_EQ(fetched, 1u);
        if (staged > 0) {
          EXPECT_EQ(sent.back().header("Range"), "bytes=" + std::to_string(staged) + "-") << "a partial file is resumed";
        } else {
          EXPECT_FALSE(sent.back().header("Range")) << "nothing staged: the whole file";
        }
      }
      EXPECT_TRUE(in_place(file)) << "the installed tree matches the manifest";
    }
    EXPECT_EQ(origin.body_bytes_sent() - bytes_before, expected_bytes) << "only what was missing was sent";
    auto revisions = protected_secret_read(data / "secrets", kRevisionsSecretLabel);
    ASSERT_TRUE(revisions && *revisions);
  }
  std::printf("kills that left a partial file: %d, some files in place: %d, of %d\n", partial_rounds,
              some_in_place_rounds, kKills);
  // The seed's moments must reach into the downloads, or the test would prove little.
  EXPECT_GT(partial_rounds, 0);
}

}  // namespace
}  // namespace varn
