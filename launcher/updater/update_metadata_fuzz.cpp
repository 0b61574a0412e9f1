// Fuzzes the release-record gate. The first byte picks the road: below 128 the rest is a reply
// verified as it comes (size cap, envelope, Base64, strict signature, then the record); from 128
// up the rest is a record payload that is signed here with a fixed key, so the record reader and
// every rule after it see input that has passed the signature. Its low bits pick the channel
// floor (0, 3 or 4). Whatever the bytes, the gate must agree with its parts: a signed payload is
// refused as unreadable exactly when the reader refuses it, and a record that passes holds every
// rule. The version parser runs on each record's version text too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>


#include "base/crypto.hpp"
#include "builds/signed_envelope_fuzz_support.hpp"
#include "builds/signed_manifest.hpp"
#include "updater/update_metadata.hpp"

namespace {

using varn::fuzz_support::kFuzzKeyId;
constexpr std::string_view kCurrent = "0.1.1";

[[noreturn]] void fuzz_failure(const char* what) {
  std::fprintf(stderr, "update_metadata_fuzz: %s\n", what);
  std::abort();
}

void require(bool condition, const char* what) {
  if (!condition) fuzz_failure(what);
}

const varn::fuzz_support::FuzzKey& fuzz_key() {
  static const varn::fuzz_support::FuzzKey key = varn::fuzz_support::make_fuzz_key(0x17);
  return key;
}

const varn::Policy& fuzz_policy() {
  static const varn::Policy policy = [] {
    const std::string text = std::string(R"({"api_origin":"https://api.varnolet.test","approved_sources":[)") +
                             R"({"origin":"https://cdn.varnolet.test","kinds":["project_core"],)" +
                             R"("official_project_url":"https://cdn.varnolet.test/project",)" +
                             R"("owner_approval_reference":"fuzz"}],"manifest_public_keys":{")" + std::string(kFuzzKeyId) +
                             R"(":")" + varn::base64_encode(fuzz_key().public_key) +
                             R"("},"minimum_sequence":{"stable":3},"max_manifest_bytes":65536,)" +
                             R"("max_file_bytes":2147483648,"max_build_bytes":34359738368,"max_files":64,)" +
                             R"("download_concurrency":4,"microsoft_client_id":null})";
    auto loaded = varn::load_policy(text);
    require(loaded.has_value(), "the fuzz policy loads");
    return *loaded;
  }();
  return policy;
}

std::string signed_reply(std::span<const std::uint8_t> payload) {
  return varn::fuzz_support::signed_envelope(payload, fuzz_key());
}

bool same_record(const varn::UpdateManifest& a, const varn::UpdateManifest& b) {
  return a.schema_version == b.schema_version && a.version == b.version && a.sequence == b.sequence &&
         a.channel == b.channel && a.platform == b.platform && a.url == b.url && a.size == b.size &&
         a.sha256 == b.sha256 && a.publisher == b.publisher && a.upstream_sha256 == b.upstream_sha256;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A version is accepted only as three non-empty digit runs split by two dots.
void check_version_parser(std::string_view text) {
  auto parsed = varn::parse_pinned_semver(text);
  if (!parsed) {
    require(parsed.error().code == "VERSION_INVALID", "a version refusal with another code");
    return;
  }
  std::size_t dots = 0;
  for (const char c : text) {
    if (c == '.') {
      ++dots;
    } else {
      require(c >= '0' && c <= '9', "an accepted version holds more than digits and dots");
    }
  }
  require(dots == 2 && !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos,
          "an accepted version is not three digit runs");
}

// Everything the gate promised about a record it let through.
void check_accepted(const varn::UpdateManifest& record, std::uint64_t floor) {
  require(record.schema_version == 1, "schema_version");
  auto offered = varn::parse_pinned_semver(record.version);
  require(offered.has_value(), "the offered version parses");
  require(*offered > *varn::parse_pinned_semver(kCurrent), "the offered version is newer");
  require(record.sequence != 0 && record.sequence >= floor, "sequence");
  require(record.channel == "stable" || record.channel == "beta", "channel");
  require(record.platform == varn::kUpdatePlatform, "platform");
  require(!varn::is_blank(record.publisher), "publisher");
  require(record.size >= 1 && record.size <= varn::kMaxUpdatePackageBytes, "size");
  require(is_lower_hex_digest(record.sha256), "sha256");
  require(!record.upstream_sha256 || *record.upstream_sha256 == record.sha256, "upstream_sha256");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint64_t kFloors[] = {0, 3, 4, 0};
  const std::uint64_t floor = kFloors[data[0] & 3];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const auto& policy = fuzz_policy();

  if (data[0] < 128) {
    auto verified = varn::verify_update_metadata(text, policy, kCurrent, floor);
    if (verified) {
      auto opened = varn::open_signed_envelope(text, policy);
      require(opened.has_value(), "an accepted reply opens");
      const std::string_view payload(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
      auto read = varn::read_update_manifest(payload);
      require(read && same_record(*read, *verified), "an accepted reply reads to the same record");
      check_accepted(*verified, floor);
    }
    return 0;
  }

  auto verified = varn::verify_update_metadata(signed_reply(rest), policy, kCurrent, floor);
  auto read = varn::read_update_manifest(text);
  if (!read) {
    require(!verified && verified.error().code == "INVALID_RESPONSE", "an unreadable record is INVALID_RESPONSE");
    return 0;
  }
  check_version_parser(read->version);
  if (verified) {
    require(same_record(*read, *verified), "the gate returns the record it read");
    check_accepted(*verified, floor);
  } else {
    require(verified.error().code != "INVALID_RESPONSE", "a readable record refused as unreadable");
  }
  return 0;
}
