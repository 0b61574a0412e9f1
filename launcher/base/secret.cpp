#include "base/secret.hpp"

#include <algorithm>

#include <sodium.h>

namespace varn {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

SecretString::SecretString(std::string&& text) : value_(text) {
  // The whole capacity, so the short-string buffer is covered too.
  secure_wipe(text.data(), text.capacity());
  text.clear();
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.clear(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.clear();
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

// A moved-from or cleared string may still hold its old bytes in the inline buffer.
void SecretString::wipe() noexcept { secure_wipe(value_.data(), value_.capacity()); }

void SecretString::clear() noexcept {
  wipe();
  value_.clear();
}

// Leaving the inline buffer for a heap block copies the text out but leaves the inline bytes
// in place (only the first eight are overwritten by the capacity), so the growth is done here:
// into a new block, after which the old buffer is wiped.
void SecretString::append(std::string_view text) {
  const std::size_t needed = value_.size() + text.size();
  if (needed <= value_.capacity()) {
    value_.append(text);
    return;
  }
  WipedString grown;
  grown.reserve(std::max(needed, 2 * value_.capacity()));
  grown.append(value_);
  grown.append(text);
  wipe();
  value_ = std::move(grown);  // grown takes the old heap block, if any, and frees it wiped
}

bool SecretString::operator==(const SecretString& other) const noexcept {
  return size() == other.size() && (empty() || sodium_memcmp(data(), other.data(), size()) == 0);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() noexcept { secure_wipe(value_.data(), value_.capacity()); }

void SecretBytes::clear() noexcept {
  wipe();
  value_.clear();
}

bool SecretBytes::operator==(const SecretBytes& other) const noexcept {
  return size() == other.size() && (empty() || sodium_memcmp(data(), other.data(), size()) == 0);
}

}  // namespace varn
