#pragma once
// Hashing, signatures, Base64 and randomness. SHA-256 runs on OpenSSL (SHA-NI), Base64 of public
// texts on a table of its own; everything else on libsodium, which every function here
// initialises on first use.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace varn {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. finish() returns the digest and starts a fresh hash, so one object can
// hash many files in turn.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* context_ = nullptr;  // EVP_MD_CTX, kept out of this header
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Strict Ed25519 (cofactorless equation; non-canonical S, small-order R and small-order or
// non-canonical public keys refused). A signature other than 64 bytes or a key other than 32
// bytes is simply false.
bool ed25519_verify_strict(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> public_key);

// Whether 32 bytes decode as a point of the Ed25519 curve: y (low 255 bits, little-endian) below
// p, some x with that y, and not "x = 0 with the sign bit set". Says nothing about the point's
// order; ed25519_verify_strict refuses small-order keys on its own.
bool ed25519_point_decodes(std::span<const std::uint8_t> encoded);

// Standard alphabet, padded to a multiple of four with exactly the padding the length needs,
// unused low bits of the last character zero, no other character (white space included).
// An empty text is zero bytes. For public texts only: its time depends on what the text holds.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);
// The same rules, decoded straight into wiped storage in constant time (libsodium).
std::optional<SecretBytes> base64_decode_secret(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Bytes from the operating system's random source.
void random_fill(std::span<std::uint8_t> out);

}  // namespace varn
