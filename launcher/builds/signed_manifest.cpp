/*
 * Turns the raw body of a signed reply into a manifest or a single error. The envelope is opened
 * first: its key is looked up in the policy, payload and signature are decoded, and the signature
 * is checked over the decoded bytes. The manifest reader and the rules then work on those same
 * bytes, and the result carries their SHA-256. Envelope failures travel as plain fault values and
 * become launcher errors in one separate mapping. No state is kept between calls; the time is an
 * argument or one clock reading per call.
 */
#include "builds/signed_manifest.hpp"

#include <chrono>
#include <new>

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace varn {
namespace {

std::optional<SignedManifest> read_envelope(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json) return std::nullopt;
  SignedManifest envelope;
  const FieldSpec fields[] = {
      text_field("key_id", envelope.key_id),
      text_field("payload", envelope.payload),
      text_field("signature", envelope.signature),
  };
  // A set result from read_record means the record was refused. Unknown keys count as a refusal,
  // so a fourth member is an error and is not skipped.
  if (read_record(*json, "SignedManifest", fields, UnknownKeys::refuse)) return std::nullopt;
  return envelope;
}

std::expected<VerifiedEnvelope, EnvelopeFault> open_envelope(std::string_view body, const Policy& policy) {
  using Fault = EnvelopeFault;
  // The cap is inclusive: a body of exactly max_manifest_bytes goes on to the parser, one byte
  // more stops here before any parsing.
  if (body.size() > policy.max_manifest_bytes) return std::unexpected(Fault::body_too_large);
  auto envelope = read_envelope(body);
  if (!envelope) return std::unexpected(Fault::unreadable);

  // The key is settled before the payload is even decoded.
  const auto key_text = policy.manifest_public_keys.find(envelope->key_id);
  if (key_text == policy.manifest_public_keys.end()) return std::unexpected(Fault::key_unknown);
  const auto key = base64_decode_strict(key_text->second);
  // Length is tested here so that the point test below gets exactly 32 bytes, and its fault means
  // a bad value and not a bad length.
  if (!key || key->size() != 32) return std::unexpected(Fault::key_encoding);
  if (!ed25519_point_decodes(*key)) return std::unexpected(Fault::key_not_a_point);

  auto payload = base64_decode_strict(envelope->payload);
  if (!payload) return std::unexpected(Fault::payload_encoding);
  if (payload->size() > policy.max_manifest_bytes) return std::unexpected(Fault::payload_too_large);
  const auto signature = base64_decode_strict(envelope->signature);
  if (!signature || signature->size() != 64) return std::unexpected(Fault::signature_encoding);
  if (!ed25519_verify_strict(*signature, *payload, *key)) return std::unexpected(Fault::signature_invalid);

  // Hashed before the return, because a braced list is evaluated left to right: a hash computed as
  // its third member would see a payload already moved away.
  std::string hash = sha256_hex(*payload);
  return VerifiedEnvelope{std::move(envelope->key_id), std::move(*payload), std::move(hash)};
}

std::int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::expected<VerifiedEnvelope, EnvelopeFault> open_signed_envelope(std::string_view body, const Policy& policy) {
  try {
    return open_envelope(body, policy);
  } catch (const std::bad_alloc&) {
    // Everything here is bounded by max_manifest_bytes; running out of memory on it is no
    // reason to trust it.
    return std::unexpected(EnvelopeFault::unreadable);
  }
}

LauncherError manifest_signature_error(bool verification_failed) {
  return launcher_error_new("MANIFEST_SIGNATURE_INVALID", verification_failed
                                                              ? "Подпись manifest недействительна. Установка запрещена."
                                                              : "Подпись manifest недействительна.");
}

LauncherError signed_manifest_error(EnvelopeFault fault) {
  switch (fault) {
    case EnvelopeFault::body_too_large:
      return launcher_error_new("MANIFEST_TOO_LARGE", "Manifest превышает разрешённый размер.");
    case EnvelopeFault::unreadable: return invalid_response_error();
    case EnvelopeFault::key_unknown:
      return launcher_error_new("MANIFEST_KEY_UNKNOWN", "Signing key не входит в встроенный trust store.");
    case EnvelopeFault::key_encoding:
      return launcher_error_new("MANIFEST_KEY_INVALID", "Встроенный Ed25519 public key повреждён.");
    case EnvelopeFault::key_not_a_point: return launcher_error_new("MANIFEST_KEY_INVALID", "Неверный Ed25519 public key.");
    case EnvelopeFault::payload_encoding:
      return launcher_error_new("MANIFEST_ENCODING_INVALID", "Manifest payload имеет неверное кодирование.");
    case EnvelopeFault::payload_too_large:
      return launcher_error_new("MANIFEST_TOO_LARGE", "Manifest payload слишком большой.");
    case EnvelopeFault::signature_encoding: return manifest_signature_error(false);
    case EnvelopeFault::signature_invalid: return manifest_signature_error(true);
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new fault is left unmapped.
  return invalid_response_error();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

Result<VerifiedManifest> verify_signed_manifest_at(std::string_view body, const Policy& policy,
                                                   std::uint64_t sequence_floor, std::int64_t now_unix_seconds) {
  auto envelope = open_signed_envelope(body, policy);
  if (!envelope) return fail(signed_manifest_error(envelope.error()));
  // A view into envelope->payload, not a copy, so the envelope must outlive the read below.
  const std::string_view text(reinterpret_cast<const char*>(envelope->payload.data()), envelope->payload.size());
  auto manifest = read_build_manifest(text);
  if (!manifest) return fail(invalid_response_error());
  if (auto valid = validate_build_manifest_at(*manifest, policy, sequence_floor, now_unix_seconds); !valid) {
    return fail(valid.error());
  }
  // The hash made while the envelope was opened is reused, so it names the very bytes whose
  // signature held.
  return VerifiedManifest(std::move(*manifest), std::move(envelope->payload_sha256));
}

Result<VerifiedManifest> verify_signed_manifest(std::string_view body, const Policy& policy,
                                                std::uint64_t sequence_floor) {
  return verify_signed_manifest_at(body, policy, sequence_floor, unix_seconds_now());
}

}  // namespace varn
