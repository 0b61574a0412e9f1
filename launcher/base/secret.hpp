#pragma once
// Buffers for passwords, tokens, codes and keys. Their storage is wiped over its whole
// capacity when it is released or regrown, and they cannot be printed or logged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

void secure_wipe(void* data, std::size_t size) noexcept;

// Wipes every block it hands back, so a regrown string or vector leaves no copy behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : value_(text) {}
  // Takes the text and wipes the source's buffer.
  explicit SecretString(std::string&& text);
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const noexcept { return value_; }
  const char* data() const noexcept { return value_.data(); }
  char* data() noexcept { return value_.data(); }
  std::size_t size() const noexcept { return value_.size(); }
  bool empty() const noexcept { return value_.empty(); }
  // Growing the string through storage() leaves the old inline bytes behind; append() does not.
  WipedString& storage() noexcept { return value_; }
  void append(std::string_view text);
  void clear() noexcept;

  // Constant time for equal lengths.
  bool operator==(const SecretString& other) const noexcept;

 private:
  void wipe() noexcept;
  WipedString value_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : value_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : value_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> view() const noexcept { return value_; }
  std::span<std::uint8_t> span() noexcept { return value_; }
  const std::uint8_t* data() const noexcept { return value_.data(); }
  std::uint8_t* data() noexcept { return value_.data(); }
  std::size_t size() const noexcept { return value_.size(); }
  bool empty() const noexcept { return value_.empty(); }
  WipedBytes& storage() noexcept { return value_; }
  void clear() noexcept;

  // Constant time for equal lengths.
  bool operator==(const SecretBytes& other) const noexcept;

 private:
  void wipe() noexcept;
  WipedBytes value_;
};

}  // namespace varn
