// End to end: a launcher-like build started from a temporary install folder installs a signed
// second build of itself from the loopback API, execs it with the same arguments, and the new
// build reports its new version, having removed the old one's backup at its start.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/download_origin.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/update_release.hpp"
#include "updater/process_services.hpp"
#include "updater/update_cleanup.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

// The exit status of the program, or -1 when it did not end in time (it is then killed). With
// `standard_output`, the program writes there instead of to the test's own.
int run_program(const fs::path& program, const std::vector<std::string>& arguments, std::chrono::seconds limit,
                int standard_output = -1) {
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (standard_output >= 0 && ::dup2(standard_output, STDOUT_FILENO) < 0) _exit(127);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A copy of the first build in a temporary install folder, and a signed release of the second
// on the loopback API, with a config folder that tells the copy to install it.
class UpdateRestartEndToEnd : public ::testing::Test {
 protected:
  UpdateRestartEndToEnd() : releases(api), key(testkit::TestSigningKey::generate("release-key")) {
    fs::create_directories(install_dir);
    fs::create_directories(config);
    fs::copy_file(VARN_UPDATE_PROBE_CURRENT, executable);
    const std::string url = origin.add_file("/launcher/varnolet-0.1.2", next_build);
    releases.set_release("stable", testkit::signed_update_release(key, testkit::update_record(url, next_build)));
    testkit::write_text_file(config / "policy.json", write_json(testkit::update_policy(api, key, origin.origin())));
    testkit::write_text_file(config / "ca.pem", testkit::test_certificates().ca_pem);
    testkit::write_text_file(config / "install", "stable");
  }

  testkit::TempDir dir;
  fs::path install_dir = dir / "install";
  fs::path config = dir / "config";
  fs::path executable = install_dir / "varnolet";
  std::string next_build = testkit::read_text_file(VARN_UPDATE_PROBE_NEXT);
  testkit::FakeProjectApi api;
  testkit::DownloadOrigin origin;
  testkit::FakeReleaseEndpoint releases;
  testkit::TestSigningKey key;
};

TEST_F(UpdateRestartEndToEnd, InstalledBuildRestartsWithTheSameArgumentsAndNewVersion) {
  const std::string first_build = testkit::read_text_file(executable);
  ASSERT_NE(next_build, first_build);

  const int status = run_program(executable, {config.string(), "--alpha", "two words"}, std::chrono::seconds(120));
  const auto report = lines_of(testkit::read_text_file(config / "report.txt"));
  ASSERT_EQ(status, 0) << testkit::read_text_file(config / "report.txt");
  ASSERT_EQ(report.size(), 2u) << testkit::read_text_file(config / "report.txt");

  const std::string pid = report[0].substr(report[0].find(" pid="), report[0].find(" args=") - report[0].find(" pid="));
  EXPECT_EQ(report[0], "version=0.1.1" + pid + " args=--alpha|two words backup_at_start=no");
  // The same process, replaced by exec, now the new build; the old build's backup was there
  // when it started and is gone now.
  EXPECT_EQ(report[1], "version=0.1.2" + pid + " args=--alpha|two words backup_at_start=yes");

  EXPECT_EQ(testkit::read_text_file(executable), next_build);
  EXPECT_TRUE(fs::status(executable).permissions() == fs::perms(0755));
  EXPECT_FALSE(fs::exists(backup_executable_path(executable)));
  EXPECT_FALSE(fs::exists(staged_update_path(executable)));
  const std::string log = testkit::read_text_file(config / "data" / "logs" / "launcher.log");
  EXPECT_NE(log.find("INFO [update] installed 0.1.2 (sequence 5)"), std::string::npos) << log;
  EXPECT_EQ(releases.requests(), std::vector<std::string>{"stable"});

  // The new build started again finds nothing to install and nothing left over.
  EXPECT_EQ(run_program(executable, {config.string()}, std::chrono::seconds(60)), 0);
  EXPECT_EQ(lines_of(testkit::read_text_file(config / "report.txt")).back().substr(0, 14), "version=0.1.2 ");
}

// The restart while a game runs: the old image started it (and it started a process of its
// own) and never released it; the restart ends the game's group before the exec, so nothing
// of it outlives the old image.
TEST_F(UpdateRestartEndToEnd, TheRestartEndsWhatTheGameStarted) {
  testkit::write_text_file(config / "game", "");
  const int status = run_program(executable, {config.string()}, std::chrono::seconds(120));
  const std::string report = testkit::read_text_file(config / "report.txt");
  ASSERT_EQ(status, 0) << report;
  ASSERT_EQ(lines_of(report).size(), 2u) << report;
  ASSERT_TRUE(fs::exists(config / "helper.pid")) << report;
  const pid_t helper = std::stoi(testkit::read_text_file(config / "helper.pid"));
  // Gone, or a zombie that no parent of ours will reap.
  const auto ended = [helper] {
    const std::string stat = testkit::read_text_file("/proc/" + std::to_string(helper) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool gone = ended();
  if (!gone) ::kill(helper, SIGKILL);  // a failing run leaves nothing behind
  EXPECT_TRUE(gone) << "what the game started outlived the restart";
}

// A standard output that nobody reads: a pipe already full when the launcher starts, with a line
// waiting in the stream's buffer, or a thread stuck writing to it while it holds the stream's
// lock. The restart still ends the game's group and execs; the line is dropped, not waited for.
class StuckOutputRestart : public UpdateRestartEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(StuckOutputRestart, TheRestartStillExecsAndEndsWhatTheGameStarted) {
  testkit::write_text_file(config / "game", "");
  testkit::write_text_file(config / "stuck-output", GetParam());
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Filled to the last byte, then blocking again, as a reader that stopped reading leaves it.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string fill(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t wrote; (wrote = ::write(fds[1], fill.data(), fill.size())) > 0;) filled += static_cast<std::size_t>(wrote);
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_GT(filled, 0u);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

  const int status = run_program(executable, {config.string()}, std::chrono::seconds(60), fds[1]);
  ::close(fds[1]);
  ::close(fds[0]);
  const std::string report = testkit::read_text_file(config / "report.txt");
  const pid_t helper = fs::exists(config / "helper.pid") ? std::stoi(testkit::read_text_file(config / "helper.pid")) : 0;
  const auto ended = [helper] {
    const std::string stat = testkit::read_text_file("/proc/" + std::to_string(helper) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (helper != 0 && !ended() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool gone = helper != 0 && ended();
  if (helper != 0 && !gone) ::kill(helper, SIGKILL);  // a failing run leaves nothing behind
  ASSERT_NE(helper, 0) << report;
  EXPECT_TRUE(gone) << "what the game started outlived the restart";
  ASSERT_EQ(status, 0) << "the restart never reached its exec: " << report;
  const auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 2u) << report;
  EXPECT_EQ(lines[1].substr(0, 14), "version=0.1.2 ");
}

INSTANTIATE_TEST_SUITE_P(Rows, StuckOutputRestart, ::testing::Values("buffered", "locked"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param) == "buffered" ? std::string("ALineInTheBuffer")
                                                                       : std::string("AThreadHoldsTheLock");
                         });

// The restart keeps the process and its children: what the old image left (its window's helpers,
// ended or ending) is reaped by the new one, and a child the new image starts later keeps its
// exit status for whoever waits for it. Run in a forked helper, whose children are its own.
TEST(InheritedChildren, ThoseAtTheStartAreReapedAndLaterOnesLeftToTheirOwner) {
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    const auto gone = [](pid_t pid) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    const auto zombie = [](pid_t pid) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        const std::string stat = testkit::read_text_file("/proc/" + std::to_string(pid) + "/stat");
        if (stat.find(") Z ") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    const pid_t ended = ::fork();
    if (ended == 0) _exit(0);
    const pid_t ending = ::fork();
    if (ending == 0) {
      ::usleep(300 * 1000);
      _exit(0);
    }
    if (!zombie(ended)) _exit(10);
    std::vector<int> found = current_children();
    std::sort(found.begin(), found.end());
    std::vector<int> expected{ended, ending};
    std::sort(expected.begin(), expected.end());
    if (found != expected) _exit(11);

    reap_inherited_children();
    const pid_t later = ::fork();
    if (later == 0) _exit(7);
    if (!gone(ended) || !gone(ending)) _exit(12);
    int status = 0;
    if (::waitpid(later, &status, 0) != later || !WIFEXITED(status) || WEXITSTATUS(status) != 7) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: no zombie to start from; 11: the children were not found; 12: not reaped; 13: a later
  // child's status was taken.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varn
