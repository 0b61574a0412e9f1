/*
 * Tests the join frame's byte layout and limits, then serves real sockets to real child processes.
 * Serving picks its peer by process id, so each client is forked and its pid handed to the server
 * as the expected one, or withheld to make it foreign. Most cases step the server by hand with
 * poll and a sleep; one runs the coroutine on a runtime to check its early wake-up. The socket's
 * files are checked for removal after success, failure and plain release.
 */
#include "game/join_transport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the ticket's size varies. Expiry, host and port stay unset because the frame does not carry
// them.
JoinCredential credential_with(std::size_t ticket_bytes) {
  JoinCredential credential;
  credential.ticket = SecretString(std::string(ticket_bytes, 'T'));
  credential.launch_session_id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  credential.minecraft_uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  credential.username = "Steve";
  credential.server.id = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
  return credential;
}

TEST(EncodeJoinFrame, LaysOutTheFieldsWithBigEndianLengths) {
  auto frame = encode_join_frame(credential_with(32));
  ASSERT_TRUE(frame.has_value());
  const auto bytes = frame->view();
  // Five header bytes, then a two-byte length before each field, 160 in all. The ticket's length
  // sits at 5 and 6, its text at 7 to 38, and the next field's length at 39 and 40.
  ASSERT_EQ(bytes.size(), 5u + 2 + 32 + 2 + 36 + 2 + 36 + 2 + 5 + 2 + 36);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VNJP");
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 0);
  EXPECT_EQ(bytes[6], 32);
  EXPECT_EQ(std::string(bytes.begin() + 7, bytes.begin() + 39), std::string(32, 'T'));
  EXPECT_EQ(bytes[39], 0);
  EXPECT_EQ(bytes[40], 36);
}

TEST(EncodeJoinFrame, FieldAndFrameLimits) {
  // With the other fields small the frame is only 1152 bytes, so at 1025 the field limit alone
  // decides. The two limits share a code, hence the checks on the message.
  JoinCredential field = credential_with(1024);
  EXPECT_TRUE(encode_join_frame(field).has_value());
  field.ticket = SecretString(std::string(1025, 'T'));
  auto too_long = encode_join_frame(field);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "Join transport превышает безопасный размер.");

  // 15 bytes of header and lengths plus 4081 bytes of fields: exactly 4096.
  JoinCredential frame = credential_with(1024);
  frame.launch_session_id = std::string(1024, 'a');
  frame.minecraft_uuid = std::string(1024, 'b');
  frame.username = std::string(1009, 'c');
  // An empty field still takes its two length bytes, so the 15 bytes of overhead stay the same.
  frame.server.id.clear();
  auto full = encode_join_frame(frame);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 4096u);
  // A single byte more makes 4097, while each field is still within its own limit.
  frame.server.id = "x";
  auto over = encode_join_frame(frame);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Join transport frame слишком большой.");
}

// A client in a process of its own, so that its pid can be told apart from the test's.
struct ClientProcess {
  // `answer` < 0: read the frame and never answer.
  ClientProcess(const std::string& path, int answer, std::chrono::milliseconds delay = 0ms) {
    // The child does its whole work inside this constructor and leaves by _exit, so it does not
    // return into the test or run the parent's exit handlers.
    pid = ::fork();
    if (pid != 0) return;  // the parent, or a failed fork (pid < 0, nothing to clean up)
    std::this_thread::sleep_for(delay);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed, so the path stays terminated as long as it is shorter than
    // sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    unsigned char frame[512];
    const ssize_t got = ::recv(fd, frame, sizeof frame, 0);
    // A connection closed without a frame ends here with status 3, which the foreign-peer test
    // looks for.
    if (got <= 0) ::_exit(3);
    // Having answered or not, the child then sleeps with its connection open, so the server does
    // not see it close; the destructor ends it early.
    if (answer >= 0) {
      const unsigned char byte = static_cast<unsigned char>(answer);
      [[maybe_unused]] auto sent = ::send(fd, &byte, 1, 0);
    }
    ::sleep(30);
    ::_exit(0);
  }
  ~ClientProcess() {
    // Never a group or "every process" id: only the one child this object started.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

// The limit keeps a stuck server from hanging the run; nullopt means it did not end in time. At 20
// s it is shorter than the default 30 s deadline, so with default timings a timeout status would
// not be seen.
std::optional<Status> serve_until_done(JoinServer& server, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto done = server.poll()) return done;
    std::this_thread::sleep_for(server.interval());
  }
  return std::nullopt;
}

TEST(ServeJoinPipe, TheJvmAcknowledgesAndTheSocketIsGone) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto pipe = create_join_pipe();
  ASSERT_TRUE(pipe.has_value());
  // Copied now, because the pipe is moved into the server below.
  const std::string path = pipe->socket.path();
  const fs::path folder = pipe->socket.folder();
  // The client may connect before the server exists: the socket already listens, and the
  // connection waits until the first accept.
  ClientProcess client(path, kJoinAcknowledgement);
  auto frame = encode_join_frame(credential_with(32));
  JoinServer server(std::move(*pipe), std::move(*frame), cancel, static_cast<std::uint32_t>(client.pid));
  auto done = serve_until_done(server);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->has_value());
  // The server is still alive here, so the files were removed by finishing, not by its destructor.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder));
}

// Served when it connects, not at the next pass: the passes here are 10 s apart.
TEST(ServeJoinPipe, AConnectionIsServedWhenItComes) {
  Runtime runtime{RuntimeOptions{2, 1, {}}};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto pipe = create_join_pipe();
  ASSERT_TRUE(pipe.has_value());
  // The delay lets serving begin its wait first, so the connection has to wake it.
  ClientProcess client(pipe->socket.path(), kJoinAcknowledgement, 300ms);
  auto frame = encode_join_frame(credential_with(32));
  JoinTimings timings;
  timings.connect_poll = 10s;
  timings.acknowledge_poll = 10ms;
  const auto start = std::chrono::steady_clock::now();
  // On a strand, as the monitor serves it: the wait races the socket with a timer.
  auto served = asio::co_spawn(asio::make_strand(runtime.executor()),
                               serve_join_pipe(std::move(*pipe), std::move(*frame), cancel,
                                               static_cast<std::uint32_t>(client.pid), timings),
                               asio::use_future);
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  // Far below the 10 s poll, so only a wait ended by the connection can meet it, with room left
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServeJoinPipe, AForeignPeerIsCutOffAndTheRightOneStillJoins) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto pipe = create_join_pipe();
  ASSERT_TRUE(pipe.has_value());
  const std::string path = pipe->socket.path();
  ClientProcess foreign(path, 0x15);
  // Connects half a second later, so the foreign client is normally first in line and has to be
  // turned away before this one is served.
  ClientProcess jvm(path, kJoinAcknowledgement, 500ms);
  auto frame = encode_join_frame(credential_with(32));
  JoinServer server(std::move(*pipe), std::move(*frame), cancel, static_cast<std::uint32_t>(jvm.pid));
  auto done = serve_until_done(server);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->has_value()) << done->error().code;
  // The foreign client got no frame: it gave up reading.
  int status = 0;
  // Waiting here both reads the exit status and reaps the child.
  ASSERT_EQ(::waitpid(foreign.pid, &status, 0), foreign.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  // The pid is free for reuse once reaped, so the destructor must not signal it.
  foreign.pid = -1;
}

// Two rows share the timeout code and differ only in message, which tells a missing connection
// from a missing answer.
TEST(ServeJoinPipe, FailuresCarryTheirCodeAndText) {
  struct Row {
    std::string name;
    int answer;
    bool connect;
    bool cancel;
    std::string code;
    std::string message;
  };
  const Row rows[] = {
      {"wrong byte", 0x15, true, false, "JOIN_PIPE_ACK_INVALID", "VarnJoinProof mod не подтвердил защищённый transport."},
      {"no answer", -1, true, false, "JOIN_PIPE_TIMEOUT", "JVM не подтвердила чтение launch credential."},
      {"nobody connects", 0, false, false, "JOIN_PIPE_TIMEOUT",
       "Обязательный VarnJoinProof mod не подключился к локальному launch transport."},
      {"cancelled while connecting", 0, false, true, "OPERATION_CANCELLED", "Операция остановлена."},
  };
  for (const Row& row : rows) {
    // Set before the first pass, so the cancelled row ends at once instead of running into the
    // deadline.
    auto cancel = std::make_shared<std::atomic<bool>>(row.cancel);
    auto pipe = create_join_pipe();
    ASSERT_TRUE(pipe.has_value());
    const std::string path = pipe->socket.path();
    std::optional<ClientProcess> client;
    if (row.connect) client.emplace(path, row.answer);
    auto frame = encode_join_frame(credential_with(32));
    JoinTimings timings;
    // Shorter than the limit in serve_until_done, so the timeout rows end by the server's own
    // verdict.
    timings.deadline = 3s;
    // Without a client no peer connects, so the pid given in its place is not compared with
    // anything.
    JoinServer server(std::move(*pipe), std::move(*frame), cancel,
                      client ? static_cast<std::uint32_t>(client->pid) : 1u, timings);
    auto done = serve_until_done(server);
    ASSERT_TRUE(done) << row.name;
    ASSERT_FALSE(done->has_value()) << row.name;
    EXPECT_EQ(done->error().code, row.code) << row.name;
    EXPECT_EQ(done->error().message, row.message) << row.name;
    EXPECT_FALSE(fs::exists(path)) << row.name;
  }
}

TEST(ServeJoinPipe, ReleasingAnUnservedPipeRemovesItsFiles) {
  std::string path;
  fs::path folder;
  {
    auto pipe = create_join_pipe();
    ASSERT_TRUE(pipe.has_value());
    path = pipe->socket.path();
    folder = pipe->socket.folder();
    // Shows that the file was there, so its absence after the scope means it was removed; no
    // JoinServer takes part.
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace varn
