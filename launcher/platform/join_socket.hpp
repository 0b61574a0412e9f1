#pragma once
// The local endpoint that hands the join credential to the game: a stream socket in a private
// folder of its own (0700), one name per launch, never reused. Only the caller decides whom it
// serves; this layer reports each peer's process id and user id as the kernel gives them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/sys_error.hpp"

namespace varn {

// One accepted connection. Owned; closed when released.
class JoinPeer {
 public:
  JoinPeer() noexcept = default;
  JoinPeer(JoinPeer&& other) noexcept;
  JoinPeer& operator=(JoinPeer&& other) noexcept;
  JoinPeer(const JoinPeer&) = delete;
  JoinPeer& operator=(const JoinPeer&) = delete;
  ~JoinPeer();

  bool valid() const noexcept { return fd_ >= 0; }
  std::uint32_t pid() const noexcept { return pid_; }
  std::uint32_t uid() const noexcept { return uid_; }
  // Non-blocking: the bytes written (possibly fewer), or an error.
  SysResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  // Non-blocking read of one byte: the byte, none when nothing is there yet or the peer has
  // gone, or an error.
  SysResult<std::optional<std::uint8_t>> read_byte();

 private:
  friend class JoinSocket;
  int fd_ = -1;
  std::uint32_t pid_ = 0;
  std::uint32_t uid_ = 0;
};

class JoinSocket {
 public:
  JoinSocket() noexcept = default;
  JoinSocket(JoinSocket&& other) noexcept;
  JoinSocket& operator=(JoinSocket&& other) noexcept;
  JoinSocket(const JoinSocket&) = delete;
  JoinSocket& operator=(const JoinSocket&) = delete;
  // close().
  ~JoinSocket();

  // The socket's full path: what the game is told.
  const std::string& path() const noexcept { return path_; }
  const std::filesystem::path& folder() const noexcept { return folder_; }
  bool open() const noexcept { return fd_ >= 0; }

  // Non-blocking: the next waiting connection, none when there is none.
  SysResult<std::optional<JoinPeer>> accept();
  // Stops listening and removes the socket file and its folder. Idempotent.
  void close() noexcept;

 private:
  friend SysResult<JoinSocket> create_join_socket(std::string_view name);
  int fd_ = -1;
  std::string path_;
  std::filesystem::path folder_;
};

// The user's user id, for comparing with a peer's.
std::uint32_t current_user_id();

// A new private folder under $XDG_RUNTIME_DIR (the system's temporary folder when that is not
// set) and a listening socket `name` inside it, backlog one. Fails when the name exists.
SysResult<JoinSocket> create_join_socket(std::string_view name);

}  // namespace varn
