/*
 * Keeps one launcher running per folder through an flock on a file, and lets a later launcher ask
 * the holder to show itself over a Unix socket beside that file. Acquiring takes the lock only;
 * serve_activation() then binds the socket and starts a thread that answers a one-byte request
 * with a one-byte confirmation and runs the callback. A launcher refused as already running calls
 * request_activation() instead. Release ends the thread, removes the socket and gives up the lock,
 * in that order.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/linux/file_handle.hpp"
#include "platform/paths.hpp"

namespace varn {
namespace {

constexpr const char* kLockName = "launcher.lock";
constexpr const char* kSocketName = "launcher.sock";
constexpr char kActivateRequest = 'A';
constexpr char kActivateConfirm = 'K';
constexpr int kExchangeTimeoutSeconds = 1;

// The folder must be ours; a folder others may write into could hold their lock or socket.
SysResult<UniqueFd> open_private_folder(const std::filesystem::path& folder) {
  auto made = varn::create_directories(folder);
  if (!made) return std::unexpected(made.error());
  // O_NOFOLLOW refuses a symbolic link as the last component. The owner and mode are checked on
  // the open descriptor, so they belong to the very folder that openat later uses, even if the
  // name is changed meanwhile.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sys_fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail_errno(errno);
  if (st.st_uid != ::geteuid()) return sys_fail(SysErrorKind::insecure);
  // Tightening a folder of our own loses nothing.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return sys_fail_errno(errno);
  return fd;
}

// A socket name must fit in sun_path (108 bytes); a deeper folder is reached through its open
// descriptor instead.
bool socket_address(const std::filesystem::path& folder, int folder_fd, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string name = (folder / kSocketName).string();
  // The terminator needs a byte too: a name of 107 bytes fits, one of 108 goes through /proc. That
  // form names a descriptor number, so folder_fd must stay open until bind or connect has resolved
  // it.
  if (name.size() >= sizeof address.sun_path) {
    name = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + kSocketName;
    if (name.size() >= sizeof address.sun_path) return false;
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return true;
}

// There is one listener thread, so a peer that connects and then stays silent would otherwise
// block every later request.
void set_exchange_timeouts(int fd) {
  timeval timeout{kExchangeTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The kernel supplies these credentials, so nothing the peer sends can change the answer. If they
// cannot be read, the peer counts as a stranger.
bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

}  // namespace

// Held through a pointer so that its address stays the same when the guard is moved: the listener
// thread keeps a reference to it.
struct SingleInstanceGuard::State {
  std::filesystem::path folder;
  UniqueFd folder_fd;
  UniqueFd lock_fd;
  UniqueFd listen_fd;
  UniqueFd wake_fd;
  std::thread listener;
  std::function<void()> on_activate;

  // Runs on the listener thread and handles one connection at a time. on_activate runs here as
  // well, so stop() waits for a callback in progress, and the callback must not release the guard,
  // or the thread would join itself.
  void serve_loop() {
    while (true) {
      pollfd watched[2] = {{listen_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop wins over connections still waiting.
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & POLLIN) == 0) continue;
      UniqueFd connection(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) continue;
      if (!peer_is_same_user(connection.get())) continue;
      set_exchange_timeouts(connection.get());
      char request = 0;
      if (::recv(connection.get(), &request, 1, 0) != 1 || request != kActivateRequest) continue;
      ::send(connection.get(), &kActivateConfirm, 1, MSG_NOSIGNAL);
      // The requester is answered and let go before the callback runs, so a slow callback does not
      // use up its timeout. The confirmation therefore means accepted, not done.
      connection.reset();
      try {
        on_activate();
      } catch (...) {
        // The caller's callback must not end the listener; there is no one to report to.
      }
    }
  }

  // The thread must end first, since it uses the descriptors and the callback. The socket name
  // goes while the lock is still held; after that, it could already belong to the next holder. A
  // guard that never served has no thread or socket, and those steps are skipped.
  void stop() noexcept {
    if (listener.joinable()) {
      std::uint64_t one = 1;
      if (::write(wake_fd.get(), &one, sizeof one) == sizeof one) listener.join();
      else listener.detach();  // cannot happen with an eventfd of ours; never block the exit on it
    }
    if (listen_fd.valid()) {
      listen_fd.reset();
      ::unlinkat(folder_fd.get(), kSocketName, 0);
    }
    wake_fd.reset();
    lock_fd.reset();  // closing the only descriptor releases the lock
    folder_fd.reset();
  }
};

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept = default;

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    // Destroying a State whose thread is still joinable would terminate the program, so the old
    // one is stopped before it is replaced.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

void SingleInstanceGuard::release() noexcept {
  if (state_) state_->stop();
  state_.reset();
}

std::expected<SingleInstanceGuard, InstanceRefusal> SingleInstanceGuard::acquire() {
  auto folder = runtime_folder();
  if (!folder) return std::unexpected(InstanceRefusal::unavailable);
  return acquire_in(*folder);
}

std::expected<SingleInstanceGuard, InstanceRefusal> SingleInstanceGuard::acquire_in(const std::filesystem::path& folder) {
  auto folder_fd = open_private_folder(folder);
  if (!folder_fd) return std::unexpected(InstanceRefusal::unavailable);
  // O_CLOEXEC matters for the lock itself: flock belongs to the open file description, so a
  // started program that inherited the descriptor would keep the lock alive. The file is left in
  // place on release, because removing it could let two processes lock different files under one
  // name.
  UniqueFd lock(::openat(folder_fd->get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!lock.valid()) return std::unexpected(InstanceRefusal::unavailable);
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(InstanceRefusal::unavailable);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Only a lock held elsewhere counts as already running; other failures are reported as
    // unavailable.
    if (errno == EWOULDBLOCK) return std::unexpected(InstanceRefusal::already_running);
    return std::unexpected(InstanceRefusal::unavailable);
  }
  auto state = std::make_unique<State>();
  state->folder = folder;
  state->folder_fd = std::move(*folder_fd);
  state->lock_fd = std::move(lock);
  return SingleInstanceGuard(std::move(state));
}

SysStatus SingleInstanceGuard::serve_activation(std::function<void()> on_activate) {
  // Needs a held lock and a callback, and a guard can serve only once at a time.
  if (!state_ || state_->listen_fd.valid() || !on_activate) return sys_fail(SysErrorKind::other);
  State& state = *state_;
  sockaddr_un address{};
  if (!socket_address(state.folder, state.folder_fd.get(), address)) return sys_fail(SysErrorKind::too_large, ENAMETOOLONG);

  UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd.valid()) return sys_fail_errno(errno);
  // Whatever is at the name was left by an earlier holder of the lock, which is now ours.
  if (::unlinkat(state.folder_fd.get(), kSocketName, 0) != 0 && errno != ENOENT) return sys_fail_errno(errno);
  if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return sys_fail_errno(errno);
  if (::listen(listen_fd.get(), 8) != 0) {
    // Saved first, since unlinkat may overwrite errno.
    int failure = errno;
    ::unlinkat(state.folder_fd.get(), kSocketName, 0);
    return sys_fail_errno(failure);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) {
    int failure = errno;
    ::unlinkat(state.folder_fd.get(), kSocketName, 0);
    return sys_fail_errno(failure);
  }
  // The thread reads these members as soon as it starts, so they must be set before it is created.
  state.listen_fd = std::move(listen_fd);
  state.wake_fd = std::move(wake);
  state.on_activate = std::move(on_activate);
  try {
    state.listener = std::thread([&state] { state.serve_loop(); });
  } catch (...) {
    // With listen_fd empty again, a later call may retry, and stop() does not try to remove the
    // socket a second time.
    state.listen_fd.reset();
    ::unlinkat(state.folder_fd.get(), kSocketName, 0);
    return sys_fail(SysErrorKind::other);
  }
  return {};
}

bool SingleInstanceGuard::request_activation() {
  auto folder = runtime_folder();
  return folder && request_activation_in(*folder);
}

// Neither creates the folder nor touches the lock. True means the confirmation byte arrived; no
// folder, no listener, another user's listener and a timeout all give false.
bool SingleInstanceGuard::request_activation_in(const std::filesystem::path& folder) {
  UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return false;
  sockaddr_un address{};
  if (!socket_address(folder, folder_fd.get(), address)) return false;
  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.valid()) return false;
  set_exchange_timeouts(connection.get());
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  // Only a launcher of our own user may be told anything.
  if (!peer_is_same_user(connection.get())) return false;
  if (::send(connection.get(), &kActivateRequest, 1, MSG_NOSIGNAL) != 1) return false;
  char reply = 0;
  return ::recv(connection.get(), &reply, 1, 0) == 1 && reply == kActivateConfirm;
}

}  // namespace varn
