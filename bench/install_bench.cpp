// Whole-path benchmarks of the build subsystem against loopback servers, each printed beside a
// reference run on the same files so that a ratio is read, not an absolute time:
//   verify:        hash_files_sha256 over an instance  vs  `openssl dgst -sha256`, 8 in parallel
//   cold install:  install_build of a signed build     vs  `curl --parallel --parallel-max 8`
//   rate limit:    measured pace / configured limit at 1024 and 8192 KiB/s
// Peak memory (ru_maxrss) is reported with each. Sizes: VARN_BENCH_FILES (default 4000 files, 90 %
// of 16 KiB and 10 % of 256 KiB, about 157 MB); VARN_BENCH_SCALE multiplies every size (7 gives
// about 1 GiB for the verify run). Run through scripts/bench, never in the test run.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.hpp"
#include "builds/build_installation.hpp"
#include "builds/file_hashing.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

std::size_t file_count() { return env_number("VARN_BENCH_FILES", 4000); }
std::size_t scale() { return std::max<std::size_t>(1, env_number("VARN_BENCH_SCALE", 1)); }
std::size_t size_of(std::size_t i) { return (i % 10 == 9 ? 262144 : 16384) * scale(); }

double peak_memory_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double timed_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

void BM_VerifyInstance(benchmark::State& state) {
  testkit::TempDir dir;
  std::vector<HashCheck> checks;
  std::string content;
  for (std::size_t i = 0; i < file_count(); ++i) {
    content.assign(size_of(i), static_cast<char>('a' + i % 26));
    const fs::path path = dir / ("f" + std::to_string(i));
    testkit::write_text_file(path, content);
    checks.push_back({path, content.size(), hex_lower(sha256(content))});
  }
  Runtime runtime;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answers = run(runtime, hash_files_sha256(runtime.blocking_pool(), checks, 8, stop));
    ours = Seconds(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(answers);
    state.SetIterationTime(ours);
  }
  const double reference =
      timed_shell("ls " + dir.path().string() + "/f* | xargs -P8 -n 64 openssl dgst -sha256 > /dev/null");
  state.counters["seconds"] = ours;
  state.counters["openssl_seconds"] = reference;
  state.counters["ratio_vs_openssl"] = ours / reference;
  state.counters["peak_MiB"] = peak_memory_mib();
}

HttpClientOptions bench_client_options() {
  HttpClientOptions options;
  options.extra_ca_pem = testkit::test_certificates().ca_pem;
  options.use_system_ca_store = false;
  return options;
}

void BM_ColdInstall(benchmark::State& state) {
  testkit::DownloadOrigin origin;
  testkit::FakeProjectApi api;
  auto key = testkit::TestSigningKey::generate("bench");
  testkit::BuildBuilderOptions options;
  options.origin = origin.origin();
  testkit::BuildBuilder builder(options);
  for (std::size_t i = 0; i < file_count(); ++i) builder.add_file("assets/a" + std::to_string(i) + ".bin", "asset", size_of(i));
  testkit::TempDir dir;
  std::string urls;
  for (const auto& file : builder.files()) {
    origin.add_file("/files/" + file.path, std::string(file.content.begin(), file.content.end()));
    urls += "url = \"" + builder.url_for(file.path) + "\"\noutput = \"" + (dir / "curl" / file.path).string() + "\"\n";
  }
  api.route("GET", "/api/v1/builds/" + options.build_id + "/manifest",
            testkit::FakeHttpsServer::respond(200, builder.envelope(key)));
  Json policy_json = builder.policy(key);
  policy_json["api_origin"] = api.origin();
  policy_json["max_files"] = 100000;
  auto policy = std::make_shared<const Policy>(*load_policy(write_json(policy_json)));
  ApiClient client{policy, *build_http_client(bench_client_options())};
  OperationState ops(std::make_shared<StatePublisher>([](std::string_view, std::string) {}));
  InstallPieces pieces;
  pieces.ops = &ops;
  pieces.api = &client;
  pieces.policy = policy;
  pieces.data_dir = dir / "data";
  pieces.secrets_dir = dir / "data" / "secrets";
  fs::create_directories(pieces.secrets_dir);
  pieces.download_settings = [] { return DownloadSettings{8, 0}; };
  pieces.make_download_client = [] { return build_http_client(bench_client_options()); };
  policy_json["download_concurrency"] = 8;
  policy = std::make_shared<const Policy>(*load_policy(write_json(policy_json)));
  pieces.policy = policy;
  client.policy = policy;
  Server server;
  server.id = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
  server.build_id = options.build_id;
  Runtime runtime;
  double ours = 0;
  for (auto _ : state) {
    fs::remove_all(dir / "data" / "instances");
    const auto start = std::chrono::steady_clock::now();
    auto built = run(runtime, install_build(pieces, server));
    ours = Seconds(std::chrono::steady_clock::now() - start).count();
    if (!built) state.SkipWithError(built.error().code.c_str());
    state.SetIterationTime(ours);
  }
  const fs::path config = dir / "curl.config";
  testkit::write_text_file(config, urls);
  const fs::path ca = dir / "ca.pem";
  testkit::write_text_file(ca, testkit::test_certificates().ca_pem);
  const double reference = timed_shell("curl -s --no-progress-meter --create-dirs --parallel --parallel-max 8 --cacert " + ca.string() +
                                       " -K " + config.string() + " && find " + (dir / "curl").string() +
                                       " -type f | xargs -P8 -n 64 openssl dgst -sha256 > /dev/null");
  state.counters["seconds"] = ours;
  state.counters["curl_seconds"] = reference;
  state.counters["ratio_vs_curl"] = ours / reference;
  state.counters["peak_MiB"] = peak_memory_mib();
}

void BM_RateAccuracy(benchmark::State& state) {
  const auto limit_kib = static_cast<std::uint64_t>(state.range(0));
  testkit::DownloadOrigin origin;
  testkit::TempDir dir;
  fs::create_directories(dir / "instance" / ".varn-staging");
  auto policy = std::make_shared<Policy>();
  policy->approved_sources.push_back({origin.origin(), {FileKind::asset}, "https://example.test", "bench"});
  // Three seconds at the limit past the first full second.
  const std::uint64_t each = limit_kib * 1024;
  DownloadQueue queue;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const std::string content(each, static_cast<char>('a' + i));
    ManifestFile file;
    file.path = "r" + std::to_string(i);
    file.size = each;
    file.sha256 = hex_lower(sha256(content));
    file.url = origin.add_file("/r" + std::to_string(i), content);
    file.kind = FileKind::asset;
    queue.jobs.push_back({i, file});
  }
  Runtime runtime;
  double measured = 0;
  for (auto _ : state) {
    for (const auto& job : queue.jobs) fs::remove(dir / "instance" / job.file.path);
    DownloadContext& context = queue.context;
    context.client = *HttpClient::create(bench_client_options());
    context.policy = policy;
    context.cancel_requested = std::make_shared<std::atomic<bool>>(false);
    context.progress = std::make_shared<const DownloadProgress>([](std::uint64_t, std::uint64_t) {});
    context.progress_counters = std::make_shared<ProgressCounters>(4);
    context.token_bucket = std::make_shared<TokenBucket>(limit_kib * 1024);
    context.staging_dir = dir / "instance" / ".varn-staging";
    context.instance_dir = dir / "instance";
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Status>> running;
    DownloadQueue copy = queue;
    while (auto next = make_download_future(copy)) {
      running.push_back(asio::co_spawn(runtime.executor(), std::move(*next), asio::use_future));
    }
    for (auto& done : running) done.get();
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    // The first second's worth passes at once; the rest at the limit.
    measured = static_cast<double>(4 * each - limit_kib * 1024) / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["limit_bytes_per_s"] = static_cast<double>(limit_kib * 1024);
  state.counters["ratio_measured_vs_limit"] = measured / static_cast<double>(limit_kib * 1024);
  state.counters["peak_MiB"] = peak_memory_mib();
}

BENCHMARK(BM_VerifyInstance)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdInstall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateAccuracy)->Arg(1024)->Arg(8192)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varn
