/*
 * Runs probe_java_version against small shell scripts that play the Java program and compares the
 * error codes. The table covers exit status, output size and version matching; the separate tests
 * cover the time limit, a program that prints too much and then stays, and a missing file. Scripts
 * that go to sleep first write their process id to a file, so /proc can show whether the process
 * is gone once the probe has returned.
 */
#include "game/launch_sequence.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProbeCase {
  std::string name;
  std::string script;  // the body of a shell script standing in for the pinned Java
  std::string version;
  std::uint32_t major;
  std::string code;  // empty: passes
};
// Rows print by name, so test names never show raw bytes.
void PrintTo(const ProbeCase& row, std::ostream* out) { *out << row.name; }

class JavaProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(JavaProbe, ChecksExitOutputSizeAndVersion) {
  const ProbeCase& row = GetParam();
  testkit::TempDir dir;
  const fs::path java = dir / "java";
  std::ofstream(java) << "#!/bin/sh\n" << row.script << "\n";
  fs::permissions(java, fs::perms::owner_all);
  // The limit is far above what these short scripts need, so the outcome comes from the exit, the
  // size or the version, not from the clock.
  auto probed = probe_java_version(java, dir.path(), JavaRuntime{"java", row.version}, row.major, 15s);
  // Success becomes an empty string, matching the empty code of the passing rows.
  EXPECT_EQ(probed ? std::string() : probed.error().code, row.code);
}

// Builds a script that prints exactly total bytes over both streams: for 16384, 24 bytes of
// version text on standard error and 16360 x's on standard output. A total below 24 would wrap the
// unsigned subtraction.
std::string padded_to(std::size_t total) {
  const std::string head = "openjdk version \\\"17.0.8\\\"";
  // Measured on the unescaped text, since the shell removes the backslashes before printing.
  const std::size_t head_bytes = std::string("openjdk version \"17.0.8\"").size();
  return "printf \"" + head + "\" >&2; head -c " + std::to_string(total - head_bytes) + " /dev/zero | tr '\\0' x";
}

// The two cap rows sit on either side of a strict comparison: 16384 bytes pass, 16385 fail.
INSTANTIATE_TEST_SUITE_P(
    Rows, JavaProbe,
    ::testing::Values(
        ProbeCase{"MatchingVersionOnStandardError", "echo 'openjdk version \"17.0.8\" 2023-07-18' >&2", "17.0.8", 17, ""},
        ProbeCase{"LegacyVersionWithItsMajor", "echo 'java version \"1.8.0_392\"' >&2", "1.8.0_392", 8, ""},
        ProbeCase{"LegacyVersionWithMajorOne", "echo 'java version \"1.8.0_392\"' >&2", "1.8.0_392", 1,
                  "JAVA_VERSION_MISMATCH"},
        ProbeCase{"OtherVersion", "echo 'openjdk version \"17.0.9\"' >&2", "17.0.8", 17, "JAVA_VERSION_MISMATCH"},
        ProbeCase{"NoQuotes", "echo 'openjdk 17' >&2", "17.0.8", 17, "JAVA_VERSION_MISMATCH"},
        ProbeCase{"NonZeroExit", "echo 'openjdk version \"17.0.8\"' >&2; exit 1", "17.0.8", 17, "JAVA_VERSION_INVALID"},
        ProbeCase{"ExactlyTheOutputCap", padded_to(16384), "17.0.8", 17, ""},
        ProbeCase{"OneByteOverTheCap", padded_to(16385), "17.0.8", 17, "JAVA_VERSION_INVALID"},
        ProbeCase{"KilledBySignal", "kill -9 $$", "17.0.8", 17, "JAVA_VERSION_INVALID"}),
    [](const ::testing::TestParamInfo<ProbeCase>& row) { return row.param.name; });

TEST(JavaProbeLimits, AProbeThatNeverEndsTimesOutAndIsKilled) {
  testkit::TempDir dir;
  const fs::path java = dir / "java";
  const fs::path pid_file = dir / "pid";
  // exec keeps the shell's process id, so the id in the file belongs to the sleeper itself.
  std::ofstream(java) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
  fs::permissions(java, fs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  auto probed = probe_java_version(java, dir.path(), JavaRuntime{"java", "17"}, 17, 800ms);
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().code, "JAVA_CHECK_TIMEOUT");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: nothing is left under that id.
  EXPECT_FALSE(fs::exists("/proc/" + pid + "/stat"));
}

TEST(JavaProbeLimits, AProbeThatPrintsPastTheCapAndStaysIsEndedAtOnce) {
  testkit::TempDir dir;
  const fs::path java = dir / "java";
  const fs::path pid_file = dir / "pid";
  // 200000 bytes is far over the 16384 cap, and the sleep outlasts the 15 s limit, so an early end
  // can come only from the cap.
  std::ofstream(java) << "#!/bin/sh\necho $$ > '" << pid_file.string()
                      << "'\nhead -c 200000 /dev/zero | tr '\\0' x\nexec sleep 600\n";
  fs::permissions(java, fs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  auto probed = probe_java_version(java, dir.path(), JavaRuntime{"java", "17"}, 17, 15s);
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().code, "JAVA_VERSION_INVALID");
  // Coarse on purpose: the fault was waiting out the whole limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(fs::exists("/proc/" + pid + "/stat")) << "killed and reaped";
}

// The start itself fails, so the probe returns before it reads or waits, with a code of its own.
TEST(JavaProbeLimits, AMissingProgramIsUnavailable) {
  testkit::TempDir dir;
  auto probed = probe_java_version(dir / "absent", dir.path(), JavaRuntime{"java", "17"}, 17, 5s);
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().code, "JAVA_UNAVAILABLE");
}

}  // namespace
}  // namespace varn
