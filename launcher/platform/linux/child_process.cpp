#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "platform/linux/file_handle.hpp"

namespace varn {
namespace {

// Groups of children whose leader is not reaped yet. Only these may be signalled as a group: a
// leader not yet reaped keeps its pid, which is the group's id, from being handed out again. Once
// the leader is reaped the id is still held while members live, but a group that emptied could
// meanwhile have become a stranger's, so a group is signalled only before its leader is reaped.
std::mutex g_groups_mutex;
std::vector<pid_t> g_live_groups;

void register_group(pid_t group) {
  std::lock_guard lock(g_groups_mutex);
  g_live_groups.push_back(group);
}

// Kills the group while it is listed (when `end` is set), and forgets it when `forget` is set,
// as the caller is about to reap the leader.
void end_listed_group(pid_t group, bool end, bool forget) noexcept {
  std::lock_guard lock(g_groups_mutex);
  const auto found = std::find(g_live_groups.begin(), g_live_groups.end(), group);
  if (found == g_live_groups.end()) return;
  if (end) ::kill(-group, SIGKILL);
  if (forget) g_live_groups.erase(found);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ChildExit exit_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ChildExit{static_cast<std::int32_t>(info.si_status)};
  return ChildExit{std::nullopt};  // killed or dumped: no exit code
}

// In the child until exec: only async-signal-safe calls, and no write to memory but its own
// stack (and the errno of the thread that started it, which waits meanwhile). The programs are
// linked with every symbol bound at load, so no call here enters the dynamic linker.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const char* directory,
                             int null_in, int out_write, int err_write, int report, pid_t parent) {
  // The child dies with the launcher. The parent may already be gone by the time this is
  // armed; then nobody would ever kill the child, so it gives up at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  int error = 0;
  // The child leads a group of its own, so whatever it starts can be ended with it.
  if (::setpgid(0, 0) != 0) error = errno;
  // The launcher ignores SIGPIPE and may block signals on its threads; the game gets defaults.
  // The child shares the launcher's memory until exec, so no handler of the launcher's may run
  // in it: every signal arrives blocked, and each one handled goes back to its default before
  // any is let through.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) ::sigaction(signal_number, &defaults, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (error == 0 && (::dup2(null_in, 0) < 0 || ::dup2(out_write, 1) < 0 || ::dup2(err_write, 2) < 0)) error = errno;
  if (error == 0) {
    // Nothing of the launcher's beyond the three streams (and the report pipe, close-on-exec).
    if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    if (::chdir(directory) != 0) error = errno;
  }
  if (error == 0) {
    ::execve(program, argv, envp);
    error = errno;
  }
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* directory;
  int null_in;
  int out_write;
  int err_write;
  int report;
  pid_t parent;
};

int child_entry(void* raw) {
  const auto* setup = static_cast<const ChildSetup*>(raw);
  exec_child(setup->program, setup->argv, setup->envp, setup->directory, setup->null_in, setup->out_write,
             setup->err_write, setup->report, setup->parent);
}

// The child's own stack while it shares the launcher's memory; exec_child needs a few hundred bytes.
constexpr std::size_t kChildStackBytes = 64 * 1024;

// Starts exec_child as a process that shares this one's memory until its exec, as
// posix_spawn does (which cannot arm the death signal the game needs): copying the page tables
// of the whole launcher, as fork does, grew with everything the launcher had mapped.
pid_t clone_child(ChildSetup& setup, int& error) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps its state per thread, and a child sharing our memory would run its
  // interceptors (sigaction among them) inside the state of the thread that waits for it: under
  // it the child gets a copy of its own, through the fork that the sanitizer itself handles.
  const pid_t forked = ::fork();
  if (forked == 0) child_entry(&setup);
  error = forked < 0 ? errno : 0;
  return forked;
#else
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    error = errno;
    return -1;
  }
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // This thread waits until the child has called exec or exited; the stack is free after that.
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &setup);
  error = pid < 0 ? errno : 0;  // the child wrote this thread's errno while it ran
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames never returned, so AddressSanitizer's poison for their locals is still
  // on the shadow of this stack: the next child given the same pages would trip over it.
  __asan_unpoison_memory_region(stack, kChildStackBytes);
#endif
  ::munmap(stack, kChildStackBytes);
  return pid;
#endif
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ChildPipe& ChildPipe::operator=(ChildPipe&& other) noexcept {
  if (this != &other) {
    if (stream_) {
      stream_.reset();
      fd_ = -1;
    }
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

ChildPipe::~ChildPipe() {
  if (stream_) {
    stream_.reset();  // closes the descriptor
    fd_ = -1;
  }
  close_fd(fd_);
}

SysResult<std::size_t> ChildPipe::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      wait_readable(-1);
      continue;
    }
    return sys_fail_errno(errno);
  }
}

bool ChildPipe::wait_readable(int timeout_ms) {
  pollfd entry{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

asio::awaitable<SysResult<std::size_t>> ChildPipe::async_read(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) co_return sys_fail(SysErrorKind::other, EBADF);
  if (!stream_) {
    stream_ = std::make_unique<asio::posix::stream_descriptor>(co_await asio::this_coro::executor, fd_);
    boost::system::error_code ignored;
    stream_->non_blocking(true, ignored);
  }
  // Data already waiting is read at once: a trip through the reactor for every chunk costs a
  // wake-up of another run-time thread each time, which is most of the cost of a busy pipe.
  // Only an empty pipe waits on the reactor.
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) co_return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return sys_fail_errno(errno);
    boost::system::error_code error;
    co_await stream_->async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return sys_fail_errno(error.value());
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      handle_(std::exchange(other.handle_, -1)),
      exit_(std::move(other.exit_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, -1);
    exit_ = std::move(other.exit_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void end_child_process_groups() noexcept {
  std::lock_guard lock(g_groups_mutex);
  for (const pid_t group : g_live_groups) ::kill(-group, SIGKILL);
}

namespace {

// How long the exit waits for the standard streams to take what they buffer.
constexpr std::chrono::milliseconds kExitFlushBound{250};

// Flushes every stream on a thread of its own and waits for it at most `bound`. A standard
// output whose reader reads nothing (a full pipe, a paused terminal), or a stream whose lock
// another thread holds while stuck in a write, would otherwise hold the exit for ever; what is
// still unwritten then goes with the image (the exec or the exit ends the stuck thread).
void flush_streams_within(std::chrono::milliseconds bound) noexcept {
  struct Flush {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  try {
    auto flush = std::make_shared<Flush>();
    std::thread([flush] {
      std::fflush(nullptr);
      {
        std::lock_guard lock(flush->mutex);
        flush->done = true;
      }
      flush->done_changed.notify_all();
    }).detach();
    std::unique_lock lock(flush->mutex);
    flush->done_changed.wait_for(lock, bound, [&flush] { return flush->done; });
  } catch (...) {
    // No thread to be had: nothing is flushed rather than a wait without end.
  }
}

}  // namespace

void run_exit_clean_up() noexcept {
  // The groups first: a signal is sent at once, whatever the streams do.
  end_child_process_groups();
  flush_streams_within(kExitFlushBound);
}

void ChildProcess::reset() noexcept {
  if (handle_ >= 0 && !exit_) {
    kill();
    reap();
  }
  close_fd(handle_);
  exit_.reset();
  pid_ = 0;
}

bool ChildProcess::kill() noexcept {
  if (handle_ < 0 || exit_) return false;
  if (unreaped()) end_listed_group(static_cast<pid_t>(pid_), true, false);
  return ::syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0u) == 0;
}

// Whether the child, running or ended, has not been reaped yet: only then does its pid still
// name its group. Nothing else in the launcher reaps its children, but this is not assumed.
bool ChildProcess::unreaped() noexcept {
  siginfo_t info{};
  return ::waitid(P_PIDFD, static_cast<id_t>(handle_), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Waits for the child to end without reaping it, ends its group, then reaps it.
ChildExit ChildProcess::reap() noexcept {
  siginfo_t info{};
  int seen = 0;
  while ((seen = ::waitid(P_PIDFD, static_cast<id_t>(handle_), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  // Reaped elsewhere: its id may name someone else's group by now, so the group is left alone.
  end_listed_group(static_cast<pid_t>(pid_), seen == 0, true);
  while (::waitid(P_PIDFD, static_cast<id_t>(handle_), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      exit_ = ChildExit{};
      return *exit_;
    }
  }
  exit_ = exit_from(info);
  return *exit_;
}

std::optional<ChildExit> ChildProcess::try_wait() {
  if (exit_) return exit_;
  if (handle_ < 0) return ChildExit{};
  siginfo_t info{};
  // Looked at without reaping: the group must be ended while the leader still holds its id.
  if (::waitid(P_PIDFD, static_cast<id_t>(handle_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) {
      // Reaped elsewhere: its id may name someone else's group by now, so it is left alone.
      end_listed_group(static_cast<pid_t>(pid_), false, true);
      exit_ = ChildExit{};
    }
    return exit_;
  }
  if (info.si_pid == 0) return std::nullopt;
  return reap();
}

std::optional<ChildExit> ChildProcess::wait_for(int timeout_ms) {
  if (auto done = try_wait()) return done;
  pollfd entry{handle_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return try_wait();
    break;
  }
  return reap();
}

asio::awaitable<ChildExit> ChildProcess::async_wait() {
  if (auto done = try_wait()) co_return *done;
  // The process handle turns readable when the child ends.
  const int copy = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    asio::posix::stream_descriptor watcher(co_await asio::this_coro::executor, copy);
    co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
  co_return wait_for(-1).value_or(ChildExit{});
}

SysResult<ChildProcess> start_child_process(const ProcessCommand& command) {
  // Everything the child needs is built before it starts: in it only raw system calls run.
  const std::string program = command.program.string();
  const std::string directory = command.working_directory.string();
  std::vector<std::string> argument_texts;
  argument_texts.push_back(program);
  for (const auto& argument : command.arguments) argument_texts.push_back(argument);
  std::vector<std::string> environment_texts;
  for (const auto& [name, value] : command.environment) environment_texts.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& text : environment_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) return sys_fail_errno(errno);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return sys_fail_errno(errno);
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);
  UniqueFd null_out;
  if (command.pipe_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return sys_fail_errno(errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      const int error = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return sys_fail_errno(error);
    }
  } else {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out.valid()) return sys_fail_errno(errno);
  }
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(command.pipe_output ? out_pipe[1] : ::fcntl(null_out.get(), F_DUPFD_CLOEXEC, 0));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(command.pipe_output ? err_pipe[1] : ::fcntl(null_out.get(), F_DUPFD_CLOEXEC, 0));

  ChildSetup setup{program.c_str(), argv.data(), envp.data(), directory.c_str(), null_in.get(), out_write.get(),
                   err_write.get(), report_write.get(), ::getpid()};
  int clone_error = 0;
  const pid_t pid = clone_child(setup, clone_error);
  if (pid < 0) return sys_fail_errno(clone_error);
  report_write.reset();
  out_write.reset();
  err_write.reset();

  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  // No wait has happened yet, so the id still names our child while the handle is opened.
  child.handle_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
  if (child.handle_ < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return sys_fail_errno(error);
  }
  ::fcntl(child.handle_, F_SETFD, FD_CLOEXEC);
  register_group(pid);
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    child.wait_for(-1);  // the child has already given up: reap it
    return sys_fail_errno(exec_error != 0 ? exec_error : ENOEXEC);
  }
  if (command.pipe_output) {
    child.stdout_ = ChildPipe(out_read.release());
    child.stderr_ = ChildPipe(err_read.release());
  }
  return child;
}

}  // namespace varn
