#include "base/secret.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// A program-defined element type whose std::allocator owns the blocks until it has looked at
// them: it records what a block held at the moment of its release, just before freeing it, so
// the test never reads freed memory.
namespace varn_test {
struct Probe {
  unsigned char byte;
};
inline std::vector<std::vector<unsigned char>> released_blocks;
}  // namespace varn_test

template <>
struct std::allocator<varn_test::Probe> {
  using value_type = varn_test::Probe;
  allocator() noexcept = default;
  template <class U>
  allocator(const allocator<U>&) noexcept {}
  varn_test::Probe* allocate(std::size_t n) {
    return static_cast<varn_test::Probe*>(::operator new(n * sizeof(varn_test::Probe)));
  }
  void deallocate(varn_test::Probe* p, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    varn_test::released_blocks.emplace_back(bytes, bytes + n * sizeof(varn_test::Probe));
    ::operator delete(p);
  }
};

namespace varn {
namespace {

using varn_test::Probe;
using varn_test::released_blocks;

bool all_zero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

bool holds_byte(const void* data, std::size_t size, unsigned char needle) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return std::find(bytes, bytes + size, needle) != bytes + size;
}

// The inline buffer of a short string lives inside the string object itself.
bool is_inline(const WipedString& text) {
  const auto* object = reinterpret_cast<const char*>(&text);
  return text.data() >= object && text.data() < object + sizeof(text);
}

TEST(WipingAllocator, WipesEveryBlockItReleases) {
  released_blocks.clear();
  WipingAllocator<Probe> allocator;
  Probe* block = allocator.allocate(24);
  std::memset(block, 0x5a, 24 * sizeof(Probe));
  allocator.deallocate(block, 24);
  ASSERT_EQ(released_blocks.size(), 1u);
  EXPECT_EQ(released_blocks[0].size(), 24u);
  EXPECT_TRUE(all_zero(released_blocks[0].data(), released_blocks[0].size()));

  // A growing container hands each outgrown block back through the allocator, wiped.
  released_blocks.clear();
  {
    std::vector<Probe, WipingAllocator<Probe>> grown;
    for (int i = 0; i < 100; ++i) grown.push_back(Probe{0x5a});
  }
  ASSERT_GT(released_blocks.size(), 2u);
  for (const auto& released : released_blocks) EXPECT_TRUE(all_zero(released.data(), released.size()));
}

TEST(SecretString, MovedFromAndClearedBuffersAreWiped) {
  for (const std::string& text : {std::string("pw-short"), std::string(40, 'S')}) {
    SCOPED_TRACE(text.size());
    SecretString source(text);
    WipedString& storage = source.storage();
    const bool was_inline = is_inline(storage);
    const char* const inline_buffer = was_inline ? storage.data() : nullptr;

    SecretString target(std::move(source));
    EXPECT_EQ(target.view(), text);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    // Whatever buffer the source still has (for a short text: the inline one that held the
    // copy) holds nothing of the text.
    EXPECT_TRUE(all_zero(storage.data(), storage.capacity()));
    if (was_inline) {
      EXPECT_EQ(storage.data(), inline_buffer);
    }

    SecretString assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.view(), text);
    EXPECT_TRUE(all_zero(target.storage().data(), target.storage().capacity()));  // NOLINT

    // clear() keeps the block (inline or heap) but leaves it zeroed over its whole capacity.
    const char* block = assigned.storage().data();
    assigned.clear();
    EXPECT_EQ(assigned.storage().data(), block);
    EXPECT_TRUE(all_zero(block, assigned.storage().capacity()));
  }
}

TEST(SecretString, TakingAStdStringWipesTheSource) {
  for (std::size_t length : {5u, 64u}) {
    std::string text(length, 'S');
    const char* buffer = text.data();
    SecretString secret(std::move(text));
    EXPECT_EQ(secret.view(), std::string(length, 'S'));
    // The constructor copies out of the source and then wipes it in place.
    ASSERT_EQ(text.data(), buffer);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(holds_byte(buffer, text.capacity(), 'S'));
  }
}

TEST(SecretString, AppendPastTheInlineBufferLeavesNoCopyBehind) {
  SecretString secret(std::string_view("SSSSSSSSSS"));  // fits the inline buffer
  const WipedString& storage = secret.storage();
  ASSERT_TRUE(is_inline(storage));
  const auto* inline_area = reinterpret_cast<const unsigned char*>(storage.data());
  const std::size_t inline_size = storage.capacity();

  secret.append("TTTTTTTTTTTTTTTTTTTT");  // grows to the heap
  ASSERT_FALSE(is_inline(storage));
  EXPECT_EQ(secret.view(), "SSSSSSSSSSTTTTTTTTTTTTTTTTTTTT");
  // The old inline area is still part of the live object; none of the text may remain there.
  EXPECT_FALSE(holds_byte(inline_area, inline_size, 'S'));

  const char* heap_block = storage.data();
  secret.append(std::string(200, 'U'));  // heap to heap: the old block goes back wiped
  EXPECT_NE(storage.data(), heap_block);
  EXPECT_EQ(secret.size(), 230u);
  EXPECT_EQ(secret.view().substr(0, 10), "SSSSSSSSSS");
  EXPECT_EQ(secret.view().substr(30), std::string(200, 'U'));

  secret.append("");  // nothing appended, nothing moved
  EXPECT_EQ(secret.size(), 230u);
}

TEST(SecretBytes, ClearedAndReassignedBuffersAreWiped) {
  SecretBytes secret(std::vector<std::uint8_t>(48, 0xa5));
  const std::uint8_t* block = secret.data();
  const std::size_t capacity = secret.storage().capacity();
  secret.clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.storage().data(), block);
  EXPECT_TRUE(all_zero(block, capacity));

  // Copy-assigning a shorter value over a longer one may keep the block: the tail must not
  // keep the old bytes.
  SecretBytes longer(std::vector<std::uint8_t>(48, 0xa5));
  const SecretBytes shorter(std::vector<std::uint8_t>(4, 0x01));
  const std::uint8_t* kept = longer.data();
  const std::size_t kept_capacity = longer.storage().capacity();
  longer = shorter;
  EXPECT_EQ(longer, shorter);
  if (longer.data() == kept) {
    EXPECT_FALSE(holds_byte(kept, kept_capacity, 0xa5));
  }

  SecretBytes moved_to(std::move(longer));
  EXPECT_EQ(moved_to, shorter);
  EXPECT_TRUE(longer.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretComparison, ComparesContentAndLength) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},        {"secret", "secret", true}, {"secret", "secreT", false},
      {"secret", "secre", false}, {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretString(std::string_view(c.a)) == SecretString(std::string_view(c.b)), c.equal)
        << c.a << " vs " << c.b;
    const auto bytes = [](const char* text) {
      return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
    };
    EXPECT_EQ(bytes(c.a) == bytes(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace varn
