#pragma once
// A test program started as a child process with its standard output on a pipe, read line by
// line while it runs, and ended with SIGKILL at a moment the test chooses: how the crash tests
// stop "the launcher" half-way through its work, where no clean-up of its own can run.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varn::testkit {

class KillableChild {
 public:
  // Starts `program` with `arguments` (the program name is added); standard error is kept.
  KillableChild(const std::filesystem::path& program, const std::vector<std::string>& arguments);
  ~KillableChild();  // kills and reaps a child that is still there
  KillableChild(const KillableChild&) = delete;
  KillableChild& operator=(const KillableChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The next whole line of output (without its line feed), waiting at most `timeout`; none on
  // time-out or at the end of the output.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // SIGKILL now, then waits for the process; every line it wrote before is then readable.
  void kill_now();
  // Waits for the process to end by itself; its exit status, or -1 when it did not exit normally.
  int wait_for_exit();
  // Every line read so far, the partial last one included once the output has ended.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool fill(std::chrono::milliseconds timeout);  // false on time-out or end of output
  void reap();

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool ended_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::size_t delivered_ = 0;
};

}  // namespace varn::testkit
