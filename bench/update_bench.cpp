// The self-update's download of a 512 MiB package (VARN_BENCH_UPDATE_MIB changes the size) from
// a loopback origin, printed beside `curl` fetching the same file into a file and `openssl dgst`
// hashing it (the same work: fetched whole and hashed), VARN_BENCH_RUNS times (default 5), the
// two taking turns, as median and range with the load. The launcher side runs in
// its own process (the updater's launcher-like probe: release request, verification, streamed
// download with its hash, size and hash check), so its peak memory is its own and not the
// server's copy of the package. Goals: at most 1.5x the reference; peak well under the package
// size plus 64 MiB.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/update_release.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

std::size_t package_mib() {
  const char* value = std::getenv("VARN_BENCH_UPDATE_MIB");
  return value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : 512;
}

std::string run_capturing(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : fallback;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median [lowest-highest]".
std::string spread_text(const std::vector<double>& values, const char* unit, int decimals) {
  if (values.empty()) return "";
  char line[128];
  std::snprintf(line, sizeof line, "%.*f%s [%.*f-%.*f]", decimals, median_of(values), unit, decimals,
                *std::min_element(values.begin(), values.end()), decimals,
                *std::max_element(values.begin(), values.end()));
  return line;
}

// The machine's one-minute load average, printed beside the figures.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double field(const std::string& text, const std::string& name) {
  const std::size_t at = text.find(name + "=");
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + name.size() + 1, nullptr);
}

void BM_UpdateDownload(benchmark::State& state) {
  const std::size_t size = package_mib() << 20;
  std::string content(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : content) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  testkit::FakeProjectApi api;
  testkit::DownloadOrigin origin;
  testkit::FakeReleaseEndpoint releases(api);
  const auto key = testkit::TestSigningKey::generate("bench");
  const Json record = testkit::update_record(origin.origin() + "/launcher/package", content);
  const std::string url = origin.add_file("/launcher/package", std::move(content));
  releases.set_release("stable", testkit::signed_update_release(key, record));

  testkit::TempDir dir;
  testkit::write_text_file(dir / "policy.json", write_json(testkit::update_policy(api, key, origin.origin())));
  testkit::write_text_file(dir / "ca.pem", testkit::test_certificates().ca_pem);
  testkit::write_text_file(dir / "bench", "stable");

  const std::string file = (dir / "curl-package").string();
  // The reference does what the launcher does: the whole package fetched and hashed.
  const std::string reference_command = "curl -s --no-progress-meter -o " + file + " --cacert " +
                                        (dir / "ca.pem").string() + " " + url + " && openssl dgst -sha256 " + file +
                                        " > /dev/null";
  const std::size_t runs = std::max<std::size_t>(1, env_number("VARN_BENCH_RUNS", 5));
  std::vector<double> ours;
  std::vector<double> reference;
  std::vector<double> ratio;
  std::vector<double> loads;
  double peak_kib = 0;
  for (auto _ : state) {
    for (std::size_t run = 0; run < runs; ++run) {
      loads.push_back(load_average());
      // Taking turns at going first, so neither always meets the other's leftovers.
      double probe = 0;
      double curl = 0;
      const auto run_probe = [&] {
        const std::string figures = run_capturing(std::string(VARN_UPDATE_PROBE_CURRENT) + " " + dir.path().string());
        probe = field(figures, "seconds");
        peak_kib = std::max(peak_kib, field(figures, "peak_rss_kib"));
        if (probe <= 0) std::fprintf(stderr, "probe: %s\n", figures.c_str());
      };
      const auto run_reference = [&] {
        fs::remove(file);
        const auto start = std::chrono::steady_clock::now();
        if (std::system(reference_command.c_str()) != 0) std::fprintf(stderr, "curl or openssl failed\n");
        curl = Seconds(std::chrono::steady_clock::now() - start).count();
      };
      if (run % 2 == 0) {
        run_probe();
        run_reference();
      } else {
        run_reference();
        run_probe();
      }
      if (probe <= 0) {
        state.SkipWithError("the probe failed");
        return;
      }
      ours.push_back(probe);
      reference.push_back(curl);
      ratio.push_back(probe / curl);
    }
    state.SetIterationTime(median_of(ours));
  }
  const double mib = static_cast<double>(size) / 1048576.0;
  std::printf("update download, %.0f MiB, %zu runs, load %s: ours %s; curl to a file + openssl dgst %s; ratio %s "
              "(goal <= 1.5x); launcher peak %.0f MiB (goal under %.0f MiB)\n",
              mib, runs, spread_text(loads, "", 1).c_str(), spread_text(ours, " s", 3).c_str(),
              spread_text(reference, " s", 3).c_str(), spread_text(ratio, "x", 2).c_str(), peak_kib / 1024.0, mib + 64.0);
  state.counters["package_MiB"] = mib;
  state.counters["seconds"] = median_of(ours);
  state.counters["reference_seconds"] = median_of(reference);
  state.counters["ratio_vs_curl_file_openssl"] = median_of(ratio);
  state.counters["launcher_peak_MiB"] = peak_kib / 1024.0;
  state.counters["peak_goal_MiB"] = mib + 64.0;
}

BENCHMARK(BM_UpdateDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varn
