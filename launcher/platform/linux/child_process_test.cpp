/*
 * Runs real /bin/sh children through start_child_process and checks what they see, how their end
 * is reported and that nothing they start outlives them. The scripts talk back in two ways:
 * through the stdout and stderr pipes, read to their end, or through a pid written to a file in a
 * temporary folder, which the test polls for. Processes the launcher reaps itself are checked at
 * once; grandchildren, reaped by someone else, are polled in /proc until they are gone or zombies.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks until every holder of the pipe's write end has closed it, since only then does a read
// give 0. A read error also ends the loop and returns what came before it.
std::string read_all(ChildPipe& pipe) {
  std::string out;
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto got = pipe.read(buffer);
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// Gone, or a zombie waiting for whoever adopted it: either way it runs no more.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or ")", so the search runs from the back. In
  // "42 (sh) Z 1" the last ")" is at 6 and the state letter at 8.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The pid a stand-in wrote to `file`, once it is there.
std::string pid_from(const fs::path& file) {
  std::string pid;
  // The shell creates the file before echo fills it; extracting from the empty file fails, so the
  // poll goes on. After a time-out the pid stays empty, which callers must check.
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// The program is an absolute path because the child is started with execve, which searches no
// PATH; the PATH given here is for the commands inside the script.
ProcessCommand shell(const fs::path& folder, std::string script) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", std::move(script)};
  command.working_directory = folder;
  command.environment = {{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
  return command;
}

TEST(ChildProcess, SeesExactlyItsEnvironmentFolderAndNoLauncherDescriptor) {
  testkit::TempDir dir;
  // A descriptor of ours without close-on-exec must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The start returns only after the child's exec has succeeded or failed, so the descriptor is
  // open for the whole start and may be closed right after.
  auto child = start_child_process(
      shell(dir.path(), "env | sort; pwd; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; echo err >&2"));
  ::close(leaked);
  ASSERT_TRUE(child.has_value());
  ChildPipe out = child->take_stdout();
  ChildPipe err = child->take_stderr();
  // Stdout is drained first, which works because the few bytes on stderr fit in its pipe; a script
  // that filled stderr would block and never close stdout.
  const std::string text = read_all(out);
  EXPECT_EQ(read_all(err), "err\n");
  auto ended = child->wait_for(10000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
  // sh adds PWD of its own; nothing of the launcher's environment is there.
  EXPECT_NE(text.find("ONLY=this\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
  EXPECT_NE(text.find(fs::canonical(dir.path()).string() + "\n"), std::string::npos) << text;
  // 0, 1, 2 and the descriptor ls itself opens to list them.
  EXPECT_NE(text.find("\n0 1 2 3 \n"), std::string::npos) << text;
}

TEST(ChildProcess, ExitCodeSignalKillAndStartFailure) {
  testkit::TempDir dir;
  auto exits = start_child_process(shell(dir.path(), "exit 7"));
  ASSERT_TRUE(exits.has_value());
  EXPECT_EQ(exits->wait_for(10000)->exit_code, 7);

  auto signalled = start_child_process(shell(dir.path(), "kill -9 $$"));
  ASSERT_TRUE(signalled.has_value());
  auto killed = signalled->wait_for(10000);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code) << "a signal leaves no exit code";

  // With exec, sleep takes over the shell's pid, so the child itself is the sleeper.
  auto sleeper = start_child_process(shell(dir.path(), "exec sleep 600"));
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_FALSE(sleeper->try_wait());
  EXPECT_TRUE(sleeper->kill());
  EXPECT_TRUE(sleeper->wait_for(10000));

  // The child does start here; its failed execve sends errno back through the report pipe, and the
  // start reaps it before returning the error.
  ProcessCommand missing = shell(dir.path(), "");
  missing.program = dir / "no-such-program";
  EXPECT_FALSE(start_child_process(missing).has_value());
}

TEST(ChildProcess, ReleasedWithoutAWaitIsKilled) {
  testkit::TempDir dir;
  std::uint32_t pid = 0;
  {
    auto child = start_child_process(shell(dir.path(), "exec sleep 600"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  }
  // The destructor waits for the killed child, so no polling is needed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "killed and reaped";
}

// A stand-in for the game that starts a process of its own (its pid in "grandchild"), then
// either runs on or ends while that process still runs.
struct GroupCase {
  std::string name;
  std::string after_start;                             // the rest of the stand-in's script
  std::function<void(ChildProcess&)> end;              // how the test ends it
  // Empty when a signal ends the child.
  std::optional<std::int32_t> exit_code;
};
void PrintTo(const GroupCase& row, std::ostream* out) { *out << row.name; }

class ChildProcessGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ChildProcessGroup, WhatTheChildStartedEndsWithIt) {
  const GroupCase& row = GetParam();
  testkit::TempDir dir;
  auto child = start_child_process(shell(dir.path(), "sleep 600 & echo $! > grandchild; " + row.after_start));
  ASSERT_TRUE(child.has_value());
  const std::string grandchild = pid_from(dir / "grandchild");
  ASSERT_FALSE(grandchild.empty());
  // Holds for "exit 3" too: the group is killed only when the leader is reaped, and nothing has
  // waited for it yet.
  EXPECT_FALSE(process_gone(grandchild));
  row.end(*child);
  // In the ReleasedUnwaited row the assignment has already killed and reaped the child, so this
  // waits on an empty object and gets an exit without a code at once.
  auto ended = child->wait_for(10000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, row.exit_code);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << "the grandchild outlived the child";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChildProcessGroup,
    ::testing::Values(GroupCase{"KilledWhileRunning", "wait", [](ChildProcess& child) { EXPECT_TRUE(child.kill()); },
                                std::nullopt},
                      // The leader leaves first; its group still holds the grandchild.
                      GroupCase{"EndsOnItsOwn", "exit 3", [](ChildProcess&) {}, 3},
                      GroupCase{"ReleasedUnwaited", "wait", [](ChildProcess& child) { child = ChildProcess(); },
                                std::nullopt}),
    [](const ::testing::TestParamInfo<GroupCase>& row) { return row.param.name; });

TEST(ChildProcess, GroupsOfUnreapedChildrenEndBeforeTheLauncherExits) {
  testkit::TempDir dir;
  auto child = start_child_process(shell(dir.path(), "sleep 600 & echo $! > grandchild; wait"));
  ASSERT_TRUE(child.has_value());
  const std::string grandchild = pid_from(dir / "grandchild");
  ASSERT_FALSE(grandchild.empty());
  end_child_process_groups();
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  // The group kill reaps nothing, so the exit status is still there to collect.
  auto ended = child->wait_for(10000);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->exit_code) << "the child itself is in its group";
}

}  // namespace
}  // namespace varn
