// The line redaction on full-size lines: every log message and every line of game output pays
// for it, the log under its lock. A passing line and one whose only hit is in its last bytes
// are the two that read every byte.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "core/log_redaction.hpp"

namespace {

// Game-output-like text: words, numbers, brackets, some Cyrillic, no marker the rule looks for.
std::string passing_line() {
  const std::string_view pieces[] = {
      "[12:04:31] [Render thread/INFO]: ", "Loaded 2048 textures in 314 ms; ", "Звук включён, ",
      "chunk 12,-7 ready (queue 3). ",
  };
  std::string line;
  for (std::size_t i = 0; line.size() < varn::kRedactionLineMaxBytes; ++i) line += pieces[i % std::size(pieces)];
  // Cut at an ASCII byte so the line stays valid UTF-8.
  std::size_t size = varn::kRedactionLineMaxBytes;
  while (static_cast<unsigned char>(line[size - 1]) >= 0x80) --size;
  line.resize(size);
  line.append(varn::kRedactionLineMaxBytes - line.size(), '.');
  return line;
}

std::string redacted_at_end_line() {
  std::string line = passing_line();
  line.replace(line.size() - 6, 6, "secret");
  return line;
}

void run(benchmark::State& state, const std::string& line, std::span<const std::string_view> secrets,
         bool kept) {
  if ((varn::redact_log_line(line, secrets) == line) != kept) {
    state.SkipWithError("the line does not get the verdict this case measures");
    return;
  }
  for (auto _ : state) {
    std::string result = varn::redact_log_line(line, secrets);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}

// The one-time join ticket and the access token that game output is checked against.
constexpr std::string_view kLaunchSecrets[] = {
    "b9c2e8a1-4f7d-4e3a-9c1b-2d6f8e0a7b35",
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXNpZ25hdHVyZQ",
};

void BM_RedactPassingLine(benchmark::State& state) { run(state, passing_line(), {}, true); }
void BM_RedactLineRedactedAtEnd(benchmark::State& state) { run(state, redacted_at_end_line(), {}, false); }
void BM_RedactPassingLineWithLaunchSecrets(benchmark::State& state) {
  run(state, passing_line(), kLaunchSecrets, true);
}

}  // namespace

BENCHMARK(BM_RedactPassingLine);
BENCHMARK(BM_RedactLineRedactedAtEnd);
BENCHMARK(BM_RedactPassingLineWithLaunchSecrets);
