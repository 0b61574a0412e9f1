#pragma once
// A test program started as a child process with its standard output on a pipe, read line by
// line while it runs, and ended with SIGKILL at a moment the test chooses: how the crash tests
// stop "the launcher" half-way through its work, where no clean-up of its own can run. Its
// standard input is a socket, for a test that tells it when to go on; the input ends with
// this object (or close_input), so a program that waits on it never outlives its test.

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
  pid_t pid() const { return pid_; }
  // Writes `line` and a line feed to its standard input; false when it cannot be written.
  bool send_line(const std::string& line);
  void close_input();
  // The next whole line of output (without its line feed), waiting at most `timeout`; none on
  // time-out or at the end of the output.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Whether its output has ended and every line of it was handed out.
  bool output_ended() const { return ended_ && delivered_ == lines_.size(); }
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
  int input_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool ended_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::size_t delivered_ = 0;
};

}  // namespace varn::testkit
