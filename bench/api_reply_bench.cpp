// The two readers of API replies that build their own trees, each beside the strict reader's own
// time for the same text: the server catalogue, and a relayed reply rebuilt with its keys in
// ascending order. The text is what an odd server may send within the record cap: about 1 MiB,
// one object of 80,000 members, in no particular key order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/server_catalogue.hpp"
#include "base/json.hpp"
#include "testkit/fake_project_api.hpp"

namespace {

constexpr std::size_t kMembers = 80000;

// `"m12345":678,` for every member, shuffled with a fixed seed so the order is the same each run.
std::string wide_members() {
  std::vector<std::size_t> order(kMembers);
  for (std::size_t i = 0; i < kMembers; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(20261217));
  std::string text;
  text.reserve(kMembers * 14);
  for (std::size_t i = 0; i < kMembers; ++i) {
    if (i != 0) text += ',';
    std::string digits = std::to_string(order[i]);
    text += "\"m" + std::string(5 - digits.size(), '0') + digits + "\":" + std::to_string(100 + order[i] % 900);
  }
  return text;
}

// One server that carries 80,000 members outside the schema.
const std::string& catalogue_text() {
  static const std::string text = [] {
    std::string server = varn::testkit::FakeProjectApi::server_json("0f8fad5b-d9cb-469f-a165-70867728950e");
    server.pop_back();
    return R"({"items":[)" + server + "," + wide_members() + "}]}";
  }();
  return text;
}

const std::string& relayed_text() {
  static const std::string text = "{" + wide_members() + "}";
  return text;
}

void report_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["members"] = static_cast<double>(kMembers);
}

void BM_CatalogueTextStrictParse(benchmark::State& state) {
  const std::string& text = catalogue_text();
  for (auto _ : state) {
    auto parsed = varn::parse_json_strict(text);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError("parse failed");
  }
  report_bytes(state, text);
}
BENCHMARK(BM_CatalogueTextStrictParse)->Unit(benchmark::kMillisecond);

void BM_ReadServerItems(benchmark::State& state) {
  const std::string& text = catalogue_text();
  for (auto _ : state) {
    auto servers = varn::read_server_items(text);
    benchmark::DoNotOptimize(servers);
    if (!servers || servers->size() != 1) state.SkipWithError("read failed");
  }
  report_bytes(state, text);
}
BENCHMARK(BM_ReadServerItems)->Unit(benchmark::kMillisecond);

// The relayed reply is read as api_request_json reads it: a later repeat replaces the earlier.
varn::JsonReadOptions relayed_options() {
  varn::JsonReadOptions options;
  options.duplicates = varn::DuplicateKeys::keep_last;
  return options;
}

void BM_RelayedTextStrictParse(benchmark::State& state) {
  const std::string& text = relayed_text();
  for (auto _ : state) {
    auto parsed = varn::parse_json_strict(text, relayed_options());
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError("parse failed");
  }
  report_bytes(state, text);
}
BENCHMARK(BM_RelayedTextStrictParse)->Unit(benchmark::kMillisecond);

// The parse and the sorted rebuild together: what the reader costs on top of the parse.
void BM_RelayedReply(benchmark::State& state) {
  const std::string& text = relayed_text();
  for (auto _ : state) {
    auto parsed = varn::parse_json_strict(text, relayed_options());
    if (!parsed) {
      state.SkipWithError("parse failed");
      break;
    }
    varn::Json sorted = varn::sorted_json(*parsed);
    benchmark::DoNotOptimize(sorted);
  }
  report_bytes(state, text);
}
BENCHMARK(BM_RelayedReply)->Unit(benchmark::kMillisecond);

// The rebuild alone, on a tree parsed once: the reader's own share of the line above.
void BM_RelayedRebuild(benchmark::State& state) {
  const std::string& text = relayed_text();
  const auto parsed = varn::parse_json_strict(text, relayed_options());
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    varn::Json sorted = varn::sorted_json(*parsed);
    benchmark::DoNotOptimize(sorted);
  }
  report_bytes(state, text);
}
BENCHMARK(BM_RelayedRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
