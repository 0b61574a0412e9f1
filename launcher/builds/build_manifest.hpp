#pragma once
// The records of a signed build manifest and the ordered rules that decide whether the launcher
// may act on one. The records are read only from signature-proved bytes (signed_manifest.hpp);
// reading checks shape and types, `validate_build_manifest` checks every value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

struct Provenance {
  std::string project;
  std::string version;
  std::string official_source;
  std::optional<std::string> upstream_sha256;
  bool authenticode_required = false;
  std::optional<std::string> authenticode_publisher;
  bool operator==(const Provenance&) const = default;
};

struct ManifestFile {
  std::string path;  // manifest-relative, "/" separated
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string url;
  bool managed = false;
  FileKind kind = FileKind::asset;
  std::optional<Provenance> provenance;
  bool operator==(const ManifestFile&) const = default;
};

struct JavaRuntime {
  std::string executable_path;
  std::string version;  // the text the pinned Java reports
  bool operator==(const JavaRuntime&) const = default;
};

// How the game is started. The game launch owns its meaning; the manifest rules here are what
// make its members safe to turn into a command line.
struct LaunchDefinition {
  std::string main_class;
  std::vector<std::string> classpath;
  std::string natives_directory;
  std::string assets_directory;
  std::string asset_index;
  std::vector<std::string> jvm_arguments;
  std::vector<std::string> game_arguments;
  std::string auto_connect_mode;  // "legacy" or "quick_play"
  std::string join_proof_mod_path;
  bool operator==(const LaunchDefinition&) const = default;
};

struct BuildManifest {
  std::uint32_t schema_version = 0;
  std::string build_id;
  std::string release_channel;
  std::string version;
  std::string loader;
  std::uint64_t generated_at = 0;
  std::uint64_t sequence = 0;
  std::uint32_t java_major = 0;
  JavaRuntime java;
  std::vector<ManifestFile> files;  // order matters: downloads are numbered by position
  std::vector<std::string> strict_directories;
  LaunchDefinition launch;
  bool operator==(const BuildManifest&) const = default;
};

// One JSON value forming a BuildManifest, with only white space after it. Every record may be
// an object (members in any order) or a positional array; an unknown, repeated or missing
// member or a mistyped value fails the whole read. The fault text is for tests only: callers
// turn any failure into INVALID_RESPONSE without showing it.
JsonResult<BuildManifest> read_build_manifest(std::string_view text);

// The manifest rules, in their fixed order; the first that fails decides the error. The
// anti-rollback floor is the larger of `sequence_floor` and the policy's minimum for the
// manifest's release channel. Reads the system clock once.
Status validate_build_manifest(const BuildManifest& manifest, const Policy& policy, std::uint64_t sequence_floor);

// The same rules against a given clock reading, in whole seconds since the Unix epoch (negative
// when the clock is before it).
Status validate_build_manifest_at(const BuildManifest& manifest, const Policy& policy, std::uint64_t sequence_floor,
                                  std::int64_t now_unix_seconds);

// The text after the last "." of the whole path (the whole path when it has none), ASCII
// letters lower-cased: what decides whether a file is code, a script or an archive.
std::string manifest_file_extension(std::string_view path);

}  // namespace varn
