#pragma once
// Child processes the launcher starts itself (the pinned Java): an exact program and argument
// list (never through a shell), an environment given in full, a working folder, standard input
// on the null device and the two output streams on pipes. The child is tied to the launcher:
// it is killed when the launcher process dies, and a ChildProcess released without being
// waited for kills it too. Termination goes through a process handle, so a reused process id
// can never be hit. The child leads a process group of its own, and the group ends with it:
// killing the child, or the child's own end seen by a wait, kills every process still in the
// group before the child is reaped. A process that leaves the group (setsid, setpgid) escapes
// this, and so do the group's members when the launcher is killed outright: the kernel then
// ends the child alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/async.hpp"
#include "platform/sys_error.hpp"

namespace varn {

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path working_directory;
  std::vector<std::pair<std::string, std::string>> environment;  // the whole environment, in order
  bool pipe_output = true;                                       // stdout and stderr on pipes
};

// The value of one variable of the launcher's own environment; none when unset.
std::optional<std::string> environment_variable(const std::string& name);

// How a child ended: the exit status when it exited, none when a signal ended it.
struct ChildExit {
  std::optional<std::int32_t> exit_code;
};

// The read end of one of a child's output pipes. Owned; closed when released.
class ChildPipe {
 public:
  ChildPipe() noexcept = default;
  explicit ChildPipe(int descriptor) noexcept : fd_(descriptor) {}
  ChildPipe(ChildPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)), stream_(std::move(other.stream_)) {}
  ChildPipe& operator=(ChildPipe&& other) noexcept;
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;
  ~ChildPipe();

  bool valid() const noexcept { return fd_ >= 0; }
  // Blocking read of up to buffer.size() bytes; 0 at the end of the stream.
  SysResult<std::size_t> read(std::span<std::uint8_t> buffer);
  // The same on the run time: the calling coroutine waits without blocking a thread. Once used
  // this way, the pipe stays bound to the calling coroutine's executor.
  asio::awaitable<SysResult<std::size_t>> async_read(std::span<std::uint8_t> buffer);
  // Waits up to `timeout_ms` for data or the end of the stream; false on time-out.
  bool wait_readable(int timeout_ms);

 private:
  int fd_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> stream_;  // owns fd_ once made
};

class ChildProcess {
 public:
  ChildProcess() noexcept = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that was not waited for.
  ~ChildProcess();

  std::uint32_t pid() const noexcept { return pid_; }
  bool running() const noexcept { return handle_ >= 0 && !exit_; }
  ChildPipe take_stdout() noexcept { return std::move(stdout_); }
  ChildPipe take_stderr() noexcept { return std::move(stderr_); }

  // SIGKILL to the child's group and, through the process handle, to the child; false when it
  // could not be sent (already reaped).
  bool kill() noexcept;
  // The exit once the child has ended, without waiting; ends its group and reaps it.
  std::optional<ChildExit> try_wait();
  // Waits on the run time until the child ends; reaps it.
  asio::awaitable<ChildExit> async_wait();
  // Blocking wait of at most `timeout_ms` (negative: no limit); none on time-out.
  std::optional<ChildExit> wait_for(int timeout_ms);

 private:
  friend SysResult<ChildProcess> start_child_process(const ProcessCommand& command);
  void reset() noexcept;
  bool unreaped() noexcept;
  ChildExit reap() noexcept;

  std::uint32_t pid_ = 0;
  int handle_ = -1;  // the process handle (pidfd)
  std::optional<ChildExit> exit_;
  ChildPipe stdout_;
  ChildPipe stderr_;
};

// Starts the program. The child gets exactly the command's environment and no descriptor of
// the launcher's beyond its three standard streams; it is killed when the launcher dies
// (checked after it is armed, so a launcher that died during the start cannot leave it
// behind). An exec failure is reported here, as the error of the start.
SysResult<ChildProcess> start_child_process(const ProcessCommand& command);

// Kills the groups of every child not yet reaped; for a launcher about to end without running
// destructors, so that what the game started does not outlive it.
void end_child_process_groups() noexcept;

// The exit clean-up of the launcher's process, run before it ends (the window shell's exit) and
// before its image is replaced (the update's restart): the groups of its children ended, then the
// standard streams flushed. The kernel ends the game with the launcher, or with the thread that
// started it, but hands what the game started to init. Waits for no thread and no stream: what a
// stream cannot take within a quarter of a second is dropped.
void run_exit_clean_up() noexcept;

}  // namespace varn
