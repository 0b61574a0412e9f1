#pragma once
// The signed release record of a launcher channel: the record itself, the one gate that turns a
// reply's bytes into a record the updater acts on, and the pinned version parser. The record
// travels in the same signed envelope as build manifests and is trusted only after every check.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

// What a release must be built for to be installed here.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// The largest package a signed record may announce (512 MiB).
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 536870912;

struct UpdateManifest {
  std::uint32_t schema_version = 0;
  std::string version;
  std::uint64_t sequence = 0;
  std::string channel;
  std::string platform;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string publisher;
  std::optional<std::string> upstream_sha256;
};

struct PinnedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const PinnedVersion&) const = default;
};

// Exactly three non-empty runs of ASCII digits split by "."; each a 64-bit number. No signs,
// spaces, "v" or suffixes. VERSION_INVALID with one text for the form, another for the range.
Result<PinnedVersion> parse_pinned_semver(std::string_view text);

// The record's strict reader alone (object or ten-element array, white space after it only).
std::optional<UpdateManifest> read_update_manifest(std::string_view payload);

// Size cap, envelope, key, payload, signature, the record, the versions, the policy rules, the
// download source and the upstream checksum, in that order; the first failure is returned.
// `sequence_floor` is the caller's channel floor (0 when the policy names none).
Result<UpdateManifest> verify_update_metadata(std::string_view reply, const Policy& policy,
                                              std::string_view current_version, std::uint64_t sequence_floor);

}  // namespace varn
