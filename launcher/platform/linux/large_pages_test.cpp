/*
 * Checks the large-page advice against the kernel's own account of the process's memory. Each test
 * maps anonymous memory, passes it to prefer_large_pages, then has facts_of find the mapping
 * around an address in /proc/self/smaps. One buffer is big enough to be advised and the other is
 * too small; both tests skip where the kernel has no large-page control file.
 */
#include "platform/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace varn {
namespace {

// What /proc/self/smaps says of the mapping that holds `address`: its flags and its bytes in
// large pages.
struct MappingFacts {
  bool found = false;
  bool advised = false;  // VmFlags "hg": the large-page advice is on
  std::uint64_t large_kib = 0;
};

MappingFacts facts_of(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  MappingFacts facts;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    // A mapping's heading has a space before its first colon, while a field line such as "VmFlags:
    // rd" has the colon first.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &low, &high) == 2 && line.find(':') > line.find(' ')) {
      if (inside) break;
      inside = at >= low && at < high;
      facts.found = facts.found || inside;
      continue;
    }
    if (!inside) continue;
    // The label is 14 characters; stoull skips the padding after it and stops before "kB".
    if (line.rfind("AnonHugePages:", 0) == 0) facts.large_kib = std::stoull(line.substr(14));
    // Padding both ends with spaces lets "hg" match as a whole flag even when first or last.
    if (line.rfind("VmFlags:", 0) == 0) facts.advised = (" " + line.substr(8) + " ").find(" hg ") != std::string::npos;
  }
  return facts;
}

struct Mapping {
  explicit Mapping(std::size_t bytes)
      : size(bytes), data(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  std::size_t size;
  void* data;
};

bool kernel_has_large_pages() { return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"); }

TEST(LargePages, ABufferOfSeveralLargePagesIsAdvisedAndKeepsItsBytes) {
  if (!kernel_has_large_pages()) GTEST_SKIP() << "this kernel has no large pages";
  Mapping mapping(16u << 20);
  ASSERT_NE(mapping.data, MAP_FAILED);
  // An odd start, as a vector's storage has, inside the mapping.
  auto* bytes = static_cast<unsigned char*>(mapping.data) + 16;
  const std::size_t size = mapping.size - 16;
  prefer_large_pages(bytes, size);
  // Writing comes after the advice because untouched anonymous memory has no pages to count.
  std::memset(bytes, 0x5a, size);
  // The middle is probed because the advice starts at the next page boundary, so the mapping's
  // first page stays unadvised.
  const MappingFacts facts = facts_of(bytes + size / 2);
  ASSERT_TRUE(facts.found);
  EXPECT_TRUE(facts.advised);
  std::string mode;
  std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
  // Where the system gives large pages at all, 16 MiB touched end to end gets some.
  if (mode.find("[never]") == std::string::npos) {
    EXPECT_GT(facts.large_kib, 0u) << mode;
  }
  for (std::size_t i = 0; i < size; i += 4096) {
    ASSERT_EQ(bytes[i], 0x5a) << i;
  }
}

TEST(LargePages, ABufferSmallerThanOneLargePageIsLeftAlone) {
  if (!kernel_has_large_pages()) GTEST_SKIP() << "this kernel has no large pages";
  // 1 MiB is under the 2 MiB minimum, so the function returns before madvise.
  Mapping mapping(1u << 20);
  ASSERT_NE(mapping.data, MAP_FAILED);
  prefer_large_pages(mapping.data, mapping.size);
  const MappingFacts facts = facts_of(mapping.data);
  ASSERT_TRUE(facts.found);
  EXPECT_FALSE(facts.advised);
}

}  // namespace
}  // namespace varn
