#pragma once
// The downloaded package of a release, held whole in memory in blocks that are never moved
// once filled (a growing single buffer would hold the package twice while it reallocates). Its
// SHA-256 is taken once, as the bytes arrive.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "core/error.hpp"
#include "updater/update_metadata.hpp"

namespace varn {

// The first block, and every later one, holds at most this much; a large signed size claims
// nothing before its bytes arrive.
inline constexpr std::uint64_t kPackageBlockBytes = 67108864;

class UpdatePackage {
 public:
  explicit UpdatePackage(std::uint64_t signed_size);
  UpdatePackage(UpdatePackage&&) noexcept = default;
  UpdatePackage& operator=(UpdatePackage&&) noexcept = default;

  // False, and nothing kept, when the bytes would take the package beyond its signed size.
  bool append(std::span<const std::uint8_t> bytes);
  // Ends the stream: the digest is fixed from here on.
  void finish();

  std::uint64_t size() const noexcept { return size_; }
  // Lower-case hex SHA-256 of every byte appended; empty before finish().
  const std::string& sha256_hex() const noexcept { return digest_; }
  // The bytes in order, block by block.
  void for_each_block(const std::function<bool(std::span<const std::uint8_t>)>& visit) const;

 private:
  std::uint64_t signed_size_ = 0;
  std::uint64_t size_ = 0;
  std::vector<std::vector<std::uint8_t>> blocks_;
  Sha256 hash_;
  std::string digest_;
};

// Exactly the signed size and the signed SHA-256 (compared byte for byte), else
// UPDATE_HASH_INVALID. Reads the digest taken while streaming; nothing is hashed again.
Status check_update_package(const UpdateManifest& record, const UpdatePackage& package);

}  // namespace varn
