#pragma once
// Fuzz-only: a fixed Ed25519 key and the signed envelope around a payload, for the targets that
// must reach what lies behind a signature check.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"

namespace varn::fuzz_support {

inline constexpr std::string_view kFuzzKeyId = "fuzz-key";

struct FuzzKey {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// The key whose seed is 32 times `fill`: a target's seed corpus is signed with its own.
inline FuzzKey make_fuzz_key(std::uint8_t fill) {
  if (sodium_init() < 0) std::abort();
  FuzzKey made;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  crypto_sign_seed_keypair(made.public_key.data(), made.secret_key.data(), seed.data());
  return made;
}

// {"key_id", "payload", "signature"} over `payload`, signed with `key`.
inline std::string signed_envelope(std::span<const std::uint8_t> payload, const FuzzKey& key) {
  std::array<std::uint8_t, 64> signature{};
  static const std::uint8_t empty = 0;
  crypto_sign_detached(signature.data(), nullptr, payload.empty() ? &empty : payload.data(), payload.size(),
                       key.secret_key.data());
  return R"({"key_id":")" + std::string(kFuzzKeyId) + R"(","payload":")" + base64_encode(payload) +
         R"(","signature":")" + base64_encode(signature) + R"("})";
}

}  // namespace varn::fuzz_support
