#pragma once
// The launcher policy: the one record of trust and limits, compiled into the program and read
// once at start. Nothing read at run time changes it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "policy/builtin_policy.hpp"

namespace varn {

enum class FileKind { asset, client, library, mod, native, java, project_core, config };

std::string_view file_kind_name(FileKind kind);
std::optional<FileKind> parse_file_kind(std::string_view name);

struct ApprovedSource {
  std::string origin;
  std::vector<FileKind> kinds;
  std::string official_project_url;
  std::string owner_approval_reference;
  bool operator==(const ApprovedSource&) const = default;
};

struct Policy {
  std::optional<std::string> api_origin;
  std::vector<ApprovedSource> approved_sources;
  std::map<std::string, std::string> manifest_public_keys;  // key id -> Base64 of a 32-byte key
  std::map<std::string, std::uint64_t> minimum_sequence;     // release channel -> floor
  std::uint64_t max_manifest_bytes = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_build_bytes = 0;
  std::uint64_t max_files = 0;
  std::uint64_t download_concurrency = 0;
  std::optional<std::string> microsoft_client_id;
  bool operator==(const Policy&) const = default;
};

using SharedPolicy = std::shared_ptr<const Policy>;

Result<Policy> load_policy(std::string_view text);

// Blank means nothing but Unicode White_Space (U+3000 and the like count, not only ASCII): the
// rule for the policy's approval references and the manifest's provenance texts.
bool is_blank(std::string_view text);
Policy clone_policy(const Policy& policy);

}  // namespace varn
