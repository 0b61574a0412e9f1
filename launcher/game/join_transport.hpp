#pragma once
// Hands the checked join credential to the game process the launcher started, and to no
// other: a private local socket whose path the JVM finds in VARN_JOIN_PIPE, one frame written
// to the first peer whose process id is the JVM's and whose user is ours, and one
// acknowledgement byte back from the join-proof mod. Foreign peers are cut off; the socket and
// its folder are removed, and the frame wiped, however serving ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "core/error.hpp"
#include "game/join_credential.hpp"
#include "platform/join_socket.hpp"

namespace varn {

inline constexpr std::string_view kJoinPipeVariable = "VARN_JOIN_PIPE";
inline constexpr std::string_view kJoinPipeNamePrefix = "Varnolet.Join.";
// The byte the join-proof mod answers with once it has read the whole frame (ASCII ACK).
inline constexpr std::uint8_t kJoinAcknowledgement = 0x06;
inline constexpr std::size_t kJoinFrameFieldMaxBytes = 1024;
inline constexpr std::size_t kJoinFrameMaxBytes = 4096;

struct JoinTimings {
  std::chrono::milliseconds deadline{30000};
  std::chrono::milliseconds connect_poll{50};
  std::chrono::milliseconds acknowledge_poll{10};
};

// The socket and its name. Released without serving, it stops listening and removes the
// socket file and its folder.
struct JoinPipe {
  std::string name;
  JoinSocket socket;
};

// The frame bytes, in wiped storage.
using JoinFrame = SecretBytes;

Result<JoinPipe> create_join_pipe();
Result<JoinFrame> encode_join_frame(const JoinCredential& credential);

// One serving of the pipe, advanced a pass at a time so that its owner can interleave other
// waits: connecting (foreign peers refused), one write, then the acknowledgement.
class JoinServer {
 public:
  using Clock = std::chrono::steady_clock;
  JoinServer(JoinPipe pipe, JoinFrame frame, std::shared_ptr<std::atomic<bool>> cancel, std::uint32_t client_pid,
             JoinTimings timings = {});
  JoinServer(const JoinServer&) = delete;
  JoinServer& operator=(const JoinServer&) = delete;
  ~JoinServer();

  // One pass; its result once serving has ended (the same result after that).
  std::optional<Status> poll();
  // How long to wait before the next pass.
  std::chrono::milliseconds interval() const;
  // Waits until the next pass is due: the interval, ended early while connecting when a
  // connection is waiting, so the game is served as soon as it connects. Not after a pass that
  // failed to take the waiting connection: the socket would stay ready and the passes spin.
  asio::awaitable<void> until_next_pass() const;
  bool finished() const { return result_.has_value(); }
  const std::string& name() const { return name_; }
  // Wipes the frame and removes the socket now (also done on destruction).
  void release() noexcept;

 private:
  Status finish(Status status);

  std::string name_;
  JoinSocket socket_;
  JoinFrame frame_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::uint32_t client_pid_;
  JoinTimings timings_;
  Clock::time_point deadline_;
  std::optional<JoinPeer> peer_;
  std::optional<Status> result_;
  bool accept_failed_ = false;
};

// Serves to the end on the run time.
asio::awaitable<Status> serve_join_pipe(JoinPipe pipe, JoinFrame frame, std::shared_ptr<std::atomic<bool>> cancel,
                                        std::uint32_t client_pid, JoinTimings timings = {});

}  // namespace varn
