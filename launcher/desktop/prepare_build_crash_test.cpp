// The launcher killed (SIGKILL) in the middle of an installation, and started again. A child
// process runs the launcher without its window (testkit/programs/headless_launcher): the setup
// step over a data folder, a sign-in, two downloads at a time, and prepare_build, against an
// origin that trickles the large files out so each one lasts a few hundred milliseconds. Each
// round waits for a "downloading" report past its own share of the bytes, freezes the origin
// and kills the child there: the kill lands inside the downloads however loaded the machine
// is, with files in place, one cut part-way and others not begun. What the kill left on disk
// decides what the next start may fetch: nothing for a file in place or fully staged, the
// missing tail (an open range) for a partial staging file, the whole file otherwise. The next
// prepare_build, in this process over the same folder, must finish, fetch exactly that, and
// leave the tree the manifest signs.

// The account fakes bring cpp-httplib with TLS; they come before the test kit's servers.
#include "auth/testing/fake_project_accounts.hpp"
#include "auth/testing/loopback_https.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// The large files go out a piece at a time: 8 KiB, then 40 ms, so the smallest lasts 200 ms.
constexpr std::uint64_t kPieceBytes = 8 * 1024;
constexpr std::chrono::milliseconds kPiecePause{40};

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
    // Their lengths differ so that, two at a time, one of them is always part-way when the
    // other ends.
    for (const std::size_t pieces : {6, 11, 9, 14}) {
      large.push_back(builder.files().size());
      builder.add_file("assets/objects/big-" + std::to_string(large.size() - 1), "asset", pieces * kPieceBytes);
    }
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
  // The first request for each large file trickles; `script` starts the count of requests anew.
  void pace_large_files() {
    for (const std::size_t index : large) {
      origin.script(route_of(builder.files()[index]),
                    {testkit::OriginStep(testkit::OriginStep::Kind::trickle, 0, {}, kPieceBytes, kPiecePause)});
    }
  }
  void serve_at_once() {
    for (const std::size_t index : large) origin.script(route_of(builder.files()[index]), {});
  }
  // True once the origin answers nothing: every connection of the killed child has given up,
  // so its counts stay as they are.
  bool origin_idle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (origin.in_flight() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
        Json::array({"set_download_settings", R"({"request": {"concurrency": 2, "limitKibPerSecond": 0}})"}),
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
  std::vector<std::size_t> large;  // indexes of the large files in the builder's list
  std::string policy;
};

struct Progress {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

// "state downloading <completed> <total>", as the headless launcher prints a report.
std::optional<Progress> downloading_progress(std::string_view line) {
  constexpr std::string_view prefix = "state downloading ";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  Progress progress;
  const char* end = line.data() + line.size();
  auto [space, first_error] = std::from_chars(line.data(), end, progress.completed);
  if (first_error != std::errc() || space == end || *space != ' ') return std::nullopt;
  auto [last, second_error] = std::from_chars(space + 1, end, progress.total);
  if (second_error != std::errc() || last != end) return std::nullopt;
  return progress;
}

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

// Reads the child's lines until a "downloading" report with at least `share` of the bytes done
// and some still to come; none when the downloads end (the final report) or the child stops
// first. Every line read goes into `said`.
std::optional<Progress> wait_for_progress(testkit::KillableChild& launcher, double share, std::string& said) {
  std::optional<std::string> line;
  while ((line = launcher.next_line(std::chrono::seconds(20)))) {
    said += *line + "\n";
    if (line->starts_with("reply ")) break;
    const std::optional<Progress> progress = downloading_progress(*line);
    if (!progress || progress->total == 0) continue;
    if (progress->completed >= progress->total) break;
    if (progress->completed > 0 && static_cast<double>(progress->completed) >= share * static_cast<double>(progress->total)) {
      return progress;
    }
  }
  return std::nullopt;
}

TEST_F(PrepareBuildCrash, EachNextPrepareFetchesOnlyWhatTheKillLeftMissingAndFinishes) {
  const fs::path config = write_child_config();
  int unbegun_rounds = 0;
  int large_whole_rounds = 0;
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    fs::remove_all(instance());  // each run starts with nothing installed
    // From a tenth of the bytes to four fifths: early kills find large files not begun, late
    // ones find some whole.
    const double share = 0.1 + 0.08 * (round - 1);
    pace_large_files();
    std::optional<Progress> cut;
    std::string said;
    {
      testkit::KillableChild launcher(VARN_HEADLESS_LAUNCHER, {config.string()});
      ASSERT_TRUE(launcher.started());
      ASSERT_TRUE(start_prepare(launcher, said)) << said;
      cut = wait_for_progress(launcher, share, said);
      // Nothing more leaves the origin: the files stay about where the report found them.
      origin.hold(std::chrono::minutes(1));
      launcher.kill_now();
      origin.resume();
    }
    ASSERT_TRUE(cut) << "no report of " << share << " of the bytes before the downloads ended:\n" << said;
    ASSERT_TRUE(origin_idle()) << "the killed child's downloads are still being answered";
    serve_at_once();
    std::printf("kill %d at %llu of %llu bytes\n", round, static_cast<unsigned long long>(cut->completed),
                static_cast<unsigned long long>(cut->total));

    const std::vector<LeftBehind> left = survey();
    std::vector<std::size_t> requests_before;
    std::uint64_t expected_bytes = 0;
    bool partial = false;
    bool unbegun = false;
    bool large_whole = false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const testkit::BuildFile& file = builder.files()[i];
      requests_before.push_back(origin.requests_for(route_of(file)).size());
      const std::uint64_t staged = left[i].staged.value_or(0);
      if (staged > 0 && staged < file.content.size()) partial = true;
      if (!left[i].in_place && staged == 0) unbegun = true;
      if (std::ranges::count(large, i) != 0 && (left[i].in_place || staged == file.content.size())) large_whole = true;
      if (!left[i].in_place) expected_bytes += file.content.size() - staged;
    }
    EXPECT_TRUE(partial) << "the kill inside the downloads cut no file part-way";
    unbegun_rounds += unbegun;
    large_whole_rounds += large_whole;
    const std::uint64_t bytes_before = origin.body_bytes_sent();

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
  std::printf("kills that left a file not begun: %d, a large file whole: %d, of %d\n", unbegun_rounds,
              large_whole_rounds, kKills);
  // The shares reach both ends of the downloads, or the whole fetch and the file left alone
  // would go untested.
  EXPECT_GT(unbegun_rounds, 0);
  EXPECT_GT(large_whole_rounds, 0);
}

}  // namespace
}  // namespace varn
