/*
 * Turns the bytes of an update reply into a release record, or into the first error met on the
 * way. The signed envelope is opened first, and only its payload reaches the JSON reader, so no
 * field is looked at before the envelope has opened. Both version texts are then parsed to
 * numbers, because the policy rules compare versions numerically. The source and checksum checks
 * come last, and the record is handed out only when each step has passed.
 */
#include "updater/update_metadata.hpp"

#include <charconv>
#include <new>

#include "base/json.hpp"
#include "builds/signed_manifest.hpp"
#include "policy/approved_sources.hpp"

namespace varn {
namespace {

LauncherError policy_rejected() {
  return launcher_error_new("UPDATE_POLICY_REJECTED", "Обновление не соответствует version/platform/revision policy.");
}

// The envelope faults carry this record's own codes; none of the manifest errors is created.
LauncherError envelope_error(EnvelopeFault fault) {
  // Several faults share a code: both signature faults give UPDATE_SIGNATURE_INVALID and differ
  // only in their text, so a caller that matches on the code cannot tell them apart.
  switch (fault) {
    case EnvelopeFault::body_too_large:
    case EnvelopeFault::payload_too_large:
      return launcher_error_new("UPDATE_METADATA_TOO_LARGE", "Update metadata превышает безопасный лимит.");
    case EnvelopeFault::unreadable: return invalid_response_error();
    case EnvelopeFault::key_unknown:
      return launcher_error_new("UPDATE_KEY_UNKNOWN", "Update signing key не настроен владельцем.");
    case EnvelopeFault::key_encoding:
    case EnvelopeFault::key_not_a_point:
      return launcher_error_new("UPDATE_KEY_INVALID", "Update public key некорректен.");
    case EnvelopeFault::payload_encoding:
      return launcher_error_new("UPDATE_METADATA_INVALID", "Update payload некорректен.");
    case EnvelopeFault::signature_encoding:
      return launcher_error_new("UPDATE_SIGNATURE_INVALID", "Update signature некорректна.");
    case EnvelopeFault::signature_invalid:
      return launcher_error_new("UPDATE_SIGNATURE_INVALID", "Update signature недействительна.");
  }
  return invalid_response_error();
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// All rules collapse into one error, so the result does not say which one failed. The version must
// be strictly newer: with 0.1.1 running, 0.1.1 is refused and 0.1.2 passes. A floor of 0 still
// refuses sequence 0, through its own test.
Status check_policy_rules(const UpdateManifest& record, const PinnedVersion& offered, const PinnedVersion& running,
                          std::uint64_t sequence_floor) {
  const bool passes = record.schema_version == 1 && offered > running && record.sequence >= sequence_floor &&
                      record.sequence != 0 && (record.channel == "stable" || record.channel == "beta") &&
                      record.platform == kUpdatePlatform && !is_blank(record.publisher) && record.size >= 1 &&
                      record.size <= kMaxUpdatePackageBytes && is_lower_hex_digest(record.sha256);
  if (!passes) return fail(policy_rejected());
  return {};
}

}  // namespace

Result<PinnedVersion> parse_pinned_semver(std::string_view text) {
  std::string_view pieces[3];
  std::size_t count = 0;
  std::size_t start = 0;
  bool well_formed = true;
  // Splits by hand so that empty pieces are seen: "1..3" yields an empty middle piece, "1.2." an
  // empty last one, and empty text a single empty piece.
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count < 3) pieces[count] = piece;
    ++count;
    if (piece.empty()) well_formed = false;
    for (const char c : piece) {
      if (c < '0' || c > '9') well_formed = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3 || !well_formed) {
    return fail(launcher_error_new("VERSION_INVALID", "Требуется pinned numeric SemVer major.minor.patch."));
  }
  std::uint64_t numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    // The pieces hold only digits by now, so what can still fail is the range:
    // 18446744073709551615 fits, one more does not. Leading zeros pass, and "01" reads as 1.
    const auto [end, error] = std::from_chars(pieces[i].data(), pieces[i].data() + pieces[i].size(), numbers[i]);
    if (error != std::errc() || end != pieces[i].data() + pieces[i].size()) {
      return fail(launcher_error_new("VERSION_INVALID", "Version out of range."));
    }
  }
  return PinnedVersion{numbers[0], numbers[1], numbers[2]};
}

std::optional<UpdateManifest> read_update_manifest(std::string_view payload) {
  auto json = parse_json_strict(payload);
  if (!json) return std::nullopt;
  // The array form is the generic positional one; anything else must be the object.
  if (!json->is_object() && !json->is_array()) return std::nullopt;
  UpdateManifest record;
  const FieldSpec fields[] = {
      u32_field("schema_version", record.schema_version),
      text_field("version", record.version),
      u64_field("sequence", record.sequence),
      text_field("channel", record.channel),
      text_field("platform", record.platform),
      text_field("url", record.url),
      u64_field("size", record.size),
      text_field("sha256", record.sha256),
      text_field("publisher", record.publisher),
      optional_text_field("upstream_sha256", record.upstream_sha256),
  };
  // A true result here means failure. The partly filled record is then dropped.
  if (read_record(*json, "UpdateManifest", fields, UnknownKeys::refuse)) return std::nullopt;
  return record;
}

Result<UpdateManifest> verify_update_metadata(std::string_view reply, const Policy& policy,
                                              std::string_view current_version, std::uint64_t sequence_floor) {
  auto envelope = open_signed_envelope(reply, policy);
  if (!envelope) return fail(envelope_error(envelope.error()));

  std::optional<UpdateManifest> record;
  // Running out of memory while reading ends in the same error as an unreadable record. The text
  // view borrows the envelope's bytes, so the envelope must outlive this read.
  try {
    const std::string_view text(reinterpret_cast<const char*>(envelope->payload.data()), envelope->payload.size());
    record = read_update_manifest(text);
  } catch (const std::bad_alloc&) {
    record.reset();
  }
  if (!record) return fail(invalid_response_error());

  auto offered = parse_pinned_semver(record->version);
  if (!offered) return fail(std::move(offered.error()));
  auto running = parse_pinned_semver(current_version);
  if (!running) return fail(std::move(running.error()));

  if (auto rules = check_policy_rules(*record, *offered, *running, sequence_floor); !rules) {
    return fail(std::move(rules.error()));
  }
  if (auto source = approve_component_source(policy, record->url, FileKind::project_core); !source) {
    return fail(std::move(source.error()));
  }
  // A missing upstream checksum passes. The comparison is textual, and sha256 is already known to
  // be lowercase hex, so the same digest in uppercase is a mismatch.
  if (record->upstream_sha256 && *record->upstream_sha256 != record->sha256) {
    return fail(launcher_error_new("UPSTREAM_CHECKSUM_MISMATCH", "Update SHA-256 не соответствует upstream checksum."));
  }
  return std::move(*record);
}

}  // namespace varn
