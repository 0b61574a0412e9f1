#include "platform/cpu_placement.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

std::vector<int> allowed_now() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
  }
  return processors;
}

// Each case runs on a thread of its own, so a pin left behind cannot leak into the next.
template <class F>
void on_own_thread(F body) {
  std::thread(body).join();
}

TEST(ProcessorPin, UsableProcessorsAreTheAllowedSetEachOnce) {
  on_own_thread([] {
    std::vector<int> usable = usable_processors();
    ASSERT_FALSE(usable.empty());
    std::vector<int> sorted = usable;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, allowed_now());
  });
}

TEST(ProcessorPin, HoldsTheThreadOnOneProcessorAndGivesTheSetBack) {
  on_own_thread([] {
    const std::vector<int> before = allowed_now();
    // The last allowed one: rarely where the thread already runs.
    const int target = before.back();
    {
      const ProcessorPin pin(target);
      ASSERT_TRUE(pin.pinned());
      EXPECT_EQ(allowed_now(), std::vector<int>{target});
      EXPECT_EQ(::sched_getcpu(), target);
    }
    EXPECT_EQ(allowed_now(), before);
  });
}

TEST(ProcessorPin, LeavesTheThreadAsItIsWhereNoProcessorIsGiven) {
  on_own_thread([] {
    const std::vector<int> before = allowed_now();
    // No processor, one beyond any set, and one the kernel has not got (the set's last bit).
    for (const int processor : {-1, CPU_SETSIZE, CPU_SETSIZE - 1}) {
      if (std::find(before.begin(), before.end(), processor) != before.end()) continue;
      const ProcessorPin pin(processor);
      EXPECT_FALSE(pin.pinned()) << processor;
      EXPECT_EQ(allowed_now(), before) << processor;
    }
    EXPECT_EQ(allowed_now(), before);
  });
}

}  // namespace
}  // namespace varn
