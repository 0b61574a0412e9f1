#pragma once
// Large buffers filled once from start to end (a downloaded package held in memory).
//
// Filling fresh memory costs the system one fault for every small page it backs; on a virtual
// machine each fault is dear (512 MiB took 1.8 s here in 4 KiB pages and 0.15-0.5 s in large
// ones). Large pages make that a fault every 2 MiB.

#include <cstddef>

namespace varn {

// Asks the system to back the whole pages inside [data, data + size) with large pages when
// they are first touched. Only a hint: where the system has none to give, or the buffer is
// smaller than one, nothing changes; the content is never touched.
void prefer_large_pages(void* data, std::size_t size) noexcept;

}  // namespace varn
