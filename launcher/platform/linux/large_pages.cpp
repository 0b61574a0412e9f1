#include "platform/large_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace varn {

void prefer_large_pages(void* data, std::size_t size) noexcept {
  // The advice covers whole pages only, and a large page only fits where 2 MiB lie inside.
  constexpr std::uintptr_t kLargePage = 2u << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (size < kLargePage || page == 0 || begin > UINTPTR_MAX - size) return;
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + size) & ~(page - 1);
  if (end <= first || end - first < kLargePage) return;
  // Refused where the kernel has no large pages for us (EINVAL): the buffer works as it is.
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace varn
