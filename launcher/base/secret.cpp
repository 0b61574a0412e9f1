#include "base/secret.hpp"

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

}  // namespace varn
