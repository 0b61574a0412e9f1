/*
 * Turns the policy's JSON text into a Policy in two stages. read_policy checks only the shape, and
 * its field readers write straight into a local Policy that is handed on only when the whole
 * record was read. load_policy then judges the values: limits first, then the API origin, then the
 * sources in list order, returning the first fault it meets. A shape fault comes back as one
 * general error without the reader's detail, while a bad value gets a code of its own.
 */
#include "policy/policy.hpp"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/json.hpp"
#include "policy/approved_sources.hpp"

namespace varn {
namespace {

// The ceilings are inclusive: 4 MiB for a manifest, 2 GiB for a file and 32 GiB for a build.
// 2147483648 is already one more than a signed 32-bit integer can hold, so these stay 64-bit.
constexpr std::uint64_t kMaxManifestBytes = 4194304;
constexpr std::uint64_t kMaxFileBytes = 2147483648;
constexpr std::uint64_t kMaxBuildBytes = 34359738368;
constexpr std::uint64_t kMaxFiles = 100000;
constexpr std::uint64_t kMaxDownloadConcurrency = 8;

// In index order: a FileKind is its position here.
constexpr std::array<std::string_view, 8> kFileKindNames = {
    "asset", "client", "library", "mod", "native", "java", "project_core", "config"};

// Order and repeats are kept, and an empty list is accepted here; load_policy refuses it later
// with a different code.
std::optional<JsonError> read_kinds(const Json* value, std::vector<FileKind>& out) {
  return read_list(*value, "kinds", out, [](const Json& item, FileKind& kind) -> std::optional<JsonError> {
    auto name = read_name(item, kFileKindNames);
    if (!name) return name.error();
    // The dereference relies on read_name having accepted the name from kFileKindNames, the same
    // table parse_file_kind searches.
    kind = *parse_file_kind(*name);
    return std::nullopt;
  });
}

std::optional<JsonError> read_source(const Json& value, ApprovedSource& out) {
  const FieldSpec fields[] = {
      text_field("origin", out.origin),
      {"kinds", false, [&](const Json* v) { return read_kinds(v, out.kinds); }},
      text_field("official_project_url", out.official_project_url),
      text_field("owner_approval_reference", out.owner_approval_reference),
  };
  return read_record(value, "ApprovedSource", fields, UnknownKeys::refuse);
}

std::optional<JsonError> read_sources(const Json* value, std::vector<ApprovedSource>& out) {
  return read_list(*value, "approved_sources", out, read_source);
}

// The strict reader has already refused a repeated key inside these maps; for a text that is
// compiled into the program that is the safer reading of "the last one wins".
template <class Value, class Reader>
std::optional<JsonError> read_map(const Json* value, std::string_view name,
                                  std::map<std::string, Value>& out, Reader read_value) {
  // On a bad entry the earlier ones stay in out, which does no harm because read_policy then drops
  // the whole Policy.
  if (!value->is_object()) return JsonError{std::string(name) + ": expected an object"};
  for (const auto& [key, item] : value->items()) {
    auto read = read_value(item);
    if (!read) return read.error();
    out[key] = std::move(*read);
  }
  return std::nullopt;
}

std::optional<Policy> read_policy(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return std::nullopt;
  Policy policy;
  // The entries hold references into policy, so it must be declared before them and stay in place
  // until read_record returns.
  const FieldSpec fields[] = {
      optional_text_field("api_origin", policy.api_origin),
      {"approved_sources", false,
       [&](const Json* v) { return read_sources(v, policy.approved_sources); }},
      {"manifest_public_keys", false,
       [&](const Json* v) {
         return read_map(v, "manifest_public_keys", policy.manifest_public_keys,
                         [](const Json& item) { return read_text(item); });
       }},
      {"minimum_sequence", false,
       [&](const Json* v) {
         return read_map(v, "minimum_sequence", policy.minimum_sequence,
                         [](const Json& item) { return read_u64(item); });
       }},
      u64_field("max_manifest_bytes", policy.max_manifest_bytes),
      u64_field("max_file_bytes", policy.max_file_bytes),
      u64_field("max_build_bytes", policy.max_build_bytes),
      u64_field("max_files", policy.max_files),
      u64_field("download_concurrency", policy.download_concurrency),
      optional_text_field("microsoft_client_id", policy.microsoft_client_id),
  };
  // read_record returns an error or nothing, so a value here means failure.
  if (read_record(*json, "Policy", fields, UnknownKeys::refuse)) return std::nullopt;
  return policy;
}

// The two counts must be at least 1, but the byte limits have no lower bound: 0 passes for each of
// them.
bool limits_are_safe(const Policy& policy) {
  return policy.download_concurrency >= 1 && policy.download_concurrency <= kMaxDownloadConcurrency &&
         policy.max_files >= 1 && policy.max_files <= kMaxFiles &&
         policy.max_manifest_bytes <= kMaxManifestBytes && policy.max_file_bytes <= kMaxFileBytes &&
         policy.max_build_bytes <= kMaxBuildBytes;
}

LauncherError source_not_approved() {
  return launcher_error_new("SOURCE_NOT_APPROVED",
                            "Источник не имеет ссылки на решение владельца или разрешённых типов файлов.");
}

}  // namespace

// Nothing but Unicode White_Space (U+3000 and the like count, not only ASCII).
bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Moves i past one whole code point and sets c negative for malformed UTF-8, so broken bytes
    // count as text, not as blank. An empty string never enters the loop and is blank.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::string_view file_kind_name(FileKind kind) {
  // at() throws for a value outside the table instead of reading past its end.
  return kFileKindNames.at(static_cast<std::size_t>(kind));
}

std::optional<FileKind> parse_file_kind(std::string_view name) {
  for (std::size_t i = 0; i < kFileKindNames.size(); ++i) {
    // The match is exact, so "Mod" is not "mod".
    if (kFileKindNames[i] == name) return static_cast<FileKind>(i);
  }
  return std::nullopt;
}

Result<Policy> load_policy(std::string_view text) {
  auto policy = read_policy(text);
  if (!policy) return fail(invalid_response_error());
  if (!limits_are_safe(*policy)) {
    return fail(launcher_error_new("INVALID_POLICY", "Лимиты политики выходят за безопасные границы."));
  }
  // The normalised origin texts are only checked, never stored: the policy keeps what it says.
  if (policy->api_origin) {
    auto origin = source_origin(*policy->api_origin);
    if (!origin) return fail(origin.error());
  }
  // Each source is checked completely before the next, so a blank reference in the first hides a
  // bad origin in the second.
  for (const auto& source : policy->approved_sources) {
    auto origin = source_origin(source.origin);
    if (!origin) return fail(origin.error());
    auto official = check_source_url(source.official_project_url);
    if (!official) return fail(official.error());
    if (is_blank(source.owner_approval_reference)) return fail(source_not_approved());
    if (source.kinds.empty()) return fail(source_not_approved());
  }
  return std::move(*policy);
}

Policy clone_policy(const Policy& policy) {
  // Every member is a value type, so the copy owns all of its storage.
  return Policy(policy);
}

}  // namespace varn
