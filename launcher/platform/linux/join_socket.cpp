#include "platform/join_socket.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), folder_(std::move(other.folder_)) {
  other.path_.clear();
  other.folder_.clear();
}

JoinSocket& JoinSocket::operator=(JoinSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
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
  path_.clear();
  folder_.clear();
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

SysResult<JoinSocket> create_join_socket(std::string_view name) {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : std::filesystem::temp_directory_path().string();
  std::string folder = base + "/varnolet-join-XXXXXX";
  // mkdtemp makes the folder 0700 under a fresh random name.
  if (::mkdtemp(folder.data()) == nullptr) return sys_fail_errno(errno);
  JoinSocket socket;
  socket.folder_ = folder;
  const std::string path = folder + "/" + std::string(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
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
