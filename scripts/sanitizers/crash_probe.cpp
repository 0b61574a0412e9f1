// Built by scripts/sanitize with a tree's sanitizer flags and run under that tree's exact
// options before its suites: a report alone must leave the exit status as it is and land in the
// reports folder, and a crash must end the process by a signal, whatever was reported before it
// (ctest fails a case only by its exit status).
//
//   crash_probe report          a heap-use-after-free (ASan) or a data race (TSan), then exit 0
//   crash_probe report crash    the same, then a write to a page that allows no access
//   crash_probe crash           the write alone

#include <sys/mman.h>

#include <cstring>
#include <thread>

namespace {

volatile int sink;
int shared_value;

__attribute__((noinline)) void report() {
#if defined(__SANITIZE_THREAD__)
  std::thread first([] { shared_value = shared_value + 1; });
  std::thread second([] { shared_value = shared_value + 1; });
  first.join();
  second.join();
#else
  int* freed = new int[4];
  delete[] freed;
  sink = freed[1];
#endif
}

__attribute__((noinline)) void crash() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "report") == 0) report();
    if (std::strcmp(argv[i], "crash") == 0) crash();
  }
  return 0;
}
