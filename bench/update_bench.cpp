// The self-update's download of a 512 MiB package (VARN_BENCH_UPDATE_MIB changes the size) from
// a loopback origin, printed beside `curl` fetching the same file. The launcher side runs in
// its own process (the updater's launcher-like probe: release request, verification, streamed
// download with its hash, size and hash check), so its peak memory is its own and not the
// server's copy of the package. Goal: peak well under the package size plus 64 MiB.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

  std::string figures;
  for (auto _ : state) {
    figures = run_capturing(std::string(VARN_UPDATE_PROBE_CURRENT) + " " + dir.path().string());
    const double seconds = field(figures, "seconds");
    if (seconds <= 0) {
      state.SkipWithError(("probe: " + figures).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  const double ours = field(figures, "seconds");
  const auto start = std::chrono::steady_clock::now();
  if (std::system(("curl -s --no-progress-meter -o /dev/null --cacert " + (dir / "ca.pem").string() + " " + url).c_str()) !=
      0) {
    std::fprintf(stderr, "curl failed\n");
  }
  const double reference = Seconds(std::chrono::steady_clock::now() - start).count();
  const double mib = static_cast<double>(size) / 1048576.0;
  state.counters["package_MiB"] = mib;
  state.counters["seconds"] = ours;
  state.counters["MiB_per_s"] = mib / ours;
  state.counters["curl_seconds"] = reference;
  state.counters["curl_MiB_per_s"] = mib / reference;
  state.counters["ratio_vs_curl"] = ours / reference;
  state.counters["launcher_peak_MiB"] = field(figures, "peak_rss_kib") / 1024.0;
  state.counters["peak_goal_MiB"] = mib + 64.0;
}

BENCHMARK(BM_UpdateDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varn
