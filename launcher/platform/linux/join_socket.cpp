#include "platform/join_socket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/linux/file_handle.hpp"

namespace varn {

JoinPeer::JoinPeer(JoinPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_), uid_(other.uid_) {}

JoinPeer& JoinPeer::operator=(JoinPeer&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
    uid_ = other.uid_;
  }
  return *this;
}

JoinPeer::~JoinPeer() {
  if (fd_ >= 0) ::close(fd_);
}

SysResult<std::size_t> JoinPeer::write(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return sys_fail_errno(errno);
  }
}

SysResult<std::optional<std::uint8_t>> JoinPeer::read_byte() {
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    if (got == 1) return std::optional<std::uint8_t>(byte);
    if (got == 0) return std::optional<std::uint8_t>();  // the peer has gone
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::uint8_t>();
    return sys_fail_errno(errno);
  }
}

JoinSocket::JoinSocket(JoinSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      path_(std::move(other.path_)),
      folder_(std::move(other.folder_)) {
  other.path_.clear();
  other.folder_.clear();
}

JoinSocket& JoinSocket::operator=(JoinSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
    other.path_.clear();
    other.folder_.clear();
  }
  return *this;
}

JoinSocket::~JoinSocket() { close(); }

void JoinSocket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  // The lock goes last: until the folder is gone, nobody takes it for a leftover.
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = -1;
  path_.clear();
  folder_.clear();
}

asio::awaitable<void> JoinSocket::wait_for_connection(std::chrono::milliseconds limit) const {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  const int copy = fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
  if (copy < 0) {
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  asio::posix::stream_descriptor watch(executor, copy);
  // A failed watch only means the limit is waited out, as before there was a watch.
  boost::system::error_code failed;
  auto readable = [&]() -> asio::awaitable<void> {
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, failed));
    if (!failed) co_return;
    asio::steady_timer rest(executor, limit);
    co_await rest.async_wait(asio::use_awaitable);
  };
  co_await (timer.async_wait(asio::use_awaitable) || readable());
}

SysResult<std::optional<JoinPeer>> JoinSocket::accept() {
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ECONNABORTED) return std::optional<JoinPeer>();
      return sys_fail_errno(errno);
    }
    JoinPeer peer;
    peer.fd_ = client;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
      return sys_fail_errno(errno);
    }
    peer.pid_ = static_cast<std::uint32_t>(credentials.pid);
    peer.uid_ = static_cast<std::uint32_t>(credentials.uid);
    return std::optional<JoinPeer>(std::move(peer));
  }
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

namespace {

constexpr std::string_view kFolderPrefix = "varnolet-join-";
constexpr std::string_view kFolderTemplate = "varnolet-join-XXXXXX";
constexpr int kFolderAttempts = 3;

// Where join folders go, best first. The environment only picks among these places; the
// folder itself is always a fresh private one of ours.
std::vector<std::string> join_folder_bases() {
  std::vector<std::string> bases;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = ::getenv(variable);
    if (value == nullptr || value[0] != '/') continue;
    std::string base(value);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    bases.push_back(std::move(base));
  }
  bases.emplace_back("/tmp");
  return bases;
}

std::string joined(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool private_folder_of_ours(int folder_fd) {
  struct stat st {};
  return ::fstat(folder_fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
         st.st_nlink > 0;
}

// A new folder under `base`, open and locked. A start that cleans up at this very moment may
// have removed the folder before the lock was taken; then it is made again.
SysResult<std::pair<std::string, int>> make_locked_folder(const std::string& base) {
  int last_error = EAGAIN;
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    std::string folder = joined(base, kFolderTemplate);
    // mkdtemp makes the folder 0700 under a fresh random name.
    if (::mkdtemp(folder.data()) == nullptr) return sys_fail_errno(errno);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      last_error = errno;
      ::rmdir(folder.c_str());
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && private_folder_of_ours(fd)) return std::pair{std::move(folder), fd};
    last_error = errno != 0 ? errno : EAGAIN;
    ::close(fd);
    ::rmdir(folder.c_str());
  }
  return sys_fail_errno(last_error);
}

// The paths that sockets are bound to now. A folder made by an earlier release took no lock,
// so a socket still listening in it is the only sign that it is in use.
std::set<std::string> bound_socket_paths() {
  std::set<std::string> paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Seven fields, then the path when the socket has one.
    std::size_t at = 0;
    for (int field = 0; field < 7 && at != std::string::npos; ++field) {
      at = line.find_first_not_of(' ', at);
      if (at != std::string::npos) at = line.find(' ', at);
    }
    if (at == std::string::npos) continue;
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start != std::string::npos) paths.insert(line.substr(start));
  }
  return paths;
}

// Removes the sockets in a folder, and the folder when nothing else was in it. A folder with a
// socket that something is bound to stays whole.
bool remove_stale_folder(int base_fd, const std::string& folder_path, int folder_fd,
                         const std::set<std::string>& bound) {
  const std::size_t slash = folder_path.rfind('/');
  const char* name = folder_path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  const int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return false;
  }
  std::vector<std::string> sockets;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
      sockets.emplace_back(entry_name);
    }
  }
  ::closedir(listing);
  for (const std::string& socket : sockets) {
    if (bound.contains(joined(folder_path, socket))) return false;
  }
  for (const std::string& socket : sockets) ::unlinkat(folder_fd, socket.c_str(), 0);
  // Fails, and keeps the folder, when it held anything but sockets.
  return ::unlinkat(base_fd, name, AT_REMOVEDIR) == 0;
}

std::size_t remove_stale_join_folders_in(const std::string& base) {
  const UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd.valid()) return 0;
  std::vector<std::string> candidates;
  if (const int listing_fd = ::dup(base_fd.get()); listing_fd >= 0) {
    if (DIR* listing = ::fdopendir(listing_fd)) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.size() == kFolderTemplate.size() && name.starts_with(kFolderPrefix)) candidates.emplace_back(name);
      }
      ::closedir(listing);
    } else {
      ::close(listing_fd);
    }
  }
  std::size_t removed = 0;
  const std::set<std::string> bound = candidates.empty() ? std::set<std::string>() : bound_socket_paths();
  for (const std::string& name : candidates) {
    // O_NOFOLLOW: a link by that name is never entered, wherever it points.
    const UniqueFd folder_fd(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd.valid()) continue;
    // A folder whose lock is held belongs to a socket that is still listening.
    if (private_folder_of_ours(folder_fd.get()) && ::flock(folder_fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        remove_stale_folder(base_fd.get(), joined(base, name), folder_fd.get(), bound)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_join_folders() {
  std::vector<std::string> seen;
  std::size_t removed = 0;
  for (const std::string& base : join_folder_bases()) {
    if (std::find(seen.begin(), seen.end(), base) != seen.end()) continue;
    seen.push_back(base);
    removed += remove_stale_join_folders_in(base);
  }
  return removed;
}

SysResult<JoinSocket> create_join_socket(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The folder's place: the first that takes a folder and keeps the whole path within the
  // address (and so within what the game's connect accepts).
  SysResult<std::pair<std::string, int>> folder = sys_fail(SysErrorKind::too_large);
  for (const std::string& base : join_folder_bases()) {
    const std::size_t length = base.size() + 1 + kFolderTemplate.size() + 1 + name.size();
    if (length >= sizeof address.sun_path) continue;
    folder = make_locked_folder(base);
    if (folder) break;
  }
  if (!folder) return std::unexpected(folder.error());
  JoinSocket socket;
  socket.folder_fd_ = folder->second;
  socket.folder_ = folder->first;
  const std::string path = joined(folder->first, name);
  if (path.size() >= sizeof address.sun_path) return sys_fail(SysErrorKind::too_large);
  std::memcpy(address.sun_path, path.data(), path.size());
  socket.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket.fd_ < 0) return sys_fail_errno(errno);
  // bind fails with EADDRINUSE when anything has that name already.
  if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return sys_fail_errno(errno);
  socket.path_ = path;
  ::chmod(path.c_str(), 0600);
  if (::listen(socket.fd_, 1) != 0) return sys_fail_errno(errno);
  return socket;
}

}  // namespace varn
