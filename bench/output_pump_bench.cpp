// The game output pump: lines cut, decoded, redacted against the launch's secrets and kept in
// the bounded tail. Measured on the splitter alone (120- and 4096-byte lines) and through real
// pipes on the run time with one and two games' worth of pumps at once. The resident-set
// counters show whether memory stays flat while a pump is flooded.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "game/output_capture.hpp"
#include "platform/child_process.hpp"

namespace {

using namespace varn;

std::string lines_of(std::size_t line_bytes, std::size_t total_bytes) {
  std::string line;
  const std::string words = "[12:04:31] [Render thread/INFO]: Loaded 2048 textures in 314 ms; chunk 12,-7 ready. ";
  while (line.size() < line_bytes - 1) line += words;
  line.resize(line_bytes - 1);
  line.push_back('\n');
  std::string all;
  while (all.size() < total_bytes) all += line;
  return all;
}

std::shared_ptr<KnownSecrets> launch_secrets() {
  auto secrets = std::make_shared<KnownSecrets>();
  secrets->add("access-token-0123456789abcdefghijklmnopqrstuvwxyz");
  secrets->add("refresh-token-0123456789abcdefghijklmnopqrstuvwxyz");
  secrets->add("Tk_0123456789abcdefghijklmnopqrstuvwxyz-ABCDEF");
  return secrets;
}

std::uint64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

void BM_Splitter(benchmark::State& state) {
  const std::string input = lines_of(static_cast<std::size_t>(state.range(0)), 4 << 20);
  auto secrets = launch_secrets();
  for (auto _ : state) {
    auto capture = std::make_shared<OutputCapture>();
    OutputLineSplitter splitter("stdout", capture, secrets);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    for (std::size_t at = 0; at < input.size(); at += kOutputReadBytes) {
      splitter.feed({bytes + at, std::min(kOutputReadBytes, input.size() - at)});
    }
    splitter.finish();
    benchmark::DoNotOptimize(capture->total_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Splitter)->Arg(120)->Arg(4096)->Unit(benchmark::kMillisecond);

// `pumps` pipes, each fed `bytes_per_pump` by a writer thread, each read by a pump task.
void BM_PipePumps(benchmark::State& state) {
  const std::size_t line_bytes = static_cast<std::size_t>(state.range(0));
  const int pumps = static_cast<int>(state.range(1));
  const std::string input = lines_of(line_bytes, 32 << 20);
  Runtime runtime(RuntimeOptions{2, 2, {}});
  auto secrets = launch_secrets();
  const std::uint64_t before = resident_kib();
  std::uint64_t peak = before;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    std::vector<std::future<void>> done;
    for (int i = 0; i < pumps; ++i) {
      int fds[2];
      if (::pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
      }
      writers.emplace_back([fd = fds[1], &input] {
        std::size_t at = 0;
        while (at < input.size()) {
          const ssize_t wrote = ::write(fd, input.data() + at, input.size() - at);
          if (wrote <= 0) break;
          at += static_cast<std::size_t>(wrote);
        }
        ::close(fd);
      });
      auto capture = std::make_shared<OutputCapture>();
      auto pump = pump_game_output(ChildPipe(fds[0]), "stdout", capture, secrets);
      done.push_back(asio::co_spawn(runtime.executor(), std::move(pump), asio::use_future));
    }
    for (auto& writer : writers) writer.join();
    for (auto& pump : done) pump.get();
    peak = std::max(peak, resident_kib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size() * static_cast<std::size_t>(pumps)));
  state.counters["rss_growth_kib"] = static_cast<double>(peak - before);
}
BENCHMARK(BM_PipePumps)
    ->Args({120, 1})
    ->Args({120, 2})
    ->Args({4096, 1})
    ->Args({4096, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
