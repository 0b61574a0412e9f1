#pragma once
// Keeps the workers of a short burst of parallel work each on a processor of its own.
//
// A burst of CPU-bound workers lasting a few tens of milliseconds (a hash pass over a small
// build) loses much of it to the scheduler's first placement: a worker woken onto the processor
// of the thread still posting the others stops that thread for a whole time slice, and two
// workers woken onto one processor share it while another stays idle until load balancing
// moves one, milliseconds later.

#include <cstddef>
#include <vector>

namespace varn {

// The processors the calling thread may run on, the one it runs on now first; empty where the
// system does not say.
std::vector<int> usable_processors();

class ProcessorPin {
 public:
  // Keeps the calling thread on `processor` alone until the pin ends. A negative number, or a
  // processor the system refuses, leaves the thread as it is: a pin is a placement, never a
  // failure.
  explicit ProcessorPin(int processor) noexcept;
  // Gives the thread back the set of processors it had.
  ~ProcessorPin();
  ProcessorPin(const ProcessorPin&) = delete;
  ProcessorPin& operator=(const ProcessorPin&) = delete;

  bool pinned() const noexcept { return pinned_; }

 private:
  // The former set, as the system keeps it (1,024 processors), so callers need no system header.
  alignas(8) unsigned char saved_[128];
  bool pinned_ = false;
};

}  // namespace varn
