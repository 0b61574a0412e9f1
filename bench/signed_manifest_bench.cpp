// The signed-manifest gate on a build shaped like the launch bench's (the builder's seven files
// and 4,000 assets): the whole of verify_signed_manifest_at, then each stage on its own with the
// same public calls the gate makes, so a regression shows where it is.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "builds/signed_manifest.hpp"
#include "policy/policy.hpp"
#include "testkit/build_signer.hpp"

namespace {

using namespace varn;

constexpr std::int64_t kNow = 1700000100;

std::size_t file_count() {
  const char* value = std::getenv("VARN_BENCH_FILES");
  return value ? static_cast<std::size_t>(std::strtoull(value, nullptr, 10)) : 4000;
}

struct SignedBuild {
  std::string envelope;
  std::string payload;  // the manifest's own text
  Policy policy;
};

const SignedBuild& signed_build() {
  static const SignedBuild build = [] {
    auto key = testkit::TestSigningKey::from_seed("bench", testkit::Ed25519Seed{7});
    testkit::BuildBuilder builder;
    for (std::size_t i = 0; i < file_count(); ++i) {
      // The launch bench's sizes in the manifest; the content itself plays no part here.
      auto& entry = builder.add_file("assets/a" + std::to_string(i) + ".bin", "asset", 16);
      entry["size"] = (i % 10 == 9 ? 262144 : 16384) * 7;
    }
    Json policy = builder.policy(key);
    policy["max_files"] = 100000;
    auto loaded = load_policy(write_json(policy));
    if (!loaded) std::abort();
    return SignedBuild{builder.envelope(key), builder.payload(), std::move(*loaded)};
  }();
  return build;
}

void BM_VerifySignedManifest(benchmark::State& state) {
  const auto& build = signed_build();
  for (auto _ : state) {
    auto verified = verify_signed_manifest_at(build.envelope, build.policy, 0, kNow);
    if (!verified) state.SkipWithError("refused");
    benchmark::DoNotOptimize(verified);
  }
  state.counters["envelope_bytes"] = static_cast<double>(build.envelope.size());
  state.counters["manifest_bytes"] = static_cast<double>(build.payload.size());
}
BENCHMARK(BM_VerifySignedManifest)->Unit(benchmark::kMillisecond);

// Stages, in the gate's order.
void BM_ReadEnvelope(benchmark::State& state) {
  const auto& build = signed_build();
  for (auto _ : state) {
    auto json = parse_json_strict(build.envelope);
    if (!json) state.SkipWithError("unreadable");
    SignedManifest envelope;
    const FieldSpec fields[] = {
        text_field("key_id", envelope.key_id),
        text_field("payload", envelope.payload),
        text_field("signature", envelope.signature),
    };
    if (read_record(*json, "SignedManifest", fields, UnknownKeys::refuse)) state.SkipWithError("not an envelope");
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_ReadEnvelope)->Unit(benchmark::kMillisecond);

void BM_DecodePayload(benchmark::State& state) {
  const auto& build = signed_build();
  const std::string payload = base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(build.payload.data()), build.payload.size()));
  for (auto _ : state) {
    auto bytes = base64_decode_strict(payload);
    if (!bytes) state.SkipWithError("undecodable");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_DecodePayload)->Unit(benchmark::kMillisecond);

void BM_OpenEnvelope(benchmark::State& state) {
  const auto& build = signed_build();
  for (auto _ : state) {
    auto opened = open_signed_envelope(build.envelope, build.policy);
    if (!opened) state.SkipWithError("refused");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenEnvelope)->Unit(benchmark::kMillisecond);

void BM_ReadBuildManifest(benchmark::State& state) {
  const auto& build = signed_build();
  for (auto _ : state) {
    auto manifest = read_build_manifest(build.payload);
    if (!manifest) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(manifest);
  }
}
BENCHMARK(BM_ReadBuildManifest)->Unit(benchmark::kMillisecond);

void BM_ValidateBuildManifest(benchmark::State& state) {
  const auto& build = signed_build();
  const auto manifest = read_build_manifest(build.payload);
  if (!manifest) {
    state.SkipWithError("unreadable");
    return;
  }
  for (auto _ : state) {
    auto valid = validate_build_manifest_at(*manifest, build.policy, 0, kNow);
    if (!valid) state.SkipWithError("refused");
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ValidateBuildManifest)->Unit(benchmark::kMillisecond);

}  // namespace
