/*
 * Creates the join socket, packs the credential into a frame and serves that frame to one process.
 * A JoinServer takes over pipe and frame and is driven by repeated calls to poll, with
 * until_next_pass between them; serve_join_pipe is that loop. The optional peer marks the phase:
 * empty while connecting, set while waiting for the acknowledgement. Each ending reached in poll
 * goes through finish, which keeps the result and releases everything.
 */
#include "game/join_transport.hpp"

#include <boost/asio/steady_timer.hpp>

#include "base/uuid.hpp"

namespace varn {
namespace {

LauncherError pipe_failed() {
  return launcher_error_new("JOIN_PIPE_FAILED", "Не удалось создать локальный защищённый join transport.");
}

// Writes a two-byte length, high byte first, then the raw bytes: a size of 300 becomes 0x01 0x2c.
// The size must fit 16 bits, which the caller's limit guarantees.
void append_field(JoinFrame& frame, std::string_view field) {
  auto& bytes = frame.storage();
  bytes.push_back(static_cast<std::uint8_t>(field.size() >> 8));
  bytes.push_back(static_cast<std::uint8_t>(field.size() & 0xff));
  bytes.insert(bytes.end(), field.begin(), field.end());
}

}  // namespace

Result<JoinPipe> create_join_pipe() {
  JoinPipe pipe;
  pipe.name = std::string(kJoinPipeNamePrefix) + random_uuid_v4().to_string();
  auto socket = create_join_socket(pipe.name);
  if (!socket) return fail(pipe_failed());
  pipe.socket = std::move(*socket);
  return pipe;
}

Result<JoinFrame> encode_join_frame(const JoinCredential& credential) {
  JoinFrame frame;
  // A credential that passed validation needs at most 267 bytes, so the storage does not have to
  // grow while it holds the ticket.
  frame.storage().reserve(512);
  for (char c : std::string_view("VNJP")) frame.storage().push_back(static_cast<std::uint8_t>(c));
  frame.storage().push_back(1);
  // Fields carry no names in the frame, so this order is part of the format and the reading side
  // must use the same.
  const std::string_view fields[] = {credential.ticket.view(), credential.launch_session_id, credential.minecraft_uuid,
                                     credential.username, credential.server.id};
  for (std::string_view field : fields) {
    // Checked before anything of the field is written; the partial frame wipes itself.
    if (field.size() > kJoinFrameFieldMaxBytes) {
      return fail(launcher_error_new("JOIN_SESSION_INVALID", "Join transport превышает безопасный размер."));
    }
    append_field(frame, field);
  }
  // Needed besides the field limit: five fields of 1024 bytes would each pass, yet come to 5135
  // with the header and lengths.
  if (frame.size() > kJoinFrameMaxBytes) {
    return fail(launcher_error_new("JOIN_SESSION_INVALID", "Join transport frame слишком большой."));
  }
  return frame;
}

JoinServer::JoinServer(JoinPipe pipe, JoinFrame frame, std::shared_ptr<std::atomic<bool>> cancel,
                       std::uint32_t client_pid, JoinTimings timings)
    : name_(std::move(pipe.name)),
      socket_(std::move(pipe.socket)),
      frame_(std::move(frame)),
      cancel_(std::move(cancel)),
      client_pid_(client_pid),
      timings_(timings),
      deadline_(Clock::now() + timings.deadline) {}

JoinServer::~JoinServer() { release(); }

// Runs again from the destructor after finish, so each step must bear being repeated.
void JoinServer::release() noexcept {
  frame_.clear();
  peer_.reset();
  socket_.close();
  cancel_.reset();
}

Status JoinServer::finish(Status status) {
  // Stored before the release, so that later polls return it without touching the closed socket.
  result_ = status;
  release();
  return status;
}

std::chrono::milliseconds JoinServer::interval() const {
  return peer_ ? timings_.acknowledge_poll : timings_.connect_poll;
}

asio::awaitable<void> JoinServer::until_next_pass() const {
  if (!result_ && !peer_ && !accept_failed_ && socket_.open()) {
    co_await socket_.wait_for_connection(interval());
    co_return;
  }
  // The timer runs on the coroutine's own executor, so a caller's strand is kept.
  asio::steady_timer timer(co_await asio::this_coro::executor, interval());
  co_await timer.async_wait(asio::use_awaitable);
}

std::optional<Status> JoinServer::poll() {
  if (result_) return result_;
  // A cancel is the player's choice, not the mod's fault: it reads as cancelled, at either phase.
  if (cancel_ && cancel_->load()) {
    return finish(fail(launcher_error_recoverable("OPERATION_CANCELLED", "Операция остановлена.")));
  }
  // One deadline, set at construction, covers both phases; a late connection leaves less time for
  // the acknowledgement.
  const bool out_of_time = Clock::now() >= deadline_;
  if (!peer_) {
    if (out_of_time) {
      return finish(fail(launcher_error_new("JOIN_PIPE_TIMEOUT",
                                            "Обязательный VarnJoinProof mod не подключился к локальному launch transport.")));
    }
    auto accepted = socket_.accept();
    // A failed accept does not end serving; it is retried on later passes until the deadline.
    accept_failed_ = !accepted;
    if (!accepted || !*accepted) return std::nullopt;
    JoinPeer peer = std::move(**accepted);
    // Anyone else who got in first is cut off; the JVM may still connect after it.
    if (peer.pid() != client_pid_ || peer.uid() != current_user_id()) return std::nullopt;
    auto written = peer.write(frame_.view());
    // There is a single write, so a partial one is a failure and is not resumed.
    if (!written || *written != frame_.size()) {
      return finish(fail(launcher_error_new("JOIN_PIPE_FAILED", "Join proof credential не был передан JVM.")));
    }
    frame_.clear();
    // Served: nobody else may connect any more.
    socket_.close();
    peer_.emplace(std::move(peer));
    return std::nullopt;
  }
  if (out_of_time) {
    return finish(fail(launcher_error_new("JOIN_PIPE_TIMEOUT", "JVM не подтвердила чтение launch credential.")));
  }
  auto byte = peer_->read_byte();
  // A read error is treated like a byte that has not come yet: the next pass tries again until
  // time runs out.
  if (!byte || !*byte) return std::nullopt;
  if (**byte == kJoinAcknowledgement) return finish(Status{});
  return finish(fail(launcher_error_new("JOIN_PIPE_ACK_INVALID", "VarnJoinProof mod не подтвердил защищённый transport.")));
}

// Pipe and frame are taken by value, so they live in the coroutine and are released with it even
// if it is destroyed while waiting.
asio::awaitable<Status> serve_join_pipe(JoinPipe pipe, JoinFrame frame, std::shared_ptr<std::atomic<bool>> cancel,
                                        std::uint32_t client_pid, JoinTimings timings) {
  JoinServer server(std::move(pipe), std::move(frame), std::move(cancel), client_pid, timings);
  for (;;) {
    if (auto done = server.poll()) co_return *done;
    co_await server.until_next_pass();
  }
}

}  // namespace varn
