#include "builds/file_hashing.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
  testkit::write_text_file(dir / "longer", content + "x");
  std::string flipped = content;
  flipped[131072] ^= 1;
  testkit::write_text_file(dir / "flipped", flipped);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "good", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  testkit::write_text_file(dir / "plain", "x");

  struct Case {
    const char* name;
    bool matches;
  };
  const Case answers[] = {{"good", true},    {"longer", false}, {"flipped", false},      {"missing", false},
                          {"folder", false}, {"fifo", false},   {"plain/below", false}};
  for (const Case& c : answers) {
    auto result = file_matches_sha256(dir / c.name, file.size, file.sha256);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.matches) << c.name;
  }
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
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const ManifestFile file = entry_for("locked", content);
  // Root reads anything: the refusal has to come from an unprivileged child.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto result = file_matches_sha256(dir / "locked", file.size, file.sha256);
    ::_exit(!result.has_value() && result.error().code == "FILESYSTEM_ERROR" && result.error().recoverable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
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
    if (i % 3 != 0) testkit::write_text_file(path, i == 7 ? content + "!" : content);
    checks.push_back({path, file.size, file.sha256, std::nullopt, false});
  }
  // A link (an error) at 9 and at 5: the answer list must show both where they are.
  fs::create_symlink(dir / "f1", dir / "link");
  checks[5].path = dir / "link";
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto answers = run_to_end(runtime, hash_files_sha256(runtime.blocking_pool(), checks, 4, stop));
  ASSERT_EQ(answers.size(), checks.size());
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
  const std::string content = file_content(500, 1);
  testkit::write_text_file(root / "mods" / "a.jar", content);
  const ManifestFile file = entry_for("a", content);
  struct Row {
    std::string relative;
    bool create_parents;
    std::optional<bool> matches;  // none: the error below
    const char* code;
  };
  const Row rows[] = {
      {"mods/a.jar", false, true, nullptr},
      {"mods/missing.jar", false, false, nullptr},
      {"new/deep/b.jar", false, false, nullptr},  // no folder is made without create_parents
      {"made/c.jar", true, false, nullptr},
      {"linked/d.jar", true, std::nullopt, "PATH_REPARSE_POINT"},
  };
  std::vector<HashCheck> checks;
  for (const Row& row : rows) checks.push_back({root, file.size, file.sha256, row.relative, row.create_parents});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto answers = run_to_end(runtime, hash_files_sha256(runtime.blocking_pool(), checks, 4, stop));
  ASSERT_EQ(answers.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_TRUE(answers[i].has_value()) << rows[i].relative;
    if (rows[i].matches) {
      ASSERT_TRUE(answers[i]->has_value()) << rows[i].relative << ": " << answers[i]->error().code;
      EXPECT_EQ(**answers[i], *rows[i].matches) << rows[i].relative;
    } else {
      ASSERT_FALSE(answers[i]->has_value()) << rows[i].relative;
      EXPECT_EQ(answers[i]->error().code, rows[i].code) << rows[i].relative;
    }
  }
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_TRUE(fs::is_directory(root / "made"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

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
