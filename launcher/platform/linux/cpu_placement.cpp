/*
 * Lists the processors the calling thread may run on, the current one first, and can hold that
 * thread on one of them. The pin's constructor saves the thread's former mask and its destructor
 * puts it back, so both must run on the same thread.
 */
#include "platform/cpu_placement.hpp"

#include <sched.h>

#include <cstring>

namespace varn {

static_assert(sizeof(cpu_set_t) == 128);

std::vector<int> usable_processors() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> processors;
  processors.reserve(static_cast<std::size_t>(CPU_COUNT(&allowed)));
  const int current = ::sched_getcpu();
  if (current >= 0 && current < CPU_SETSIZE && CPU_ISSET(current, &allowed)) processors.push_back(current);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && cpu != current) processors.push_back(cpu);
  }
  return processors;
}

ProcessorPin::ProcessorPin(int processor) noexcept : saved_{} {
  if (processor < 0 || processor >= CPU_SETSIZE) return;
  cpu_set_t former;
  if (::sched_getaffinity(0, sizeof former, &former) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
  // The former mask is kept only after the pin took effect; an earlier return leaves pinned_
  // unset, and the destructor then changes nothing.
  std::memcpy(saved_, &former, sizeof former);
  pinned_ = true;
}

ProcessorPin::~ProcessorPin() {
  if (!pinned_) return;
  cpu_set_t former;
  std::memcpy(&former, saved_, sizeof former);
  // Refused only when the set shrank meanwhile (a cpuset) to none of it; the thread then runs
  // where the system lets it.
  ::sched_setaffinity(0, sizeof former, &former);
}

}  // namespace varn
