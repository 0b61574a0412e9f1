// Throughput of the strict JSON reader on a manifest-sized document.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"

namespace {

// Size is tested before each entry, so the text ends past target_bytes by at most one entry plus
// the closing "]}"; a target of 0 gives an empty files array.
std::string manifest_like_document(std::size_t target_bytes) {
  std::string text = R"({"schema_version":1,"files":[)";
  for (std::size_t i = 0; text.size() < target_bytes; ++i) {
    // The comma goes before every entry but the first, since JSON allows none after the last.
    if (i != 0) text += ',';
    text += R"({"path":"mods/library-)" + std::to_string(i) +
            R"(.jar","size":)" + std::to_string(16384 + i) +
            R"(,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
            R"("url":"https://cdn.varnolet.test/files/)" + std::to_string(i) +
            R"(","managed":true,"kind":"library"})";
  }
  text += "]}";
  return text;
}

void BM_ParseJsonStrict(benchmark::State& state) {
  // Built once, outside the timed loop, so only parsing and releasing the result are measured.
  const std::string text = manifest_like_document(1 << 20);
  for (auto _ : state) {
    auto parsed = varn::parse_json_strict(text);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError("parse failed");
  }
  // Counts the real text length, which slightly exceeds the 1 << 20 (1048576) bytes asked for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJsonStrict)->Unit(benchmark::kMillisecond);

// The same document into the wiped tree that secret-bearing texts are read into.
void BM_ParseSecretJson(benchmark::State& state) {
  const std::string text = manifest_like_document(1 << 20);
  for (auto _ : state) {
    // The result dies at the end of each pass, so its teardown is timed too.
    auto parsed = varn::parse_secret_json(text);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseSecretJson)->Unit(benchmark::kMillisecond);

}  // namespace
