// Fuzzes the manifest gate. The first byte picks the road: below 128 the rest is an envelope body
// verified as it comes (size cap, envelope reader, Base64, strict signature); from 128 up the
// rest is a payload that is signed here with a fixed key, so the manifest reader and every rule
// see input that has passed the signature. Whatever the bytes, the gate must agree with its
// parts: an accepted manifest hashes its own payload and passes the rules again, and a signed
// payload is refused exactly when reading or the rules refuse it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>


#include "base/crypto.hpp"
#include "builds/signed_envelope_fuzz_support.hpp"
#include "builds/signed_manifest.hpp"

namespace {

constexpr std::int64_t kNow = 1700000000;
using varn::fuzz_support::kFuzzKeyId;

void require(bool condition) {
  if (!condition) std::abort();
}

const varn::fuzz_support::FuzzKey& fuzz_key() {
  static const varn::fuzz_support::FuzzKey key = varn::fuzz_support::make_fuzz_key(0x42);
  return key;
}

const varn::Policy& fuzz_policy() {
  static const varn::Policy policy = [] {
    const std::string text = std::string(R"({"api_origin":"https://api.varnolet.test","approved_sources":[)") +
                             R"({"origin":"https://cdn.varnolet.test","kinds":["asset","client","library","mod",)" +
                             R"("native","java","project_core","config"],"official_project_url":)" +
                             R"("https://cdn.varnolet.test/project","owner_approval_reference":"fuzz"}],)" +
                             R"("manifest_public_keys":{")" + std::string(kFuzzKeyId) + R"(":")" +
                             varn::base64_encode(fuzz_key().public_key) + R"("},"minimum_sequence":{"stable":3},)" +
                             R"("max_manifest_bytes":65536,"max_file_bytes":2147483648,)" +
                             R"("max_build_bytes":34359738368,"max_files":64,"download_concurrency":4,)" +
                             R"("microsoft_client_id":null})";
    auto loaded = varn::load_policy(text);
    require(loaded.has_value());
    return *loaded;
  }();
  return policy;
}

std::string signed_body(std::span<const std::uint8_t> payload) {
  return varn::fuzz_support::signed_envelope(payload, fuzz_key());
}

void check_accepted(const varn::VerifiedManifest& verified, std::string_view payload) {
  require(verified.manifest_sha256() == varn::hex_lower(varn::sha256(payload)));
  require(varn::validate_build_manifest_at(verified.manifest(), fuzz_policy(), 0, kNow).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const auto& policy = fuzz_policy();

  if (data[0] < 128) {
    auto verified = varn::verify_signed_manifest_at(text, policy, 0, kNow);
    if (verified) {
      auto opened = varn::open_signed_envelope(text, policy);
      require(opened.has_value());
      const std::string_view payload(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
      check_accepted(*verified, payload);
    }
    return 0;
  }

  auto verified = varn::verify_signed_manifest_at(signed_body(rest), policy, 0, kNow);
  auto read = varn::read_build_manifest(text);
  if (!read) {
    require(!verified && verified.error().code == "INVALID_RESPONSE");
    return 0;
  }
  auto valid = varn::validate_build_manifest_at(*read, policy, 0, kNow);
  require(verified.has_value() == valid.has_value());
  if (verified) {
    require(verified->manifest() == *read);
    check_accepted(*verified, text);
  } else {
    require(verified.error() == valid.error());
  }
  return 0;
}
