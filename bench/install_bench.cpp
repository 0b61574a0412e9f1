// Whole-path benchmarks of the build subsystem against loopback servers, each printed beside a
// reference run on the same files so that a ratio is read, not an absolute time. Every figure
// is taken VARN_BENCH_RUNS times (default 5), ours and the reference taking turns so both see the
// same machine, and printed as the median with its range [lowest, highest]:
//   verify:        hash_files_sha256 over an instance, each path resolved under its root and
//                  as many at once (hash_parallelism) as the installation and the integrity
//                  re-check do, at about 157 MB and 1.1 GiB with a hot cache, as a share of the
//                  physical limit (cores x `openssl speed -evp sha256` on 1 MiB blocks, measured
//                  beside each run), with the cores it kept busy and the page-cache read rate of
//                  as many threads, and beside `openssl dgst -sha256`, 8 in parallel, in batches
//                  of 64 files (mostly process start-up) and of 500
//   cold install:  install_build of a signed build     vs  `curl --parallel --parallel-max 8`
//                  then `openssl dgst -sha256` (batches of 500), with and without the one
//                  `syncfs` that the installation itself pays for durability
//   rate limit:    measured pace / configured limit at 1024 and 8192 KiB/s
// Memory is the growth of this process's resident peak during our run alone (the peak is reset
// first), so the files the in-process origin holds are not counted. Sizes: VARN_BENCH_FILES
// (default 4000 files, 90 % of 16 KiB and 10 % of 256 KiB, about 157 MB); VARN_BENCH_SCALE
// multiplies every size (the verify run also takes 7 times its sizes: about 1.1 GiB). Run through scripts/bench,
// never in the test run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
std::size_t runs() { return std::max<std::size_t>(1, env_number("VARN_BENCH_RUNS", 5)); }
std::size_t size_of(std::size_t i) { return (i % 10 == 9 ? 262144 : 16384) * scale(); }

// Samples of one figure: printed as the median and the range.
struct Spread {
  std::vector<double> samples;
  void add(double value) { samples.push_back(value); }
  double median() const {
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double low() const { return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end()); }
  double high() const { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()); }
  std::string text(const char* unit, int decimals = 3) const {
    char line[128];
    std::snprintf(line, sizeof line, "%.*f%s [%.*f-%.*f]", decimals, median(), unit, decimals, low(), decimals, high());
    return line;
  }
};

// Per run: each candidate's time divided by the baseline's time of the same run.
Spread ratios(const Spread& ours, const Spread& reference) {
  Spread out;
  for (std::size_t i = 0; i < std::min(ours.samples.size(), reference.samples.size()); ++i) {
    out.add(ours.samples[i] / reference.samples[i]);
  }
  return out;
}

void report(benchmark::State& state, const std::string& name, const Spread& spread) {
  state.counters[name] = spread.median();
}

// A value from /proc/self/status in KiB ("VmHWM", "VmRSS").
double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
  }
  return 0;
}

// Resets the resident peak to what is resident now and returns that, in KiB.
double reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

double timed_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Writes back whatever a previous run left dirty, so no run pays for another's data.
void settle_disk(const fs::path& dir) {
  if (std::system(("sync -f " + dir.string()).c_str()) != 0) std::fprintf(stderr, "sync -f failed\n");
}

std::string openssl_hashing(const std::string& list_command, std::size_t batch) {
  return list_command + " | xargs -P8 -n " + std::to_string(batch) + " openssl dgst -sha256 > /dev/null";
}

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// The SHA-256 rate on 1 MiB blocks, in bytes per second, from `openssl speed`: one core's, or
// with `processes` the sum of that many running at once.
double sha256_rate(unsigned processes = 1) {
  const std::string multi = processes > 1 ? " -multi " + std::to_string(processes) : "";
  FILE* pipe = ::popen(("openssl speed" + multi + " -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double rate = 0;
  // The result line reads "sha256  1623975.49k": thousands of bytes per second.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    double thousands = 0;
    if (std::sscanf(line, "sha256 %lfk", &thousands) == 1) rate = thousands * 1000;
  }
  ::pclose(pipe);
  return rate;
}

// User and system time of this process so far, every thread.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The page cache's read rate: the files read whole (not hashed) in the hash's blocks by
// `threads` pool threads at once, each taking the next file, as a pass does.
struct ReadRate {
  double bytes_per_second = 0;
  double busy_cores = 0;  // this process's processor time over the pass's wall time
};

ReadRate page_cache_read_rate(Runtime& runtime, const std::vector<HashCheck>& files, std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::latch done(static_cast<std::ptrdiff_t>(threads));
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < threads; ++t) {
    asio::post(runtime.blocking_pool(), [&] {
      std::vector<char> block(kHashBlockBytes);
      std::uint64_t own = 0;
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const int fd = ::open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) own += static_cast<std::uint64_t>(n);
        ::close(fd);
      }
      bytes += own;
      done.count_down();
    });
  }
  done.wait();
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(bytes.load()) / seconds, (process_cpu_seconds() - cpu_before) / seconds};
}

// The machine's one-minute load average, printed beside each figure.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Verify as the integrity re-check does it: every manifest path resolved under the instance
// root and hashed on the blocking pool, as many at once as the installation hashes, with a hot
// cache. Its goal is a share of the machine's physical limit (cores x one core's SHA-256 rate),
// printed beside `openssl dgst`.
void BM_VerifyInstance(benchmark::State& state) {
  const std::size_t times = static_cast<std::size_t>(state.range(0));
  testkit::TempDir dir;
  std::vector<HashCheck> checks;
  // The same files by their resolved paths: what the per-file path checks cost.
  std::vector<HashCheck> resolved;
  std::string content;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < file_count(); ++i) {
    content.assign(size_of(i) * times, static_cast<char>('a' + i % 26));
    const std::string relative = "assets/" + std::to_string(i % 16) + "/f" + std::to_string(i);
    fs::create_directories((dir / relative).parent_path());
    testkit::write_text_file(dir / relative, content);
    checks.push_back({dir.path(), content.size(), hex_lower(sha256(content)), relative, false});
    resolved.push_back({dir / relative, content.size(), checks.back().sha256, std::nullopt, false});
    total_bytes += content.size();
  }
  Runtime runtime;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::string list = "find " + dir.path().string() + " -type f";
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parallelism = hash_parallelism();
  Spread ours;
  Spread batch64;
  Spread batch500;
  Spread share;
  Spread limit_gbs;
  Spread loads;
  Spread busy_cores;
  Spread without_resolution;
  Spread per_busy_core;
  Spread read_gbs;
  Spread read_busy_cores;
  Spread read_ceiling;
  Spread read_ceiling_per_core;
  // What the cores give when all hash at once (shared caches, memory, sibling threads), beside
  // the limit the goal is set against.
  const double all_at_once = sha256_rate(cores);
  // Hot cache: every file read once before anything is timed.
  timed_shell(openssl_hashing(list, 500));
  for (auto _ : state) {
    for (std::size_t run_index = 0; run_index < runs(); ++run_index) {
      // The limit is measured beside each run, so both meet the same load.
      const double limit = cores * sha256_rate();
      loads.add(load_average());
      // The pass that comes first after the reference processes runs measurably slower than the
      // one right after it (caches, idle cores waking), so the two passes take turns at being first.
      double seconds = 0;
      double busy = 0;
      auto our_pass = [&] {
        // The checks are handed in by move, as the callers do; copying 4,000 of them is the
        // bench's own work (0.4-6 ms here, mostly fresh pages), so it is done before the clock.
        std::vector<HashCheck> handed = checks;
        const double cpu_before = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        auto answers = run(runtime, hash_files_sha256(runtime.blocking_pool(), std::move(handed), parallelism, stop));
        seconds = Seconds(std::chrono::steady_clock::now() - start).count();
        busy = (process_cpu_seconds() - cpu_before) / seconds;
        for (const auto& answer : answers) {
          if (!answer || !*answer || !**answer) state.SkipWithError("a file did not verify");
        }
      };
      auto resolved_pass = [&] {
        std::vector<HashCheck> handed = resolved;
        const auto start = std::chrono::steady_clock::now();
        run(runtime, hash_files_sha256(runtime.blocking_pool(), std::move(handed), parallelism, stop));
        without_resolution.add(Seconds(std::chrono::steady_clock::now() - start).count());
      };
      if (run_index % 2 == 0) {
        our_pass();
        resolved_pass();
      } else {
        resolved_pass();
        our_pass();
      }
      busy_cores.add(busy);
      ours.add(seconds);
      limit_gbs.add(limit / 1e9);
      share.add(100.0 * static_cast<double>(total_bytes) / seconds / limit);
      // Load-proof: what the cores the scheduler gave us did, against what they could do.
      per_busy_core.add(100.0 * static_cast<double>(total_bytes) / seconds / (busy * limit / cores));
      // A core reads a block, then hashes it: the two rates together are the most a pass can
      // reach, 1 / (1 / read + 1 / limit), here as a share of the limit; per busy core, beside
      // one core's SHA-256 rate, it is what the load leaves out.
      const ReadRate read = page_cache_read_rate(runtime, resolved, parallelism);
      const double read_per_core = read.bytes_per_second / std::max(read.busy_cores, 1e-9);
      const double one_core = limit / cores;
      read_gbs.add(read.bytes_per_second / 1e9);
      read_busy_cores.add(read.busy_cores);
      read_ceiling.add(100.0 * read.bytes_per_second / (read.bytes_per_second + limit));
      read_ceiling_per_core.add(100.0 * read_per_core / (read_per_core + one_core));
      batch64.add(timed_shell(openssl_hashing(list, 64)));
      batch500.add(timed_shell(openssl_hashing(list, 500)));
    }
    state.SetIterationTime(ours.median());
  }
  const Spread ratio64 = ratios(ours, batch64);
  const Spread ratio500 = ratios(ours, batch500);
  report(state, "seconds", ours);
  report(state, "share_of_limit_percent", share);
  report(state, "ratio_vs_openssl_n500", ratio500);
  std::printf(
      "verify, %zu files, %.0f MiB, %zu runs, hot cache, load %s: ours %s; openssl -n 64 %s; openssl -n 500 %s; "
      "ratio vs -n 64 %s, vs -n 500 %s; %zu at once, cores busy while ours ran %s; physical limit %u cores x one core "
      "= %s\n",
      checks.size(), static_cast<double>(total_bytes) / (1 << 20), runs(), loads.text("", 1).c_str(), ours.text(" s").c_str(),
      batch64.text(" s").c_str(), batch500.text(" s").c_str(), ratio64.text("x", 2).c_str(),
      ratio500.text("x", 2).c_str(), parallelism, busy_cores.text("", 1).c_str(), cores,
      limit_gbs.text(" GB/s", 1).c_str());
  std::printf("verify, the same files by resolved paths (no per-file path checks): %s\n",
              without_resolution.text(" s").c_str());
  std::printf("verify, openssl speed with %u processes at once: %.1f GB/s, %.0f %% of the physical limit\n", cores,
              all_at_once / 1e9, 100.0 * all_at_once / (limit_gbs.median() * 1e9));
  std::printf("verify, hashing rate per busy core: %s of one core's SHA-256 rate\n", per_busy_core.text(" %", 0).c_str());
  std::printf(
      "verify, page-cache read rate, %zu threads: %s, %s cores busy; read then hash on the same cores: at most %s of "
      "the limit, per busy core at most %s of one core's SHA-256 rate\n",
      parallelism, read_gbs.text(" GB/s", 1).c_str(), read_busy_cores.text("", 1).c_str(), read_ceiling.text(" %", 0).c_str(),
      read_ceiling_per_core.text(" %", 0).c_str());
  std::printf("verify share of physical limit %.0f %% [%.0f-%.0f] at %.0f MiB (goal %s)\n", share.median(), share.low(),
              share.high(), static_cast<double>(total_bytes) / (1 << 20), times == 1 ? ">= 50 %" : ">= 70 %");
}

HttpClientOptions bench_client_options() {
  HttpClientOptions options;
  options.extra_ca_pem = testkit::test_certificates().ca_pem;
  options.use_system_ca_store = false;
  return options;
}

void BM_ColdInstall(benchmark::State& state) {
  // An event-driven server serves every open connection; a thread per connection with only
  // eight threads would hold a client's ninth connection until another one closes.
  testkit::DownloadOrigin origin(testkit::test_certificates(), 0, 64);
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
  Runtime runtime;  // before the HTTPS clients, which complete their requests on it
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
  const fs::path config = dir / "curl.config";
  testkit::write_text_file(config, urls);
  const fs::path ca = dir / "ca.pem";
  testkit::write_text_file(ca, testkit::test_certificates().ca_pem);
  const fs::path curl_dir = dir / "curl";
  const std::string fetch = "curl -s --no-progress-meter --create-dirs --parallel --parallel-max 8 --cacert " +
                            ca.string() + " -K " + config.string();
  const std::string hash = openssl_hashing("find " + curl_dir.string() + " -type f", 500);
  Spread ours;
  Spread growth_mib;
  Spread reference;
  Spread reference_synced;
  bool failed = false;
  const std::function<void()> run_ours = [&] {
    fs::remove_all(dir / "data" / "instances");
    settle_disk(dir.path());
    const double before_kib = reset_peak_kib();
    const auto start = std::chrono::steady_clock::now();
    auto built = run(runtime, install_build(pieces, server));
    ours.add(Seconds(std::chrono::steady_clock::now() - start).count());
    growth_mib.add((status_kib("VmHWM") - before_kib) / 1024.0);
    if (!built && !failed) {
      failed = true;
      state.SkipWithError(built.error().code.c_str());
    }
  };
  const std::function<void()> run_reference = [&] {
    fs::remove_all(curl_dir);
    settle_disk(dir.path());
    const double fetched = timed_shell(fetch + " && " + hash);
    reference.add(fetched);
    reference_synced.add(fetched + timed_shell("sync -f " + curl_dir.string()));
  };
  for (auto _ : state) {
    for (std::size_t run_index = 0; run_index < runs(); ++run_index) {
      // Taking turns at going first, so neither always meets the other's leftovers.
      if (run_index % 2 == 0) {
        run_ours();
        run_reference();
      } else {
        run_reference();
        run_ours();
      }
    }
    state.SetIterationTime(ours.median());
  }
  const Spread same_durability = ratios(ours, reference_synced);
  const Spread without_sync = ratios(ours, reference);
  report(state, "seconds", ours);
  report(state, "ratio_vs_curl_synced", same_durability);
  report(state, "ratio_vs_curl_unsynced", without_sync);
  report(state, "growth_MiB", growth_mib);
  std::printf(
      "cold install, %zu files, %zu runs: ours %s (one syncfs included); curl+openssl %s, + syncfs %s; "
      "ratio vs the same durability %s, vs none %s; our resident growth %s\n",
      builder.files().size(), runs(), ours.text(" s").c_str(), reference.text(" s").c_str(),
      reference_synced.text(" s").c_str(), same_durability.text("x", 2).c_str(), without_sync.text("x", 2).c_str(),
      growth_mib.text(" MiB", 1).c_str());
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
  Runtime runtime;  // before the queue's HTTPS client, which completes its requests on it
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
    while (auto job = take_download_job(copy)) {
      running.push_back(asio::co_spawn(runtime.executor(), download_managed_file(copy.context, std::move(*job)),
                                       asio::use_future));
    }
    for (auto& done : running) done.get();
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    // The first second's worth passes at once; the rest at the limit.
    measured = static_cast<double>(4 * each - limit_kib * 1024) / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["limit_bytes_per_s"] = static_cast<double>(limit_kib * 1024);
  state.counters["ratio_measured_vs_limit"] = measured / static_cast<double>(limit_kib * 1024);
}

BENCHMARK(BM_VerifyInstance)->Arg(1)->Arg(7)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdInstall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateAccuracy)->Arg(1024)->Arg(8192)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varn
