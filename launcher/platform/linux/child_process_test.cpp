#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

std::string read_all(ChildPipe& pipe) {
  std::string out;
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto got = pipe.read(buffer);
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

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
  auto child = start_child_process(
      shell(dir.path(), "env | sort; pwd; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; echo err >&2"));
  ::close(leaked);
  ASSERT_TRUE(child.has_value());
  ChildPipe out = child->take_stdout();
  ChildPipe err = child->take_stderr();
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

  auto sleeper = start_child_process(shell(dir.path(), "exec sleep 600"));
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_FALSE(sleeper->try_wait());
  EXPECT_TRUE(sleeper->kill());
  EXPECT_TRUE(sleeper->wait_for(10000));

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
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "killed and reaped";
}

}  // namespace
}  // namespace varn
