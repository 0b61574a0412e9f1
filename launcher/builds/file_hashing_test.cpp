/*
 * Runs the file check on real files in temporary folders, first alone and then through the
 * parallel run on a runtime's blocking pool. The tests keep three answers apart: a bool for match
 * or mismatch, an error for a path that is refused or cannot be read, and an empty optional for a
 * check that was not started. The parallel tests build a list of checks, wait for the whole run
 * and read the answers by index, because the workers may finish in another order.
 */
#include "builds/file_hashing.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "builds/builds_test_support.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testing_support::entry_for;
using testing_support::file_content;
using testing_support::run_to_end;

TEST(FileHashing, AnswersForEachShapeOfFile) {
  testkit::TempDir dir;
  const std::string content = file_content(200000, 1);  // several blocks and a short last one
  const ManifestFile file = entry_for("a.bin", content);
  testkit::write_text_file(dir / "good", content);
  // The right content with one byte after it: hashing only the expected number of bytes would
  // match, so the size has to be compared as well.
  testkit::write_text_file(dir / "longer", content + "x");
  std::string flipped = content;
  // 131072 is 2 * 65536, the first byte of the third block. The size stays right, so only a digest
  // over the later blocks can tell the difference.
  flipped[131072] ^= 1;
  testkit::write_text_file(dir / "flipped", flipped);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "good", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // Nobody writes to the fifo, so an ordinary blocking open for reading would hang the test; the
  // check has to answer from the file's type.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  testkit::write_text_file(dir / "plain", "x");

  struct Case {
    const char* name;
    bool matches;
  };
  // `plain/below` has a regular file as its parent. The check alone counts that as a file that is
  // not there, not as an error.
  const Case answers[] = {{"good", true},    {"longer", false}, {"flipped", false},      {"missing", false},
                          {"folder", false}, {"fifo", false},   {"plain/below", false}};
  for (const Case& c : answers) {
    auto result = file_matches_sha256(dir / c.name, file.size, file.sha256);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.matches) << c.name;
  }
  // A link is refused whatever it leads to: followed, `link` would match and `dangling` would pass
  // for a missing file.
  for (const char* name : {"link", "dangling"}) {
    auto link = file_matches_sha256(dir / name, file.size, file.sha256);
    ASSERT_FALSE(link.has_value()) << name;
    EXPECT_EQ(link.error().code, "PATH_REPARSE_POINT") << name;
  }

  // The digest text is compared byte for byte: upper-case hex is not the same entry.
  std::string upper = file.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(*file_matches_sha256(dir / "good", file.size, upper));
}

// With size 0 the answer still comes from comparing digests, here that of empty input; an empty
// file must not be taken for a missing one.
TEST(FileHashing, EmptyFileHasTheEmptyDigest) {
  testkit::TempDir dir;
  testkit::write_text_file(dir / "empty", "");
  const ManifestFile file = entry_for("e", "");
  EXPECT_TRUE(*file_matches_sha256(dir / "empty", 0, file.sha256));
}

TEST(FileHashing, UnreadableFileIsFilesystemError) {
  testkit::TempDir dir;
  const std::string content = "secret bytes";
  testkit::write_text_file(dir / "locked", content);
  ::chmod((dir / "locked").c_str(), 0);
  // Others may pass through the folder, so the child gets as far as the file and it is the file's
  // mode 0 that refuses the open.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const ManifestFile file = entry_for("locked", content);
  // Root reads anything: the refusal has to come from an unprivileged child.
  const pid_t child = ::fork();
  // The child leaves through _exit on both paths, so it does not go on into the test runner or run
  // the destructor of `dir`, which the parent still uses.
  if (child == 0) {
    // The group changes first, because a process that has given up root may no longer change it.
    // Exit code 2 tells a failed switch from a wrong answer, which is 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto result = file_matches_sha256(dir / "locked", file.size, file.sha256);
    ::_exit(!result.has_value() && result.error().code == "FILESYSTEM_ERROR" && result.error().recoverable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only for a child that exited by itself; one ended by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileHashing, ParallelChecksReportInManifestOrder) {
  Runtime runtime(RuntimeOptions{2, 4, {}});
  testkit::TempDir dir;
  std::vector<HashCheck> checks;
  for (int i = 0; i < 12; ++i) {
    const std::string content = file_content(1000 + i, i);
    const ManifestFile file = entry_for("f", content);
    const fs::path path = dir / ("f" + std::to_string(i));
    // Indexes 0, 3, 6 and 9 get no file, and the file at 7 is one byte too long.
    if (i % 3 != 0) testkit::write_text_file(path, i == 7 ? content + "!" : content);
    checks.push_back({path, file.size, file.sha256, std::nullopt, false});
  }
  // A link (an error) at 9 and at 5: the answer list must show both where they are.
  fs::create_symlink(dir / "f1", dir / "link");
  checks[5].path = dir / "link";
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto answers = run_to_end(runtime, hash_files_sha256(runtime.blocking_pool(), checks, 4, stop));
  ASSERT_EQ(answers.size(), checks.size());
  // Checks start in list order and the first five give no error, so each of them has an answer
  // although the error at 5 ends the run. Which checks after 5 still start depends on timing.
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(answers[i].has_value()) << i;
    ASSERT_TRUE(answers[i]->has_value()) << i;
    EXPECT_EQ(**answers[i], i % 3 != 0) << i;
  }
  ASSERT_TRUE(answers[5].has_value());
  ASSERT_FALSE(answers[5]->has_value());
  EXPECT_EQ(answers[5]->error().code, "PATH_REPARSE_POINT");
}

TEST(FileHashing, ResolvingChecksAnswerTheResolveFailureInPlace) {
  Runtime runtime(RuntimeOptions{2, 4, {}});
  testkit::TempDir dir;
  const fs::path root = dir / "instance";
  fs::create_directories(root / "mods");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", root / "linked");
  const std::string content = file_content(70000, 1);  // more than one block
  testkit::write_text_file(root / "mods" / "a.jar", content);
  testkit::write_text_file(root / "mods" / "longer.jar", content + "x");
  std::string flipped = content;
  // 70000 bytes are one block of 65536 and a last one of 4464. The changed byte is in the last
  // one, so a hash that dropped the short block would still match.
  flipped.back() ^= 1;
  testkit::write_text_file(root / "mods" / "flipped.jar", flipped);
  fs::create_directories(dir / "outside");
  testkit::write_text_file(dir / "outside" / "e.jar", content);
  // One link stays under the root and the other leads out of it. Both reach the right content, so
  // following either would answer true.
  fs::create_symlink(root / "mods" / "a.jar", root / "mods" / "link.jar");
  fs::create_symlink(dir / "outside" / "e.jar", root / "mods" / "out.jar");
  fs::create_directories(root / "mods" / "folder.jar");
  ASSERT_EQ(::mkfifo((root / "mods" / "fifo.jar").c_str(), 0600), 0);
  const ManifestFile file = entry_for("a", content);
  struct Row {
    std::string relative;
    bool create_parents;
    std::optional<bool> matches;  // none: the error below
    const char* code;
  };
  // `mods/a.jar/x` is an error here, though file_matches_sha256 answers false for that shape:
  // resolving the managed path names the fault first. `mods/../mods/a.jar` would lead to a good
  // file and is refused for its form.
  const Row rows[] = {
      {"mods/a.jar", false, true, nullptr},
      {"mods/missing.jar", false, false, nullptr},
      {"new/deep/b.jar", false, false, nullptr},  // no folder is made without create_parents
      {"made/c.jar", true, false, nullptr},
      {"linked/d.jar", true, std::nullopt, "PATH_REPARSE_POINT"},
      {"linked/e.jar", false, std::nullopt, "PATH_REPARSE_POINT"},
      {"mods/link.jar", false, std::nullopt, "PATH_REPARSE_POINT"},
      {"mods/out.jar", false, std::nullopt, "PATH_REPARSE_POINT"},
      {"mods/a.jar/x", false, std::nullopt, "PATH_NOT_DIRECTORY"},
      {"mods/../mods/a.jar", false, std::nullopt, "PATH_UNSAFE"},
      {"mods/longer.jar", false, false, nullptr},
      {"mods/flipped.jar", false, false, nullptr},
      {"mods/folder.jar", false, false, nullptr},
      {"mods/fifo.jar", false, false, nullptr},
      {"mods/a.jar", true, true, nullptr},
  };
  // The rows that answer run together (an error ends a run: nothing after it starts); each
  // error has a run of its own.
  std::vector<HashCheck> together;
  for (const Row& row : rows) {
    // Tests whether a bool is expected, not whether it is true: rows that expect false belong in
    // this run too.
    if (row.matches) together.push_back({root, file.size, file.sha256, row.relative, row.create_parents});
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto answers = run_to_end(runtime, hash_files_sha256(runtime.blocking_pool(), together, 4, stop));
  std::size_t next = 0;
  for (const Row& row : rows) {
    if (row.matches) {
      // `next` moves only on rows that were put in `together`, so the two indexes drift apart:
      // `mods/longer.jar`, the eleventh row, is answers[4].
      const auto& answer = answers[next++];
      ASSERT_TRUE(answer.has_value()) << row.relative;
      ASSERT_TRUE(answer->has_value()) << row.relative << ": " << answer->error().code;
      EXPECT_EQ(**answer, *row.matches) << row.relative;
      continue;
    }
    std::vector<HashCheck> alone{{root, file.size, file.sha256, row.relative, row.create_parents}};
    auto answer = run_to_end(runtime, hash_files_sha256(runtime.blocking_pool(), alone, 1, stop)).at(0);
    ASSERT_TRUE(answer.has_value()) << row.relative;
    ASSERT_FALSE(answer->has_value()) << row.relative;
    EXPECT_EQ(answer->error().code, row.code) << row.relative;
  }
  // create_parents alone decides whether folders appear: `made` exists although its file is
  // missing, and a check refused at `linked` leaves nothing behind the link.
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_TRUE(fs::is_directory(root / "made"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The root is judged for every check, as each check alone would judge it.
TEST(FileHashing, ResolvingChecksJudgeTheirRoot) {
  Runtime runtime(RuntimeOptions{2, 4, {}});
  testkit::TempDir dir;
  const std::string content = file_content(500, 2);
  const ManifestFile file = entry_for("a", content);
  fs::create_directories(dir / "real");
  testkit::write_text_file(dir / "real" / "a.jar", content);
  // The folder behind this link holds the right file, so a run that followed a link at its root
  // would answer true.
  fs::create_symlink(dir / "real", dir / "linked");
  testkit::write_text_file(dir / "plain", "x");
  fs::create_directories(dir / "other");
  testkit::write_text_file(dir / "other" / "a.jar", content);
  struct Row {
    const char* root;
    std::optional<bool> matches;
    const char* code;
  };
  const Row rows[] = {
      {"linked", std::nullopt, "PATH_REPARSE_POINT"},
      {"missing", std::nullopt, "INSTANCE_MISSING"},
      {"plain", std::nullopt, "INSTANCE_MISSING"},
      {"real", true, nullptr},
  };
  for (const Row& row : rows) {
    // A second root in the same run is judged on its own too.
    std::vector<HashCheck> checks{{dir / row.root, file.size, file.sha256, "a.jar", false},
                                  {dir / "other", file.size, file.sha256, "a.jar", false}};
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // With a single worker the second check does not start after an error in the first, so its
    // answer is read only in the `real` row. There it cannot use the folder held open for the
    // first check, since its path differs, and resolves its own root.
    auto answers = run_to_end(runtime, hash_files_sha256(runtime.blocking_pool(), checks, 1, stop));
    ASSERT_TRUE(answers[0].has_value()) << row.root;
    if (row.matches) {
      ASSERT_TRUE(answers[0]->has_value()) << row.root;
      EXPECT_EQ(**answers[0], *row.matches) << row.root;
      ASSERT_TRUE(answers[1].has_value() && answers[1]->has_value()) << row.root;
      EXPECT_TRUE(**answers[1]) << row.root;
    } else {
      ASSERT_FALSE(answers[0]->has_value()) << row.root;
      EXPECT_EQ(answers[0]->error().code, row.code) << row.root;
    }
  }
}

// The workers hold a processor each only for their pass: every pool thread runs anywhere again
// afterwards, or later blocking work would be stuck on one processor.
TEST(FileHashing, PoolThreadsRunAnywhereAfterAPass) {
  constexpr std::size_t kThreads = 4;
  Runtime runtime(RuntimeOptions{1, kThreads, {}});
  testkit::TempDir dir;
  std::vector<HashCheck> checks;
  for (int i = 0; i < 64; ++i) {
    const std::string content = file_content(20000, i);
    const ManifestFile file = entry_for("f", content);
    testkit::write_text_file(dir / ("f" + std::to_string(i)), content);
    checks.push_back({dir.path(), file.size, file.sha256, "f" + std::to_string(i), false});
  }
  auto allowed_count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread, so this has to run on the very thread whose processors are
    // asked for; -1 is a failed call.
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  };
  // Taken from a thread that no run pins, not from the machine's processor count, because the
  // whole process may be confined to fewer.
  const int everywhere = allowed_count();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The pool decides which of its threads get the two workers, so more passes give more of them a
  // chance to be pinned and released.
  for (int pass = 0; pass < 3; ++pass) {
    // Two workers, so that each gets a processor of its own on a machine of two.
    auto answers = run_to_end(runtime, hash_files_sha256(runtime.blocking_pool(), checks, 2, stop));
    for (const auto& answer : answers) ASSERT_TRUE(answer && *answer && **answer);
  }
  // One job per pool thread at once (each waits for all to start), so every thread answers.
  std::atomic<std::size_t> started{0};
  std::vector<std::future<int>> counts;
  for (std::size_t i = 0; i < kThreads; ++i) {
    // The jobs use `started` and `allowed_count` by reference. Waiting on every future at the end
    // keeps both alive until the last job has answered.
    auto job = std::make_shared<std::packaged_task<int()>>([&] {
      // No job gets past the wait until all four run at the same time, so one thread cannot answer
      // twice.
      ++started;
      while (started.load() < kThreads) std::this_thread::yield();
      return allowed_count();
    });
    counts.push_back(job->get_future());
    asio::post(runtime.blocking_pool(), [job] { (*job)(); });
  }
  for (auto& count : counts) EXPECT_EQ(count.get(), everywhere);
}

// The file is there and matches, so an empty answer can only come from the flag. The run must
// still end: for one check the two requested workers become one, which takes nothing, counts
// itself out and sends the signal the caller waits for.
TEST(FileHashing, StopFlagStartsNothing) {
  Runtime runtime(RuntimeOptions{1, 2, {}});
  testkit::TempDir dir;
  testkit::write_text_file(dir / "a", "a");
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto answers = run_to_end(
      runtime, hash_files_sha256(runtime.blocking_pool(), {{dir / "a", 1, hex_lower(sha256("a")), std::nullopt, false}}, 2, stop));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].has_value());
}

}  // namespace
}  // namespace varn
