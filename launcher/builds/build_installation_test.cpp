#include "builds/build_installation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "builds/builds_test_support.hpp"
#include "core/protected_secrets.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

// An allocation that fails on request: set on a thread, the next allocation there throws
// std::bad_alloc, once. The end of an operation publishes its state, and publishing allocates;
// this is how a test makes that publication throw. Everything else goes to malloc as usual.
namespace {
thread_local bool t_fail_next_allocation = false;
}

void* operator new(std::size_t size) {
  if (t_fail_next_allocation) {
    t_fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::run_to_end;
using Kind = testkit::OriginStep::Kind;

HttpClientOptions test_client_options() {
  HttpClientOptions options;
  options.extra_ca_pem = testkit::test_certificates().ca_pem;
  options.use_system_ca_store = false;
  return options;
}

const std::string kServerId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr std::uint64_t kNowSeconds = 1'700'000'000;  // the session store's clock

// A signed build served by a fake project API, its files by a loopback origin.
class BuildInstallation : public ::testing::Test {
 protected:
  BuildInstallation() : key(testkit::TestSigningKey::generate("test-key")), builder(builder_options()) {
    for (const testkit::BuildFile& file : builder.files()) serve(file);
    publish_manifest();
    Json policy_json = builder.policy(key);
    policy_json["api_origin"] = api.origin();
    policy_json["download_concurrency"] = 4;
    policy = std::make_shared<const Policy>(*load_policy(write_json(policy_json)));
    api_client = ApiClient{policy, *build_http_client(test_client_options())};
    pieces.ops = &ops;
    pieces.api = &api_client;
    pieces.policy = policy;
    pieces.data_dir = data;
    pieces.secrets_dir = data / "secrets";
    fs::create_directories(pieces.secrets_dir);
    pieces.download_settings = [this] { return settings; };
    pieces.make_download_client = [] { return build_http_client(test_client_options()); };
    pieces.timings.retry_backoff_base = 10ms;
    pieces.timings.stall_timeout = 30000ms;
    pieces.unix_now = [this] { return static_cast<std::int64_t>(builder.options().generated_at + 60); };
    server.id = kServerId;
    server.build_id = builder.options().build_id;
  }

  testkit::BuildBuilderOptions builder_options() {
    testkit::BuildBuilderOptions options;
    options.origin = origin.origin();
    return options;
  }

  static std::string file_route(const std::string& path) { return "/files/" + path; }
  void serve(const testkit::BuildFile& file) {
    origin.add_file(file_route(file.path), std::string(file.content.begin(), file.content.end()));
  }
  void publish_manifest() {
    api.route("GET", "/api/v1/builds/" + builder.options().build_id + "/manifest",
              testkit::FakeHttpsServer::respond(200, builder.envelope(key)));
  }

  Result<VerifiedBuild> install() { return run_to_end(runtime, install_build(pieces, server)); }
  fs::path instance() const { return data / "instances" / kServerId; }
  std::string installed(const std::string& path) const { return testkit::read_text_file(instance() / path); }
  std::string content_of(const std::string& path) const {
    const auto& bytes = builder.content(path).content;
    return std::string(bytes.begin(), bytes.end());
  }
  std::size_t file_requests() {
    std::size_t count = 0;
    for (const testkit::BuildFile& file : builder.files()) count += origin.requests_for(file_route(file.path)).size();
    return count;
  }
  std::optional<RevisionRecord> stored_revisions() {
    auto loaded = load_revisions(pieces.secrets_dir);
    if (!loaded) return std::nullopt;
    return *loaded;
  }
  std::vector<OperationSnapshot> published() {
    std::lock_guard lock(mutex);
    return snapshots;
  }

  Runtime runtime{RuntimeOptions{2, 4, {}}};
  testkit::TempDir dir;
  fs::path data = dir / "data";
  testkit::DownloadOrigin origin;
  testkit::FakeProjectApi api;
  testkit::TestSigningKey key;
  testkit::BuildBuilder builder;
  SharedPolicy policy;
  ApiClient api_client;
  std::mutex mutex;
  std::vector<OperationSnapshot> snapshots;
  std::vector<std::chrono::steady_clock::time_point> published_at;  // of each snapshot
  std::function<void(const OperationSnapshot&)> on_publish;
  OperationState ops{std::make_shared<StatePublisher>([this](std::string_view, std::string payload) {
    const Json parsed = Json::parse(payload);
    OperationSnapshot seen;
    seen.state = parsed["state"].get<std::string>();
    seen.completed_bytes = parsed["completedBytes"].get<std::uint64_t>();
    seen.total_bytes = parsed["totalBytes"].get<std::uint64_t>();
    seen.message = parsed["message"].get<std::string>();
    seen.bytes_per_second = parsed["bytesPerSecond"].get<std::uint64_t>();
    if (!parsed["etaSeconds"].is_null()) seen.eta_seconds = parsed["etaSeconds"].get<std::uint64_t>();
    {
      std::lock_guard lock(mutex);
      snapshots.push_back(seen);
      published_at.push_back(std::chrono::steady_clock::now());
    }
    if (on_publish) on_publish(seen);
  })};
  DownloadSettings settings{4, 0};
  InstallPieces pieces;
  Server server;
};

TEST_F(BuildInstallation, FreshInstallThenVerifiedInstanceCostsNoDownload) {
  auto built = install();
  ASSERT_TRUE(built) << built.error();
  for (const testkit::BuildFile& file : builder.files()) EXPECT_EQ(installed(file.path), content_of(file.path)) << file.path;
  EXPECT_EQ(built->instance_dir, instance());
  const auto record = stored_revisions();
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->contains("stable"));
  EXPECT_EQ(record->at("stable"), (Revision{builder.options().sequence, built->manifest_sha256}));
  const std::size_t first_requests = file_requests();
  EXPECT_EQ(first_requests, builder.files().size());

  const fs::path record_file = pieces.secrets_dir / "revisions.bin";
  const auto written = fs::last_write_time(record_file);
  struct stat before {};
  ASSERT_EQ(::stat(record_file.c_str(), &before), 0);

  snapshots.clear();
  ASSERT_TRUE(install());
  EXPECT_EQ(file_requests(), first_requests);
  // The revision it already holds is not written again (a write replaces the file).
  struct stat after {};
  ASSERT_EQ(::stat(record_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(record_file), written);
  // One progress update, reporting completion, whatever the time since the start.
  std::vector<OperationSnapshot> downloading;
  for (const auto& s : published()) {
    if (s.state == "downloading") downloading.push_back(s);
  }
  ASSERT_EQ(downloading.size(), 1u);
  EXPECT_EQ(downloading[0].completed_bytes, downloading[0].total_bytes);
  EXPECT_EQ(stored_revisions(), record);
}

TEST_F(BuildInstallation, InterruptedInstallIsResumedBySecondRun) {
  const testkit::BuildFile& victim = builder.files().front();
  origin.script(file_route(victim.path), {{Kind::undeclared, 0, "", 10}, {Kind::undeclared, 0, "", 10},
                                          {Kind::undeclared, 0, "", 10}});
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "DOWNLOAD_INCOMPLETE");
  EXPECT_FALSE(stored_revisions()->contains("stable"));

  ASSERT_TRUE(install());
  const auto sent = origin.requests_for(file_route(victim.path));
  ASSERT_EQ(sent.size(), 4u);
  // Each short attempt resumed from what the one before had written.
  EXPECT_EQ(sent[1].header("Range"), "bytes=10-");
  EXPECT_EQ(sent[3].header("Range"), "bytes=30-");
  EXPECT_EQ(installed(victim.path), content_of(victim.path));
}

TEST_F(BuildInstallation, TamperedAndUnknownFilesAreRepaired) {
  ASSERT_TRUE(install());
  const testkit::BuildFile& victim = builder.files().back();
  testkit::write_text_file(instance() / victim.path, "tampered");
  testkit::write_text_file(instance() / "mods" / "cheat.jar", "unknown");
  const std::size_t before = file_requests();
  ASSERT_TRUE(install());
  EXPECT_EQ(file_requests(), before + 1);
  EXPECT_EQ(installed(victim.path), content_of(victim.path));
  EXPECT_FALSE(fs::exists(instance() / "mods" / "cheat.jar"));
}

TEST_F(BuildInstallation, RevisionRecordGuardsAgainstRollbackAndConflict) {
  const auto write_record = [&](const std::string& text) {
    ASSERT_TRUE(protected_secret_write(pieces.secrets_dir, "revisions",
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  };
  const std::uint64_t sequence = builder.options().sequence;
  struct Case {
    const char* name;
    std::string record;
    const char* code;  // none: success
  };
  const std::string other_hash(64, 'a');
  const std::vector<Case> cases = {
      {"newer stored revision", R"({"stable":{"sequence":)" + std::to_string(sequence + 1) + R"(,"sha256":")" + other_hash + "\"}}",
       "MANIFEST_ROLLBACK_REJECTED"},
      {"same sequence, other payload", R"({"stable":[)" + std::to_string(sequence) + R"(,")" + other_hash + "\"]}",
       "MANIFEST_REVISION_CONFLICT"},
      {"not JSON", "{", "INVALID_RESPONSE"},
      {"repeated sequence", R"({"stable":{"sequence":1,"sequence":2,"sha256":"x"}})", "INVALID_RESPONSE"},
  };
  for (const Case& c : cases) {
    write_record(c.record);
    auto result = install();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_FALSE(fs::exists(data / "instances")) << c.name;
    EXPECT_EQ(file_requests(), 0u) << c.name;
    // The record is never reset by a refusal.
    auto kept = protected_secret_read(pieces.secrets_dir, "revisions");
    ASSERT_TRUE(kept && *kept) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*kept)->data()), (*kept)->size()), c.record) << c.name;
  }

  // Another channel only: no second check, and afterwards both channels are kept.
  write_record(R"({"beta":{"sequence":99,"sha256":")" + other_hash + R"(","note":"skipped"}})");
  ASSERT_TRUE(install());
  const auto record = stored_revisions();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 2u);
  EXPECT_EQ(record->at("beta").sequence, 99u);
}

TEST_F(BuildInstallation, UnreadableStorageNeverCountsAsNoRecord) {
  fs::create_directory(pieces.secrets_dir / "revisions.bin");  // a folder where the record lives
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SECURE_STORAGE_INVALID");
  EXPECT_TRUE(fs::is_directory(pieces.secrets_dir / "revisions.bin"));
}

TEST_F(BuildInstallation, FirstFailureCancelsDownloadsInFlightAndWaitsForThem) {
  // One file stalls after a few bytes; another is refused at once. The refusal must end the
  // installation without waiting for the stall time-out, and the stalled call must be over.
  const auto& files = builder.files();
  origin.script(file_route(files[0].path), {{Kind::stall, 0, "", 5}});
  origin.script(file_route(files[1].path), {{Kind::status, 302}});
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SOURCE_REDIRECT_FORBIDDEN");
  const auto staged = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(instance() / ".varn-staging")) bytes += entry.file_size();
    return bytes;
  };
  const auto at_return = staged();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(staged(), at_return);  // nothing writes after the answer
  EXPECT_FALSE(stored_revisions()->contains("stable"));
}

TEST_F(BuildInstallation, FailedProofEndsTheInstallWhileItsLaneFetchesTheNextFile) {
  // One lane: while the first file is proved on the pool, its lane is already fetching the
  // second, which stalls. The first file's bad hash must end the installation and cancel that
  // fetch too, well before the stall time-out.
  settings = {1, 0};
  const auto& files = builder.files();
  std::string forged = content_of(files[0].path);
  forged[0] = static_cast<char>(forged[0] ^ 0x01);
  origin.add_file(file_route(files[0].path), forged);
  origin.script(file_route(files[1].path), {{Kind::stall, 0, "", 5}});
  const auto started = std::chrono::steady_clock::now();
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "FILE_HASH_MISMATCH");
  EXPECT_LT(std::chrono::steady_clock::now() - started, pieces.timings.stall_timeout / 2);
  EXPECT_FALSE(fs::exists(instance() / files[0].path));
  EXPECT_FALSE(stored_revisions()->contains("stable"));
}

// Every file is sent in four pieces with a pause between them, so each transfer lasts long
// enough for the next ones to start beside it: the downloads must reach the configured number
// at once, and never pass it.
TEST_F(BuildInstallation, StalledDownloadKeepsReportingWhileItsSpeedFallsToZero) {
  // A large file's first megabyte arrives, then nothing until the stall time-out cuts the
  // attempt; the next attempt brings the rest. The page must hear of the stall as it lasts.
  // The megabyte comes a second late: on loopback it would otherwise land within the first
  // 100 ms, whose updates are never published, and so never count as speed.
  const std::string path = "assets/objects/stalled.bin";
  builder.add_file(path, "asset", 4 * 1024 * 1024);
  serve(builder.content(path));
  publish_manifest();
  origin.script(file_route(path), {{Kind::stall, 0, "", 1024 * 1024, 1000ms}});
  pieces.timings.stall_timeout = 6000ms;
  ASSERT_TRUE(install());
  EXPECT_EQ(installed(path), content_of(path));
  ASSERT_EQ(origin.requests_for(file_route(path)).size(), 2u);

  std::vector<OperationSnapshot> seen;
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard lock(mutex);
    seen = snapshots;
    at = published_at;
  }
  // The stall: from the first update that holds the stalled megabyte to the last one before
  // the resumed attempt's bytes.
  std::size_t first = seen.size(), last = 0;
  const std::uint64_t stalled_at = seen.empty() ? 0 : seen.back().total_bytes - (3 * 1024 * 1024);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].state != "downloading" || seen[i].completed_bytes != stalled_at) continue;
    first = std::min(first, i);
    last = i;
  }
  ASSERT_LT(first, seen.size()) << "no update held the stalled bytes";
  EXPECT_GE(at[last] - at[first], 4000ms) << "the stall was not reported while it lasted";
  bool fell_to_zero = false, had_speed = false;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) {
      EXPECT_LE(at[i] - at[i - 1], 1000ms) << "no update for over a second, at " << i;
    }
    had_speed = had_speed || seen[i].bytes_per_second > 0;
    if (seen[i].bytes_per_second == 0 && had_speed) fell_to_zero = true;
  }
  EXPECT_TRUE(had_speed) << "the megabyte that arrived was never shown as a speed";
  EXPECT_TRUE(fell_to_zero) << "the speed never fell to 0 while nothing arrived";
  for (const OperationSnapshot& s : seen) {
    if (s.bytes_per_second == 0) {
      EXPECT_FALSE(s.eta_seconds) << "a time left at speed 0: " << s.completed_bytes;
    }
  }
}

class InstallParallelism : public BuildInstallation, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(InstallParallelism, ReachesTheSettingAndStaysWithinIt) {
  settings = {GetParam(), 0};
  for (const testkit::BuildFile& file : builder.files()) {
    const std::uint64_t piece = std::max<std::uint64_t>(1, (file.content.size() + 3) / 4);
    origin.script(file_route(file.path), {{Kind::trickle, 0, "", piece, 150ms}});
  }
  ASSERT_TRUE(install());
  EXPECT_EQ(origin.peak_in_flight(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, InstallParallelism, ::testing::Values(1u, 2u, 4u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& row) {
                           return "at_most_" + std::to_string(row.param);
                         });

TEST_F(BuildInstallation, SettingsCopyIsCheckedAgain) {
  settings = {5, 0};  // above the policy's 4
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "DOWNLOAD_SETTINGS_INVALID");
}

TEST_F(BuildInstallation, FreeSpaceMustCoverWhatIsMissingPlusReserve) {
  std::uint64_t needed = 0;
  for (const testkit::BuildFile& file : builder.files()) needed += file.content.size();
  pieces.free_disk_space = [&](const fs::path&) -> Result<std::uint64_t> { return needed + kStagingReserveBytes - 1; };
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INSUFFICIENT_DISK_SPACE");
  pieces.free_disk_space = [&](const fs::path&) -> Result<std::uint64_t> { return needed + kStagingReserveBytes; };
  ASSERT_TRUE(install());
  // Nothing left to download: the space is not even asked for.
  pieces.free_disk_space = [&](const fs::path&) -> Result<std::uint64_t> { return fail(filesystem_error()); };
  ASSERT_TRUE(install());
}

TEST_F(BuildInstallation, CancelWhileFilesAreTestedKeepsTheRecord) {
  on_publish = [&](const OperationSnapshot& s) {
    if (s.state == "checking") ops.cancel_requested->store(true);
  };
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "OPERATION_CANCELLED");
  EXPECT_EQ(result.error().message, kDownloadCancelledMessage);
  EXPECT_TRUE(stored_revisions()->empty());
}

TEST_F(BuildInstallation, BuildIdentityChecks) {
  server.build_id.reset();
  EXPECT_EQ(install().error().code, "BUILD_UNAVAILABLE");
  server.build_id = "not-a-uuid";
  EXPECT_EQ(install().error().code, "BUILD_ID_INVALID");
}

// The operation flag outlives no ending of prepare_build. Here the installation fails (its
// download client cannot be made) and the publication of that failure throws: the flag is
// still freed, and the next operation can begin.
TEST_F(BuildInstallation, PrepareBuildFreesTheFlagWhenPublishingItsEndThrows) {
  Json entry = *parse_json_strict(testkit::FakeProjectApi::server_json(kServerId, "online"));
  entry["build_id"] = builder.options().build_id;
  api.set_servers_body(R"({"items":[)" + write_json(entry) + "]}");
  SessionStoreOptions session_options;
  session_options.clock = [] { return Result<std::uint64_t>(kNowSeconds); };
  SharedSessionStore sessions = new_session_store(api_client, pieces.secrets_dir, session_options);
  auto sign_in = [](SessionStore& store) -> asio::awaitable<void> {
    auto guard = co_await store.lock_session();
    Credentials credentials;
    credentials.access_token = SecretString(std::string_view("access-1"));
    credentials.refresh_token = SecretString(std::string_view("refresh-1"));
    credentials.expires_at = kNowSeconds + 3600;
    credentials.session_id = SecretString(std::string_view("s-1"));
    credentials.device_id = SecretString(std::string_view("d-1"));
    guard.session() = std::move(credentials);
  };
  asio::co_spawn(runtime.executor(), sign_in(*sessions), asio::use_future).get();
  pieces.make_download_client = []() -> Result<SharedHttpClient> {
    LauncherError refused = launcher_error_recoverable("NETWORK_ERROR", "Не удалось выполнить запрос с проверкой TLS.");
    // The next allocation on this thread is the failure's publication.
    t_fail_next_allocation = true;
    return fail(std::move(refused));
  };

  std::optional<Status> ended;
  try {
    ended = run_to_end(runtime, prepare_build(pieces, *sessions, kServerId));
  } catch (const std::bad_alloc&) {
    // The publication's failure left the command; what matters is the flag.
  }
  EXPECT_FALSE(ops.operation_active.load()) << "the flag is held for good";
  if (ended) {
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().code, "NETWORK_ERROR");
  }
  EXPECT_TRUE(begin_operation(ops).has_value());
  release_operation(ops);
}

TEST(ProgressReporter, ThrottleRateAndEta) {
  using Clock = ProgressReporter::Clock;
  std::vector<OperationSnapshot> seen;
  OperationState ops(std::make_shared<StatePublisher>([&](std::string_view, std::string payload) {
    const Json parsed = Json::parse(payload);
    OperationSnapshot s;
    s.completed_bytes = parsed["completedBytes"].get<std::uint64_t>();
    s.bytes_per_second = parsed["bytesPerSecond"].get<std::uint64_t>();
    if (!parsed["etaSeconds"].is_null()) s.eta_seconds = parsed["etaSeconds"].get<std::uint64_t>();
    seen.push_back(s);
  }));
  Clock::time_point now = Clock::time_point{} + 100s;
  ProgressReporter reporter(ops, [&] { return now; });
  reporter.emit_download_progress(0, 1000);  // dropped: 0 ms since creation
  now += 100ms;
  reporter.emit_download_progress(100, 1000);  // first published: sets the baseline
  now += 99ms;
  reporter.emit_download_progress(150, 1000);  // dropped
  reporter.emit_download_progress(1000, 1000);  // completion always passes
  now += 1801ms;
  reporter.emit_download_progress(700, 1000);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].completed_bytes, 100u);
  EXPECT_EQ(seen[0].bytes_per_second, 0u);  // under one whole second
  EXPECT_FALSE(seen[0].eta_seconds);
  EXPECT_EQ(seen[1].completed_bytes, 1000u);
  EXPECT_EQ(seen[2].bytes_per_second, 315u);  // (700 - 100) over the 1.9 s since the first update
  EXPECT_EQ(seen[2].eta_seconds, 1u);         // 300 left at 315/s
}

TEST(ProgressReporter, RateTable) {
  using Clock = ProgressReporter::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 100s;
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint64_t>> earlier;  // (ms after t0, bytes), oldest first
    std::pair<int, std::uint64_t> now;
    std::uint64_t total;
    DownloadRate expected;
  };
  const Case cases[] = {
      {"the first update", {}, {0, 500}, 1000, {0, std::nullopt}},
      {"under one second", {{0, 0}}, {999, 500}, 1000, {0, std::nullopt}},
      {"steady", {{0, 0}}, {2000, 500}, 1000, {250, 2}},
      {"time left rounded up", {{0, 0}}, {2000, 501}, 1000, {250, 2}},
      {"done: no time left", {{0, 0}}, {2000, 1000}, 1000, {500, std::nullopt}},
      {"under one byte a second", {{0, 0}}, {2000, 1}, 1000, {0, std::nullopt}},
      {"restarted below the window's start", {{0, 50}}, {3000, 10}, 1000, {0, std::nullopt}},
      {"bytes already on disk are not speed", {{0, 5000}}, {2000, 7000}, 10000, {1000, 3}},
      {"the window starts at the newest update that old", {{0, 0}, {1000, 1000}, {4000, 4000}}, {5000, 4000}, 8000,
       {750, 6}},
      {"a stall just begun still shows what came before",
       {{0, 0}, {1000, 3000}}, {2500, 3000}, 6000, {1200, 3}},
      {"a stall as long as the window: speed 0, no time left",
       {{0, 0}, {1000, 3000}, {2000, 3000}, {3000, 3000}, {4000, 3000}}, {4500, 3000}, 6000, {0, std::nullopt}},
      {"bytes again after a stall", {{0, 3000}, {1000, 3000}, {3000, 3000}}, {4000, 4000}, 6000, {333, 7}},
  };
  for (const Case& c : cases) {
    std::deque<ProgressSample> earlier;
    for (const auto& [ms, bytes] : c.earlier) earlier.push_back({t0 + std::chrono::milliseconds(ms), bytes});
    const ProgressSample now{t0 + std::chrono::milliseconds(c.now.first), c.now.second};
    EXPECT_EQ(download_rate(earlier, now, c.total), c.expected) << c.name;
  }
}

TEST(RevisionsRecord, WrittenCompactWithSequenceFirst) {
  const RevisionRecord record{{"stable", {7, "ab"}}};
  EXPECT_EQ(write_revisions_record(record), R"({"stable":{"sequence":7,"sha256":"ab"}})");
  EXPECT_EQ(*read_revisions_record(write_revisions_record(record)), record);
  EXPECT_FALSE(read_revisions_record(R"({"stable":{"sequence":"7","sha256":"ab"}})"));
  EXPECT_FALSE(read_revisions_record(R"({"stable":[7]})"));
  EXPECT_FALSE(read_revisions_record(R"([])"));
  // Skipped members may hold anything; what is read may not repeat.
  auto extra = read_revisions_record(R"({"stable":{"note":{"a":1,"a":2},"sequence":7,"sha256":"ab"}})");
  ASSERT_TRUE(extra) << extra.error().description;
  EXPECT_EQ(*extra, record);
  EXPECT_FALSE(read_revisions_record(R"({"stable":{"sequence":7,"sha256":"ab","sequence":7}})"));
  EXPECT_FALSE(read_revisions_record(R"({"stable":{"sequence":7,"sha256":"ab"},"stable":{"sequence":7,"sha256":"ab"}})"));
}

}  // namespace
}  // namespace varn
