/*
 * Runs whole downloads against a local HTTPS origin and judges them by the files on disk, the
 * requests the origin recorded and the error codes. A test makes a job, which also publishes its
 * content, may script the origin's replies or plant a staging file, and then runs the download to
 * its end. The fixture's context is copied into each call, so timings, policy and token bucket
 * have to be set before it; the cancel flag is shared by pointer and can change while a download
 * runs. Request counts show how many attempts were made. The last test exercises the progress
 * counters alone.
 */
#include "builds/download_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "builds/builds_test_support.hpp"
#include "builds/signed_manifest.hpp"
#include "core/log.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::entry_for;
using testing_support::file_content;
using testing_support::run_to_end;
using Kind = testkit::OriginStep::Kind;

// Trusts the test certificate authority alone, with the system store switched off. The result of
// `create` is dereferenced unchecked, so a client must be obtainable here. `request_timeout`
// limits the whole request, which is why the slow-body test passes a short one.
SharedHttpClient test_client(std::chrono::milliseconds request_timeout = 180000ms) {
  HttpClientOptions options;
  options.extra_ca_pem = testkit::test_certificates().ca_pem;
  options.use_system_ca_store = false;
  options.request_timeout = request_timeout;
  return *HttpClient::create(options);
}

// Each test gets a fresh instance folder, origin, cancel flag and context. Members are destroyed
// in reverse order of declaration, so the runtime, declared first, goes last, after the origin and
// the context that downloads use.
class DownloadEngine : public ::testing::Test {
 protected:
  DownloadEngine() {
    // Creates the instance folder as well as the staging folder inside it, so tests can plant
    // partial files straight away.
    fs::create_directories(instance / ".varn-staging");
    auto policy = std::make_shared<Policy>();
    // Approves the fixture's own origin for the listed kinds. The origin member is already
    // constructed when this body runs, so its address with the chosen port is known.
    policy->approved_sources.push_back(
        {origin.origin(),
         {FileKind::asset, FileKind::client, FileKind::library, FileKind::mod, FileKind::native, FileKind::java,
          FileKind::project_core, FileKind::config},
         "https://example.test",
         "ref"});
    policy->download_concurrency = 4;
    context.client = test_client();
    context.policy = policy;
    context.cancel_requested = cancel;
    // The callback runs on the runtime's side while the test thread waits, and several downloads
    // may report at once, so the vector is filled under the mutex.
    context.progress = std::make_shared<const DownloadProgress>([this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex);
      reports.emplace_back(done, total);
    });
    // One slot per job index; the tests use indices 0 to 7, and one with more jobs sizes its own.
    context.progress_counters = std::make_shared<ProgressCounters>(8);
    // The two tests about the rate limit replace this bucket with one of 262144 before they start
    // a download.
    context.token_bucket = std::make_shared<TokenBucket>(0);
    context.staging_dir = instance / ".varn-staging";
    context.instance_dir = instance;
    // With a base of 20 ms the pauses after attempts 0 and 1 are 20 and 40 ms, so a job that uses
    // all three attempts waits 60 ms in total instead of the default 3 seconds.
    context.timings.retry_backoff_base = 20ms;
    context.timings.stall_timeout = 2000ms;
  }

  // A file served at /f/<name> and its job at manifest index `index`.
  DownloadJob job_for(const std::string& name, const std::string& content, std::uint64_t index = 0,
                      FileKind kind = FileKind::asset) {
    const std::string url = origin.add_file("/f/" + name, content);
    // The progress total grows with every job made. Since a download takes its own copy of the
    // context, make all the jobs first when they are to report against a common total.
    context.total_bytes += content.size();
    return DownloadJob{index, entry_for("files/" + name, content, url, kind)};
  }

  // Passes the context by value: a later change to the fixture's timings or bucket does not reach
  // a download that has already begun.
  Status download(const DownloadJob& job) { return run_to_end(runtime, download_managed_file(context, job)); }
  fs::path staging(const DownloadJob& job) const { return staging_file_path(context.staging_dir, job); }
  std::vector<testkit::RecordedRequest> requests(const std::string& name) { return origin.requests_for("/f/" + name); }

  Runtime runtime{RuntimeOptions{2, 4, {}}};
  testkit::TempDir dir;
  fs::path instance = dir / "instance";
  testkit::DownloadOrigin origin;
  // The context holds this flag as a pointer to const, so the engine can only read it; a test sets
  // it through this pointer, even during a download.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadContext context;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

// Index 3 rather than 0 shows that the job's index selects the progress slot and ends the staging
// file's name.
TEST_F(DownloadEngine, FreshDownloadInstallsAndReportsCompletion) {
  const std::string content = file_content(100000, 1);
  const DownloadJob job = job_for("a.jar", content, 3);
  ASSERT_TRUE(download(job));
  EXPECT_EQ(testkit::read_text_file(instance / "files" / "a.jar"), content);
  EXPECT_FALSE(fs::exists(staging(job)));
  const auto sent = requests("a.jar");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(sent[0].header_count("Range"), 0u);
  ASSERT_FALSE(reports.empty());
  // The seven other slots stay at zero, so the reported sum is this file's size alone, and the
  // total is what `job_for` added.
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{100000, 100000}));
  EXPECT_EQ(staging(job).filename(), job.file.sha256 + "-3.part");
}

// The first reply breaks off after 3000 of 5000 bytes and the second brings nothing. The third
// request therefore asks for the same offset as the second: a failed attempt neither loses nor
// invents staged bytes. Once the script is used up, the origin serves the rest normally.
TEST_F(DownloadEngine, InterruptedBodyIsResumedWithAnOpenRange) {
  const std::string content = file_content(5000, 2);
  const DownloadJob job = job_for("r.bin", content);
  origin.script("/f/r.bin", {{Kind::truncate, 0, "", 3000}, {Kind::drop}});
  ASSERT_TRUE(download(job));
  EXPECT_EQ(testkit::read_text_file(instance / "files" / "r.bin"), content);
  const auto sent = requests("r.bin");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("Range"), "bytes=3000-");
  EXPECT_EQ(sent[2].header("Range"), "bytes=3000-");
}

// One request per row is the point: these faults end the download at the first attempt although
// three are allowed.
TEST_F(DownloadEngine, ReplyFaultsThatAreNeverRetried) {
  struct Case {
    const char* name;
    std::vector<testkit::OriginStep> steps;
    std::size_t partial_bytes;  // a staging file this long exists before the call
    const char* code;
  };
  // For 1000 staged bytes of a 5000-byte file the one accepted range is `bytes 1000-4999/5000`, as
  // the last position is counted from zero. Each range row departs from it in one way, and the
  // encoding rows show that the comparison is exact, down to the case of `identity`.
  const std::vector<Case> cases = {
      {"301", {{Kind::status, 301}}, 0, "SOURCE_REDIRECT_FORBIDDEN"},
      {"308", {{Kind::status, 308}}, 0, "SOURCE_REDIRECT_FORBIDDEN"},
      {"304", {{Kind::status, 304}}, 0, "SOURCE_REDIRECT_FORBIDDEN"},
      {"range with unknown total", {{Kind::content_range, 0, "bytes 1000-4999/*"}}, 1000, "DOWNLOAD_RANGE_INVALID"},
      {"range from zero", {{Kind::content_range, 0, "bytes 0-4999/5000"}}, 1000, "DOWNLOAD_RANGE_INVALID"},
      {"range missing", {{Kind::content_range, 0, ""}}, 1000, "DOWNLOAD_RANGE_INVALID"},
      {"range not ASCII", {{Kind::content_range, 0, "bytes 1000-4999/5000\xc3\xa9"}}, 1000, "DOWNLOAD_RANGE_INVALID"},
      {"gzip", {{Kind::content_encoding, 0, "gzip"}}, 0, "DOWNLOAD_ENCODING_INVALID"},
      {"Identity", {{Kind::content_encoding, 0, "Identity"}}, 0, "DOWNLOAD_ENCODING_INVALID"},
      {"encoding not ASCII", {{Kind::content_encoding, 0, "identity\xc3\xa9"}}, 0, "DOWNLOAD_ENCODING_INVALID"},
      {"more bytes than signed", {{Kind::extra_bytes, 0, "", 1}}, 0, "DOWNLOAD_SIZE_INVALID"},
  };
  const std::string content = file_content(5000, 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "fault" + std::to_string(i);
    const DownloadJob job = job_for(name, content, 0);
    origin.script("/f/" + name, c.steps);
    // The planted prefix is correct, so the engine asks for a range from byte 1000 and the reply's
    // header is the only thing wrong with the row.
    if (c.partial_bytes > 0) testkit::write_text_file(staging(job), content.substr(0, c.partial_bytes));
    auto result = download(job);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(requests(name).size(), 1u) << c.name;
    EXPECT_FALSE(fs::exists(instance / "files" / name)) << c.name;
    // The staging name comes from the hash and the index, not from the file's name, so all rows
    // share one path. A file left here would turn the next row into a resume.
    fs::remove(staging(job));
  }
}

// Replies that differ from the plain case but still install. The rows share content and index,
// hence one staging path; each success moves the staged file away, which leaves the path free for
// the next row.
TEST_F(DownloadEngine, AcceptedReplyShapes) {
  const std::string content = file_content(5000, 4);
  struct Case {
    const char* name;
    testkit::OriginStep step;
    std::size_t partial_bytes;
  };
  const std::vector<Case> cases = {
      {"identity encoding", {Kind::content_encoding, 0, "identity"}, 0},
      {"no declared length", {Kind::undeclared}, 0},
      {"exact range", {Kind::serve}, 1000},
      {"200 to a range restarts", {Kind::ignore_range}, 1000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "ok" + std::to_string(i);
    const DownloadJob job = job_for(name, content, 1);
    origin.script("/f/" + name, {c.step});
    // A wrong first kilobyte: only a restart from byte 0 can still install the right file.
    std::string partial = content.substr(0, c.partial_bytes);
    // In the row that resumes properly the prefix has to be right, because those bytes become part
    // of the installed file and its hash.
    if (c.step.kind == Kind::ignore_range) partial.assign(c.partial_bytes, '?');
    if (c.partial_bytes > 0) testkit::write_text_file(staging(job), partial);
    auto result = download(job);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(testkit::read_text_file(instance / "files" / name), content) << c.name;
  }
}

// Each row fails until the attempts run out, and the error of the failed download stays marked
// recoverable so that it can be started again. The rows share one staging path that is not cleared
// in between, so a later row may begin as a resume of bytes an earlier one left.
TEST_F(DownloadEngine, TransientFailuresGetThreeAttempts) {
  struct Case {
    const char* name;
    testkit::OriginStep step;
    const char* code;
  };
  const Case cases[] = {
      {"404", {Kind::status, 404}, "DOWNLOAD_HTTP_ERROR"},
      {"500", {Kind::status, 500}, "DOWNLOAD_HTTP_ERROR"},
      {"body ends early", {Kind::undeclared, 0, "", 10}, "DOWNLOAD_INCOMPLETE"},
      {"connection cut", {Kind::truncate, 0, "", 10}, "NETWORK_ERROR"},
  };
  const std::string content = file_content(3000, 5);
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "t" + std::to_string(i++);
    const DownloadJob job = job_for(name, content);
    // The fourth step would succeed. A fourth attempt would therefore turn the expected failure
    // into an installed file, besides raising the request count.
    origin.script("/f/" + name, {c.step, c.step, c.step, {Kind::serve}});
    auto result = download(job);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_TRUE(result.error().recoverable) << c.name;
    EXPECT_EQ(requests(name).size(), 3u) << c.name;
  }
}

// The origin goes silent after 16384 of 40000 bytes. The stall limit of 300 ms ends that attempt,
// and the second request continues from exactly the bytes received.
TEST_F(DownloadEngine, StallTimesOutAndTheNextAttemptResumes) {
  context.timings.stall_timeout = 300ms;
  const std::string content = file_content(40000, 6);
  const DownloadJob job = job_for("s.bin", content);
  origin.script("/f/s.bin", {{Kind::stall, 0, "", 16384}});
  ASSERT_TRUE(download(job));
  const auto sent = requests("s.bin");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Range"), "bytes=16384-");
}

TEST_F(DownloadEngine, SlowButSteadyBodyOutlivesTheWholeRequestTimeout) {
  // The client's whole-request limit is far shorter than the trickle; neither the stall timer
  // nor the rate floor, both shortened, cuts a body that keeps coming above the floor.
  context.client = test_client(300ms);
  context.timings.stall_timeout = 1000ms;
  context.timings.rate_floor_bytes_per_second = 1024;
  context.timings.rate_floor_over = 1s;
  const std::string content = file_content(4000, 7);
  const DownloadJob job = job_for("slow.bin", content);
  // 4000 bytes in pieces of 500 every 100 ms take about 0.8 s, well beyond the client's 300 ms.
  // The rate of roughly 5000 bytes per second stays above the floor of 1024, and the gaps are a
  // tenth of the stall limit.
  origin.script("/f/slow.bin", {{Kind::trickle, 0, "", 500, 100ms}});
  auto result = download(job);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(requests("slow.bin").size(), 1u);
}

// An origin that keeps the attempt alive with a byte now and then: no stall ever fires, the
// rate floor ends the attempt as timed out, and the next attempt resumes from what arrived.
TEST_F(DownloadEngine, TricklingOriginEndsItsAttemptAndTheNextResumes) {
  // The download succeeds in the end, so the timed-out first attempt leaves no error to inspect.
  // The log is where it can be seen, and the logger has to be running before the download starts.
  init_logger(dir / "data");
  context.timings.stall_timeout = 30000ms;
  context.timings.rate_floor_bytes_per_second = 1024;
  context.timings.rate_floor_over = 2s;
  const std::string content = file_content(60, 13);
  const DownloadJob job = job_for("drip.bin", content);
  // One byte every 250 ms is about 4 bytes per second, far under the floor. All 60 bytes would
  // need some 15 seconds, so the 2-second window closes after only a few of them, while the
  // 30-second stall limit is out of reach.
  origin.script("/f/drip.bin", {{Kind::trickle, 0, "", 1, 250ms}});
  auto result = download(job);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(testkit::read_text_file(instance / "files" / "drip.bin"), content);
  const auto sent = requests("drip.bin");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header_count("Range"), 0u);
  const std::string range = sent[1].header("Range").value_or("");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  // `substr(6)` drops `bytes=` and `stoull` stops at the dash, so `bytes=8-` gives 8. The exact
  // offset depends on timing; the checks ask only that some bytes, but not the whole file, had
  // arrived.
  const std::uint64_t resumed_at = std::stoull(range.substr(6));
  EXPECT_GT(resumed_at, 0u);
  EXPECT_LT(resumed_at, content.size());
  EXPECT_NE(testkit::read_text_file(dir / "data" / "logs" / "launcher.log").find("NETWORK_TIMEOUT"), std::string::npos);
}

// The player's lowest rate limit shared by eight lanes gives each about 32 KiB/s. A floor above
// that share cuts nothing: the time a lane waits for its share holds the transfer back and is
// not measured.
TEST_F(DownloadEngine, TransfersHeldBackByTheRateLimitAreNotCut) {
  context.token_bucket = std::make_shared<TokenBucket>(262144);
  context.timings.rate_floor_bytes_per_second = 65536;
  context.timings.rate_floor_over = 1s;
  std::vector<DownloadJob> jobs;
  for (std::uint64_t i = 0; i < 8; ++i) {
    // Eight files of 128 KiB make 1 MiB, which at 256 KiB/s takes several times the one-second
    // floor window. Each lane has its own index because a progress slot allows one writer.
    jobs.push_back(job_for("lane" + std::to_string(i), file_content(131072, 20 + static_cast<unsigned>(i)), i));
  }
  std::vector<std::future<Status>> running;
  for (const DownloadJob& job : jobs) {
    // All lanes are started before any is waited for; run one by one, each would have the whole
    // rate to itself and would not fall below the floor.
    running.push_back(asio::co_spawn(runtime.executor(), download_managed_file(context, job), asio::use_future));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    ASSERT_EQ(running[i].wait_for(120s), std::future_status::ready);
    auto result = running[i].get();
    EXPECT_TRUE(result) << "lane " << i << ": " << result.error();
    // A second request would mean that the floor had cut a waiting lane and a later attempt had
    // quietly finished the file.
    EXPECT_EQ(requests("lane" + std::to_string(i)).size(), 1u) << "lane " << i;
  }
}

// The four blocks use the same content and index, so they share one staging path and their order
// matters. The refused file of the first is overwritten by the second, whose installation moves it
// away; the third's is deleted after the hash check, which frees the path for the symlink.
TEST_F(DownloadEngine, StagingStatesDecidedBeforeOrWithoutARequest) {
  const std::string content = file_content(2000, 8);
  {
    const DownloadJob job = job_for("longer", content);
    // One byte over the signed 2000. The file is refused but kept, unlike the one with a wrong
    // hash below.
    testkit::write_text_file(staging(job), content + "!");
    auto result = download(job);
    EXPECT_EQ(result.error().code, "STAGING_INVALID");
    EXPECT_EQ(result.error().message, "Partial file имеет недопустимый размер или тип.");
    EXPECT_TRUE(fs::exists(staging(job)));
  }
  {
    const DownloadJob job = job_for("complete", content);
    // A staging file of the full signed length goes straight to the hash and the installation,
    // with no request.
    testkit::write_text_file(staging(job), content);
    ASSERT_TRUE(download(job));
    EXPECT_EQ(testkit::read_text_file(instance / "files" / "complete"), content);
  }
  {
    const DownloadJob job = job_for("wrong", content);
    // Right length, wrong bytes: there is nothing left to resume, so the file is deleted and the
    // next download can start from zero.
    testkit::write_text_file(staging(job), std::string(content.size(), 'w'));
    EXPECT_EQ(download(job).error().code, "FILE_HASH_MISMATCH");
    EXPECT_FALSE(fs::exists(staging(job)));
  }
  {
    const DownloadJob job = job_for("linked", content);
    // The link's target does not exist, so the refusal has to come from looking at the link itself
    // rather than at what it points to.
    fs::create_symlink(dir / "elsewhere", staging(job));
    EXPECT_EQ(download(job).error().code, "PATH_REPARSE_POINT");
  }
  EXPECT_TRUE(requests("longer").empty());
  EXPECT_TRUE(requests("complete").empty());
  EXPECT_TRUE(requests("wrong").empty());
  EXPECT_TRUE(requests("linked").empty());
}

// The single request shows that this check happens when the staging file is opened for writing,
// after the reply. The other name still reads as the first 500 bytes, so nothing was appended
// through the shared file.
TEST_F(DownloadEngine, SecondHardLinkIsRefusedAfterTheReplyChecks) {
  const std::string content = file_content(2000, 9);
  const DownloadJob job = job_for("hard", content);
  testkit::write_text_file(staging(job), content.substr(0, 500));
  fs::create_hard_link(staging(job), dir / "other-name");
  auto result = download(job);
  EXPECT_EQ(result.error().code, "STAGING_HARDLINK_OR_REPARSE");
  EXPECT_EQ(requests("hard").size(), 1u);
  EXPECT_EQ(testkit::read_text_file(dir / "other-name"), content.substr(0, 500));
}

TEST_F(DownloadEngine, UnapprovedSourceMakesNoRequest) {
  const std::string content = "abc";
  DownloadJob job = job_for("u", content);
  job.file.url = "https://elsewhere.invalid/u";
  EXPECT_FALSE(download(job));
  // Counts every request to the origin, whatever its path, so a request to some other address
  // there would show as well.
  EXPECT_EQ(origin.server().request_count(), 0u);
}

// Addresses that URL readers disagree on, signed into a build whose policy approves only
// `origin`. `decoy`, another loopback origin, serves the same bytes and must never be asked: the
// request goes where the approval read the address, or nowhere.
TEST_F(DownloadEngine, EveryRequestGoesWhereTheApprovalReadTheAddress) {
  testkit::DownloadOrigin decoy;
  const std::string a = "127.0.0.1:" + std::to_string(origin.server().port());
  const std::string b = "127.0.0.1:" + std::to_string(decoy.server().port());
  struct Case {
    const char* name;
    std::string address;
    std::string sent_path;  // the request target the approved origin must see; "" when refused
    const char* code;       // the refusal; nullptr when the file installs
  };
  // The expected path shows how an accepted address is normalised: a tab is dropped, a space
  // becomes `%20`, `%2e%2E` counts as `..`, and backslashes count as slashes, so `/f\..\dot2` is
  // `/f/../dot2` and ends as `/dot2`.
  const std::vector<Case> cases = {
      // A backslash ends the host for the approval; another reader takes the text before "@" for
      // user info and asks the decoy.
      {"backslash before @", "https://" + a + "\\@" + b + "/f/bs", "/@" + b + "/f/bs", nullptr},
      {"user info naming the approved origin", "https://" + a + "@" + b + "/f/ui", "", "INSECURE_SOURCE"},
      {"user info on the approved origin", "https://user:pw@" + a + "/f/ui", "", "INSECURE_SOURCE"},
      {"tab before @", "https://" + a + "\t@" + b + "/f/tb", "", "INSECURE_SOURCE"},
      {"tab in the path", "https://" + a + "/f/t\tab", "/f/tab", nullptr},
      {"space in the path", "https://" + a + "/f/a b", "/f/a%20b", nullptr},
      {"encoded dot segment", "https://" + a + "/f/%2e%2E/dot", "/dot", nullptr},
      {"dot segments between backslashes", "https://" + a + "/f\\..\\dot2", "/dot2", nullptr},
      {"percent-encoded host", "https://%31%32%37.0.0.1:" + std::to_string(origin.server().port()) + "/f/ph",
       "/f/ph", nullptr},
      {"percent-encoded host of the decoy",
       "https://%31%32%37.0.0.1:" + std::to_string(decoy.server().port()) + "/f/ph", "", "SOURCE_NOT_APPROVED"},
      {"approved origin in the decoy's query", "https://" + b + "?@" + a + "/f/q", "", "SOURCE_NOT_APPROVED"},
      {"approved origin in a fragment", "https://" + b + "#@" + a + "/f/fr", "", "INSECURE_SOURCE"},
      {"port that runs into the decoy", "https://" + a + "%40" + b + "/f/p", "", "INVALID_SOURCE_URL"},
  };
  const auto key = testkit::TestSigningKey::generate("test-key");
  testkit::BuildBuilderOptions options;
  options.origin = origin.origin();
  // Verification gets a fixed time, one minute after the build was generated, so the result does
  // not depend on the machine's clock.
  const std::int64_t now = static_cast<std::int64_t>(options.generated_at) + 60;
  auto policy = load_policy(write_json(testkit::BuildBuilder(options).policy(key)));
  ASSERT_TRUE(policy) << policy.error();
  context.policy = std::make_shared<const Policy>(std::move(*policy));
  // Files are registered under the decoded path, while the recorded requests are looked up by the
  // encoded one: `/f/a%20b` is served from `/f/a b`. Each pass removes one `%20`, so the loop
  // ends.
  const auto decoded = [](std::string path) {
    for (std::size_t at; (at = path.find("%20")) != std::string::npos;) path.replace(at, 3, " ");
    return path;
  };

  // Each row's job has its row's index.
  context.progress_counters = std::make_shared<ProgressCounters>(cases.size());
  std::size_t installing = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string content = file_content(3000, 40 + static_cast<unsigned>(i));
    // Where a reader that takes user info from the text would go.
    decoy.add_file("/f/" + c.address.substr(c.address.rfind('/') + 1), content);
    if (!c.sent_path.empty()) {
      origin.add_file(decoded(c.sent_path), content);
      // The decoy offers the same bytes, so a misdirected download would install correctly and
      // pass the hash. Only the decoy's request count at the end can reveal it.
      decoy.add_file(decoded(c.sent_path), content);
    }
    testkit::BuildBuilder builder(options);
    const std::string path = "assets/odd/" + std::to_string(i) + ".bin";
    builder.add_file(path, "asset", std::vector<std::uint8_t>(content.begin(), content.end()));
    // The address is replaced before `envelope` signs the build, so the signature covers the odd
    // address and a refusal is about the address itself.
    builder.file(path)["url"] = c.address;
    auto verified = verify_signed_manifest_at(builder.envelope(key), *context.policy, 0, now);

    if (c.code) {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().code, c.code) << c.name;
      // The engine refuses the same entry on its own, before any attempt.
      const DownloadJob job{i, entry_for(path, content, c.address)};
      auto result = download(job);
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().code, c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(verified) << c.name << ": " << verified.error();
    const auto& files = verified->manifest().files;
    // The job is built from the verified manifest's entry, not from the row's text, so the engine
    // gets the address exactly as verification passed it on.
    const auto entry = std::find_if(files.begin(), files.end(), [&](const ManifestFile& f) { return f.path == path; });
    ASSERT_NE(entry, files.end());
    context.total_bytes = content.size();
    ++installing;
    auto result = download(DownloadJob{i, *entry});
    // Checked before the result, so a failed row still tells whether the request reached the
    // approved origin.
    EXPECT_EQ(origin.requests_for(c.sent_path).size(), 1u) << c.name;
    // Records the failure and goes on, so that one bad row does not hide the others or skip the
    // totals after the loop.
    if (!result) {
      ADD_FAILURE() << c.name << ": " << result.error();
      continue;
    }
    EXPECT_EQ(testkit::read_text_file(instance / path), content) << c.name;
  }
  EXPECT_EQ(decoy.server().request_count(), 0u);
  // Only the installing rows reached the approved origin, once each.
  EXPECT_EQ(origin.server().request_count(), installing);
}

// An empty file still costs one request, without a range, and is then installed. The two failures
// are caught at different points, as their messages show: a declared length of 1 against a signed
// 0, and a byte that arrives in the body.
TEST_F(DownloadEngine, EmptyFileAndDeclaredLengthOfOne) {
  const DownloadJob empty = job_for("empty", "");
  ASSERT_TRUE(download(empty));
  EXPECT_EQ(fs::file_size(instance / "files" / "empty"), 0u);
  EXPECT_EQ(requests("empty").size(), 1u);
  EXPECT_EQ(requests("empty")[0].header_count("Range"), 0u);

  const DownloadJob declared = job_for("declared", "");
  origin.script("/f/declared", {{Kind::drop}});  // declares 1 byte
  auto result = download(declared);
  EXPECT_EQ(result.error().code, "DOWNLOAD_SIZE_INVALID");
  EXPECT_EQ(result.error().message, "Content-Length не совпадает с signed размером компонента.");

  const DownloadJob extra = job_for("extra", "");
  origin.script("/f/extra", {{Kind::extra_bytes, 0, "", 1}});
  result = download(extra);
  EXPECT_EQ(result.error().code, "DOWNLOAD_SIZE_INVALID");
  EXPECT_EQ(result.error().message, "Источник передал больше bytes, чем разрешает signed manifest.");
}

// Bytes after a complete body fail the download, but the staging file keeps the whole file, so
// the next installation proves and installs it without a request.
TEST_F(DownloadEngine, BytesAfterACompleteBodyLeaveTheWholeFileStaged) {
  const std::string content = file_content(32768, 12);
  const DownloadJob job = job_for("after", content);
  origin.script("/f/after", {{Kind::extra_bytes, 0, "", 1, 200ms}});
  auto result = download(job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "DOWNLOAD_SIZE_INVALID");
  EXPECT_EQ(result.error().message, "Источник передал больше bytes, чем разрешает signed manifest.");
  EXPECT_EQ(requests("after").size(), 1u);
  EXPECT_FALSE(fs::exists(instance / "files" / "after"));
  ASSERT_TRUE(fs::exists(staging(job)));
  EXPECT_EQ(testkit::read_text_file(staging(job)), content);

  // The staged length now equals the signed size, so the second call only has to hash and install;
  // the request count stays at 1.
  ASSERT_TRUE(download(job));
  EXPECT_EQ(requests("after").size(), 1u);
  EXPECT_EQ(testkit::read_text_file(instance / "files" / "after"), content);
  EXPECT_FALSE(fs::exists(staging(job)));
}

TEST_F(DownloadEngine, CancellationPoints) {
  const std::string content = file_content(3000, 10);
  cancel->store(true);
  const DownloadJob before = job_for("before", content);
  EXPECT_EQ(download(before).error().code, "OPERATION_CANCELLED");
  EXPECT_TRUE(requests("before").empty());
  cancel->store(false);

  // Set during the pause after a failed attempt: the pause runs out, the next attempt stops.
  context.timings.retry_backoff_base = 400ms;
  const DownloadJob paused = job_for("paused", content);
  // Only the first reply is scripted to fail. A second attempt would succeed, so the error below
  // can come from the cancel flag alone.
  origin.script("/f/paused", {{Kind::status, 500}});
  // The flag has to be set from another thread because `download` blocks this one. Waiting for the
  // recorded request puts the cancel after the first attempt has begun, and the 400 ms pause
  // leaves ample time for polling every 5 ms.
  std::thread setter([&] {
    while (requests("paused").empty()) std::this_thread::sleep_for(5ms);
    cancel->store(true);
  });
  auto result = download(paused);
  setter.join();
  EXPECT_EQ(result.error().code, "OPERATION_CANCELLED");
  EXPECT_EQ(result.error().message, kDownloadCancelledMessage);
  EXPECT_EQ(requests("paused").size(), 1u);
}

TEST_F(DownloadEngine, JavaIsInstalledExecutable) {
  const std::string content = "#!/bin/sh\n";
  const DownloadJob job = job_for("java", content, 0, FileKind::java);
  ASSERT_TRUE(download(job));
  struct stat info {};
  ASSERT_EQ(::stat((instance / "files" / "java").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(DownloadEngine, SharedRateLimitHoldsBackEveryDownload) {
  // 256 KiB/s with a full bucket: 768 KiB over two downloads need about two seconds.
  context.token_bucket = std::make_shared<TokenBucket>(262144);
  const std::string content = file_content(393216, 11);
  const DownloadJob a = job_for("ra", content, 0);
  // The same content as the first job, but index 1 gives it a staging file and a progress slot of
  // its own, so both can run at once.
  const DownloadJob b = job_for("rb", content, 1);
  const auto start = std::chrono::steady_clock::now();
  auto first = asio::co_spawn(runtime.executor(), download_managed_file(context, a), asio::use_future);
  auto second = asio::co_spawn(runtime.executor(), download_managed_file(context, b), asio::use_future);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // Only a lower bound is checked, half a second under the expected two, so a slow machine cannot
  // fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(ProgressCountersTest, SumFollowsEverySlotWriteAndWrapsLikeTheSum) {
  ProgressCounters counters(3);
  EXPECT_EQ(counters.sum(), 0u);
  counters.set(0, 1000);
  counters.set(2, 500);
  EXPECT_EQ(counters.sum(), 1500u);
  // A 200 reply to a resumed download lowers a slot; the sum goes down with it.
  counters.set(0, 0);
  // Lowering slot 0 from 1000 to 0 adds 0 - 1000, which wraps to 2^64 - 1000; added to 1500 it
  // wraps again and gives 500.
  EXPECT_EQ(counters.sum(), 500u);
  counters.set(1, UINT64_MAX);
  EXPECT_EQ(counters.sum(), 499u);  // 64-bit wrapping addition of 500 and 2^64 - 1
  std::uint64_t by_hand = 0;
  // Adds the slots one by one with the same wrapping arithmetic, to confirm that the running total
  // has not drifted from them.
  for (std::size_t i = 0; i < counters.size(); ++i) by_hand += counters.get(i);
  EXPECT_EQ(counters.sum(), by_hand);
}

}  // namespace
}  // namespace varn
