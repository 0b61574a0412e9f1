/*
 * Runs a program as a child and turns its output into lines the test can wait for. The reading
 * goes through fill, which moves bytes from the pipe into buffer_ and whole lines into lines_;
 * next_line hands them out by index, and the two ending methods drain what is left. The child is
 * reaped once, and reaped_ guards later signals, because the system may give a reaped pid to
 * another process.
 */
#include "testkit/killable_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace varn::testkit {

KillableChild::KillableChild(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  int fds[2];
  // Close-on-exec keeps the spare ends out of the new program, while the copies dup2 makes in the
  // child lose that flag and survive. On an early return pid_ stays -1, so started() is false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // A socket rather than a pipe, so a write to a child that has gone fails instead of raising
  // SIGPIPE in the test.
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // These pointers refer into argv_text, so they are taken only once it has stopped growing.
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec: the test process has threads.
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(input[0]);
  if (child < 0) {
    ::close(fds[0]);
    ::close(input[1]);
    return;
  }
  pid_ = child;
  output_fd_ = fds[0];
  input_fd_ = input[1];
}

KillableChild::~KillableChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  close_input();
  if (output_fd_ >= 0) ::close(output_fd_);
}

bool KillableChild::send_line(const std::string& line) {
  if (input_fd_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::send(input_fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void KillableChild::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

// Does one poll and one read. True means that bytes came in, not that a line was completed.
bool KillableChild::fill(std::chrono::milliseconds timeout) {
  if (ended_ || output_fd_ < 0) return false;
  pollfd entry{output_fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[4096];
  ssize_t got = 0;
  do {
    got = ::read(output_fd_, chunk, sizeof chunk);
  } while (got < 0 && errno == EINTR);  // the child's end raises SIGCHLD, which may have a handler
  if (got <= 0) {
    ended_ = true;
    // Output that ends without a line feed still yields its last piece as a line.
    if (!buffer_.empty()) lines_.push_back(std::move(buffer_));
    buffer_.clear();
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  // With "a\nb\nc" in the buffer, "a" and "b" become lines and "c" waits for more.
  for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    lines_.push_back(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
  }
  return true;
}

std::optional<std::string> KillableChild::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (delivered_ == lines_.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero time left still polls once, so a zero timeout picks up output that is already waiting.
    if (left.count() < 0 || (!fill(left) && (ended_ || std::chrono::steady_clock::now() >= deadline))) break;
  }
  if (delivered_ == lines_.size()) return std::nullopt;
  return lines_[delivered_++];
}

void KillableChild::reap() {
  if (reaped_ || pid_ <= 0) return;
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void KillableChild::kill_now() {
  if (pid_ <= 0) return;
  if (!reaped_) ::kill(pid_, SIGKILL);
  reap();
  // What the child wrote before it died stays in the pipe, so it is read until the end or a second
  // of silence.
  while (fill(std::chrono::milliseconds(1000))) {
  }
}

int KillableChild::wait_for_exit() {
  if (pid_ <= 0) return -1;
  reap();
  while (fill(std::chrono::milliseconds(1000))) {
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace varn::testkit
