/*
 * Exercises the lock and the activation socket with real processes, since the lock has to hold
 * between launchers and vanish with its holder. Children report through exit statuses or pipes,
 * and the parent compares these with the state of its own guard. Activation is counted in an
 * atomic because the callback runs on the listener thread. Some tests change file owners or switch
 * to another user, which takes root rights.
 */
#include "platform/single_instance.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/test_support.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace varn {
namespace {

namespace fs = std::filesystem;
using platform_test::run_as_unprivileged;
using platform_test::run_in_child;

// Exit statuses the children report.
constexpr int kRefusedAsRunning = 10;
constexpr int kAcquired = 11;
constexpr int kUnavailable = 12;

// The guard is local to the lambda, so a lock won by this probe is released again when the lambda
// returns.
int try_acquire_in_child(const fs::path& folder) {
  return run_in_child([&folder] {
    auto guard = SingleInstanceGuard::acquire_in(folder);
    if (guard) return kAcquired;
    return guard.error() == InstanceRefusal::already_running ? kRefusedAsRunning : kUnavailable;
  });
}

// Waits for the listener thread; the limit only keeps a broken run from hanging.
template <class Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// lstat does not follow links, so a link in place of the file would show its own mode. The mask
// keeps the set-id and sticky bits, so an unexpected one fails the comparison too.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The folder lies two levels below the temporary directory and does not exist at first, so
// acquire_in() has to create both levels.
class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir / "run" / "net.varnolet.launcher"; }
  testkit::TempDir dir;
};

TEST_F(SingleInstanceTest, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  {
    auto guard = SingleInstanceGuard::acquire_in(folder());
    ASSERT_TRUE(guard);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(folder() / "launcher.lock"), 0600u);
    EXPECT_EQ(try_acquire_in_child(folder()), kRefusedAsRunning);
  }
  EXPECT_EQ(try_acquire_in_child(folder()), kAcquired);  // released with the guard
}

TEST_F(SingleInstanceTest, TheLockGoesWhenItsHolderEnds) {
  // Two pipes set the order: the child writes to ready once it has tried for the lock, then blocks
  // on finish until the parent closes its writing end.
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(finish[1]);  // or the read below would never see the end
    auto guard = SingleInstanceGuard::acquire_in(folder());
    char byte = guard ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1 || ::read(finish[0], &byte, 1) < 0) ::_exit(1);
    ::_exit(0);  // no destructor runs: the system alone releases the lock
  }
  char byte = 0;
  // Waits for the child's report, so the refusal below cannot be tested before the lock is taken.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(SingleInstanceGuard::acquire_in(folder()).error(), InstanceRefusal::already_running);
  ::close(finish[1]);
  int status = 0;
  // Once the child has been waited for, its descriptors are closed, so the next attempt does not
  // race with its exit.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(SingleInstanceGuard::acquire_in(folder()).has_value());
  for (int fd : {ready[0], ready[1], finish[0]}) ::close(fd);
}

TEST_F(SingleInstanceTest, AProgramStartedByTheHolderDoesNotInheritTheLock) {
  auto guard = SingleInstanceGuard::acquire_in(folder());
  ASSERT_TRUE(guard);
  // The sleeper is still running when the first lock is released. Had it inherited the descriptor,
  // the lock would stay held and the child below would be refused.
  pid_t sleeper = -1;
  char program[] = "/bin/sleep";
  char duration[] = "60";
  char* arguments[] = {program, duration, nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, program, nullptr, nullptr, arguments, environ), 0);
  *guard = std::move(*SingleInstanceGuard::acquire_in(dir / "elsewhere"));  // releases the first lock
  EXPECT_EQ(try_acquire_in_child(folder()), kAcquired);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST_F(SingleInstanceTest, AnExistingFolderIsTightenedAndABadOneRefused) {
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  {
    auto guard = SingleInstanceGuard::acquire_in(folder());
    ASSERT_TRUE(guard);
    EXPECT_EQ(mode_of(folder()), 0700u);
  }
  // Giving the folder to another user must turn the same call from success into a refusal,
  // although root could still open it.
  ASSERT_EQ(::chown(folder().c_str(), platform_test::kUnprivilegedId, platform_test::kUnprivilegedId), 0);
  EXPECT_EQ(SingleInstanceGuard::acquire_in(folder()).error(), InstanceRefusal::unavailable);

  testkit::write_text_file(dir / "file", "");
  // A regular file stands where a parent folder is needed, so the folder cannot be created.
  EXPECT_EQ(SingleInstanceGuard::acquire_in(dir / "file" / "run").error(), InstanceRefusal::unavailable);
}

TEST_F(SingleInstanceTest, ASecondLauncherActivatesTheFirst) {
  auto guard = SingleInstanceGuard::acquire_in(folder());
  ASSERT_TRUE(guard);
  // A plain file at the socket's name would make bind fail with EADDRINUSE, so serving succeeds
  // only if the leftover is removed first.
  testkit::write_text_file(folder() / "launcher.sock", "left by a crashed run");
  std::atomic<int> activations{0};
  ASSERT_TRUE(guard->serve_activation([&activations] { ++activations; }));

  // What a second launcher does: find the lock taken, then ask the first one to show itself.
  const fs::path where = folder();
  // Status 1 means the second launcher was not refused as already running, 2 that it was refused
  // but got no confirmation.
  int status = run_in_child([&where] {
    auto second = SingleInstanceGuard::acquire_in(where);
    if (second || second.error() != InstanceRefusal::already_running) return 1;
    return SingleInstanceGuard::request_activation_in(where) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  // The confirmation is sent before the callback runs, so the count may lag behind the child's
  // exit and has to be polled.
  EXPECT_TRUE(eventually([&] { return activations.load() == 1; }));

  EXPECT_TRUE(SingleInstanceGuard::request_activation_in(folder()));
  EXPECT_TRUE(eventually([&] { return activations.load() == 2; }));
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsIgnored) {
  auto guard = SingleInstanceGuard::acquire_in(folder());
  ASSERT_TRUE(guard);
  std::atomic<int> activations{0};
  ASSERT_TRUE(guard->serve_activation([&activations] { ++activations; }));
  // Open the way to the socket so that only the peer test stands between the other user and us.
  for (fs::path step = folder(); step != dir.path().parent_path(); step = step.parent_path()) ::chmod(step.c_str(), 0755);
  ::chmod((folder() / "launcher.sock").c_str(), 0777);

  const std::string socket_path = (folder() / "launcher.sock").string();
  // Status 3 means the socket could not be reached, which skips the test; 4 means a reply came,
  // which fails it. A closed connection or no answer within ten seconds gives 0, the wanted
  // result.
  int status = run_as_unprivileged([&socket_path] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 3;
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char request = 'A';
    if (::send(fd, &request, 1, MSG_NOSIGNAL) != 1) return 0;  // already closed on us
    char reply = 0;
    return ::recv(fd, &reply, 1, 0) == 1 ? 4 : 0;
  });
  if (status == 3) GTEST_SKIP() << "the unprivileged user cannot reach " << socket_path;
  EXPECT_EQ(status, 0);

  // The listener handles one peer after the other: had the stranger counted, this would be 2.
  EXPECT_TRUE(SingleInstanceGuard::request_activation_in(folder()));
  EXPECT_TRUE(eventually([&] { return activations.load() >= 1; }));
  EXPECT_EQ(activations.load(), 1);
}

// Covers the stages at which nobody answers: before the folder exists, while the lock is held
// without a socket, and after the guard has removed its socket.
TEST_F(SingleInstanceTest, NoLauncherToActivate) {
  EXPECT_FALSE(SingleInstanceGuard::request_activation_in(folder()));  // no folder
  {
    auto guard = SingleInstanceGuard::acquire_in(folder());
    ASSERT_TRUE(guard);
    EXPECT_FALSE(SingleInstanceGuard::request_activation_in(folder()));  // holds the lock, not serving
    ASSERT_TRUE(guard->serve_activation([] {}));
  }
  EXPECT_FALSE(fs::exists(folder() / "launcher.sock"));  // removed when the guard went
  EXPECT_FALSE(SingleInstanceGuard::request_activation_in(folder()));
}

}  // namespace
}  // namespace varn
