#pragma once
// The local endpoint that hands the join credential to the game: a stream socket in a private
// folder of its own (0700), one name per launch, never reused. Only the caller decides whom it
// serves; this layer reports each peer's process id and user id as the kernel gives them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/async.hpp"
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
  // Waits `limit`, or less when a connection is waiting (at once if one already is), so that
  // a poller takes it when it comes rather than at its next pass. A cancelled wait throws as
  // a timer's does.
  asio::awaitable<void> wait_for_connection(std::chrono::milliseconds limit) const;
  // Stops listening and removes the socket file and its folder. Idempotent.
  void close() noexcept;

 private:
  friend SysResult<JoinSocket> create_join_socket(std::string_view name);
  int fd_ = -1;
  // The folder, open and locked for as long as the socket lives: how a later start tells a
  // folder in use from one that a killed launcher left.
  int folder_fd_ = -1;
  std::string path_;
  std::filesystem::path folder_;
};

// The user's user id, for comparing with a peer's.
std::uint32_t current_user_id();

// A new private folder (0700, a fresh random name) and a listening socket `name` inside it,
// backlog one. The folder goes under $XDG_RUNTIME_DIR; where that is unset, missing or so deep
// that the socket's path would pass the 107 bytes a Unix socket address holds (the game's
// connect has the same limit), under $TMPDIR, and failing that under /tmp. Fails when the
// name exists.
SysResult<JoinSocket> create_join_socket(std::string_view name);

// Removes the join folders that launchers which ended without cleaning up (killed) left where
// create_join_socket makes them: only folders by our name, ours and private, that no live
// socket holds locked and that hold no socket something is still bound to, and only the sockets
// inside them; a folder holding anything else stays.
// Never follows a symbolic link. Gives the number of folders removed.
std::size_t remove_stale_join_folders();

}  // namespace varn
