/*
 * Collects a download into fixed-capacity blocks while hashing it, then compares the result with
 * the signed record. Bytes go through append() in order, finish() fixes the digest, and only then
 * can the check pass. Readers walk the blocks in the same order.
 */
#include "updater/update_package.hpp"

#include <algorithm>

#include "platform/large_pages.hpp"

namespace varn {

UpdatePackage::UpdatePackage(std::uint64_t signed_size) : signed_size_(signed_size) {}

bool UpdatePackage::append(std::span<const std::uint8_t> bytes) {
  // Subtracting cannot wrap, since size_ never passes signed_size_; adding the lengths could
  // overflow. With 10 signed and 8 held, 3 more are refused.
  if (bytes.size() > signed_size_ - size_) return false;
  hash_.update(bytes);
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // Sized once and never grown, so no block is ever copied.
      const std::uint64_t left = signed_size_ - size_;
      std::vector<std::uint8_t>& fresh = blocks_.emplace_back();
      fresh.reserve(static_cast<std::size_t>(std::min(left, kPackageBlockBytes)));
      // Filled once from start to end: a fault every 2 MiB instead of every 4 KiB.
      prefer_large_pages(fresh.data(), fresh.capacity());
    }
    std::vector<std::uint8_t>& block = blocks_.back();
    const std::size_t room = block.capacity() - block.size();
    const std::size_t take = std::min(room, bytes.size());
    block.insert(block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    size_ += take;
    bytes = bytes.subspan(take);
  }
  return true;
}

void UpdatePackage::finish() {
  // A second call changes nothing.
  if (digest_.empty()) digest_ = hex_lower(hash_.finish());
}

void UpdatePackage::for_each_block(const std::function<bool(std::span<const std::uint8_t>)>& visit) const {
  for (const auto& block : blocks_) {
    // A visitor's false ends the walk early, and the caller is not told.
    if (!visit(block)) return;
  }
}

Status check_update_package(const UpdateManifest& record, const UpdatePackage& package) {
  if (package.size() != record.size || package.sha256_hex().empty() || package.sha256_hex() != record.sha256) {
    return fail(launcher_error_new("UPDATE_HASH_INVALID", "Загруженный update package не совпадает с signed metadata."));
  }
  return {};
}

}  // namespace varn
