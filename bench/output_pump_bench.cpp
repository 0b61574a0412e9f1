// The game output pump: lines cut, decoded, redacted against the launch's secrets and kept in
// the bounded tail. Measured on the splitter alone (120- and 4096-byte lines) and through real
// pipes on the run time with one and two games' worth of pumps at once. The resident-set
// counters show whether memory stays flat while a pump is flooded.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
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

double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double slowest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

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
BENCHMARK(BM_Splitter)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest)->ComputeStatistics("max", slowest)->Arg(120)->Arg(4096)->Unit(benchmark::kMillisecond);

double cpu_seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// `pumps` pipes, each fed by a writer thread, each read by a pump task on a two-thread run time
// (a game has two pumps, stdout and stderr). Besides the rates: the pumps' CPU time per MB (the
// process's CPU time less the writers' own), which a shared machine disturbs less than the rate.
void BM_PipePumps(benchmark::State& state) {
  const std::size_t line_bytes = static_cast<std::size_t>(state.range(0));
  const int pumps = static_cast<int>(state.range(1));
  const std::string input = lines_of(line_bytes, 32 << 20);
  Runtime runtime(RuntimeOptions{2, 2, {}});
  auto secrets = launch_secrets();
  const std::uint64_t before = resident_kib();
  std::uint64_t peak = before;
  double pump_cpu = 0;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    std::vector<std::future<void>> done;
    std::vector<double> writer_cpu(static_cast<std::size_t>(pumps), 0.0);
    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < pumps; ++i) {
      int fds[2];
      if (::pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
      }
      writers.emplace_back([fd = fds[1], &input, &spent = writer_cpu[static_cast<std::size_t>(i)]] {
        const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        std::size_t at = 0;
        while (at < input.size()) {
          const ssize_t wrote = ::write(fd, input.data() + at, input.size() - at);
          if (wrote <= 0) break;
          at += static_cast<std::size_t>(wrote);
        }
        ::close(fd);
        spent = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
      });
      auto capture = std::make_shared<OutputCapture>();
      auto pump = pump_game_output(ChildPipe(fds[0]), "stdout", capture, secrets);
      // On a strand of its own, as the launch starts it.
      done.push_back(asio::co_spawn(asio::make_strand(runtime.executor()), std::move(pump), asio::use_future));
    }
    for (auto& writer : writers) writer.join();
    for (auto& pump : done) pump.get();
    double spent = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    for (double writer : writer_cpu) spent -= writer;
    pump_cpu += spent;
    peak = std::max(peak, resident_kib());
  }
  const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(input.size()) *
                           static_cast<double>(pumps) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size() * static_cast<std::size_t>(pumps)));
  // Each pump's own rate: the bytes one pump carried over the wall time.
  state.counters["per_pump_MBps"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(input.size()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["pump_cpu_ms_per_MB"] = pump_cpu * 1000 / megabytes;
  state.counters["rss_growth_kib"] = static_cast<double>(peak - before);
}
BENCHMARK(BM_PipePumps)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest)
    ->ComputeStatistics("max", slowest)
    ->ArgNames({"line", "pumps"})
    ->Args({120, 1})
    ->Args({120, 2})
    ->Args({120, 4})
    ->Args({4096, 1})
    ->Args({4096, 2})
    ->Args({4096, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A game flooding both streams for 10 s (VARN_FLOOD_SECONDS): the resident set sampled every
// 100 ms stays where it was once the tail has filled.
void BM_FloodMemory(benchmark::State& state) {
  const char* configured = std::getenv("VARN_FLOOD_SECONDS");
  const double seconds = configured ? std::strtod(configured, nullptr) : 10.0;
  const std::string input = lines_of(120, 1 << 20);
  Runtime runtime(RuntimeOptions{2, 2, {}});
  auto secrets = launch_secrets();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> carried{0};
    std::vector<std::thread> writers;
    std::vector<std::future<void>> done;
    auto capture = std::make_shared<OutputCapture>();
    for (const char* stream : {"stdout", "stderr"}) {
      int fds[2];
      if (::pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
      }
      writers.emplace_back([fd = fds[1], &input, &stop, &carried] {
        while (!stop.load()) {
          std::size_t at = 0;
          while (at < input.size()) {
            const ssize_t wrote = ::write(fd, input.data() + at, input.size() - at);
            if (wrote <= 0) break;
            at += static_cast<std::size_t>(wrote);
          }
          carried += at;
        }
        ::close(fd);
      });
      done.push_back(asio::co_spawn(asio::make_strand(runtime.executor()),
                                    pump_game_output(ChildPipe(fds[0]), stream, capture, secrets), asio::use_future));
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the tail fills first
    const std::uint64_t settled = resident_kib();
    std::uint64_t highest = settled;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      highest = std::max(highest, resident_kib());
    }
    stop = true;
    for (auto& writer : writers) writer.join();
    for (auto& pump : done) pump.get();
    state.counters["flood_MB"] = static_cast<double>(carried.load()) / 1e6;
    state.counters["rss_settled_kib"] = static_cast<double>(settled);
    state.counters["rss_rise_after_settle_kib"] = static_cast<double>(highest - settled);
    state.counters["tail_bytes"] = static_cast<double>(capture->total_bytes());
  }
}
BENCHMARK(BM_FloodMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
