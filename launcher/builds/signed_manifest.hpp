#pragma once
// The signed envelope a build manifest travels in, and the one gate between a reply's bytes and
// a manifest the launcher acts on. The payload is read as JSON only after its Ed25519
// signature holds over the decoded bytes, so no unsigned text reaches the manifest reader.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builds/build_manifest.hpp"
#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

// {key_id, payload, signature}: the key's name in the policy's trust store, Base64 of the
// manifest bytes, Base64 of the 64-byte Ed25519 signature over those bytes.
struct SignedManifest {
  std::string key_id;
  std::string payload;
  std::string signature;
};

// Why an envelope was refused, in the order the checks run. Kept apart from the launcher
// errors so that the update metadata, which travels in the same envelope, can report its own
// codes without a manifest error being created (and logged) first.
enum class EnvelopeFault {
  body_too_large,
  unreadable,
  key_unknown,
  key_encoding,      // the trust-store text is not Base64 of 32 bytes
  key_not_a_point,   // 32 bytes, but no curve point has that y
  payload_encoding,
  payload_too_large,
  signature_encoding,  // not Base64, or not 64 bytes
  signature_invalid,
};

struct VerifiedEnvelope {
  std::string key_id;
  std::vector<std::uint8_t> payload;  // exactly the signed bytes
  std::string payload_sha256;         // 64 lower-case hexadecimal digits
};

// Size cap, strict envelope read, key lookup and decoding, payload and signature decoding and
// strict verification, in that order; the first failure ends it. Makes no LauncherError.
std::expected<VerifiedEnvelope, EnvelopeFault> open_signed_envelope(std::string_view body, const Policy& policy);

// The manifest error for a refused envelope (each fault has one code and wording).
LauncherError signed_manifest_error(EnvelopeFault fault);

// MANIFEST_SIGNATURE_INVALID: "... недействительна." for a signature that does not decode to
// 64 bytes, with "Установка запрещена." added when a well-formed one does not verify.
LauncherError manifest_signature_error(bool verification_failed);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A manifest that passed the signature gate and every manifest rule, with the hash of the
// signed bytes that names this exact revision. Only verify_signed_manifest makes one.
class VerifiedManifest {
 public:
  const BuildManifest& manifest() const& { return manifest_; }
  BuildManifest&& take_manifest() && { return std::move(manifest_); }
  const std::string& manifest_sha256() const { return manifest_sha256_; }

 private:
  VerifiedManifest(BuildManifest manifest, std::string sha256)
      : manifest_(std::move(manifest)), manifest_sha256_(std::move(sha256)) {}
  friend Result<VerifiedManifest> verify_signed_manifest_at(std::string_view, const Policy&, std::uint64_t,
                                                            std::int64_t);

  BuildManifest manifest_;
  std::string manifest_sha256_;
};

// The whole gate: open_signed_envelope, the manifest read (INVALID_RESPONSE), then
// validate_build_manifest with `sequence_floor`, whose error is returned unchanged.
Result<VerifiedManifest> verify_signed_manifest(std::string_view body, const Policy& policy,
                                                std::uint64_t sequence_floor);
// The same against a given clock reading (Unix seconds), for the time rule.
Result<VerifiedManifest> verify_signed_manifest_at(std::string_view body, const Policy& policy,
                                                   std::uint64_t sequence_floor, std::int64_t now_unix_seconds);

}  // namespace varn
