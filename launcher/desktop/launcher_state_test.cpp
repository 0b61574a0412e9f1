/*
 * Exercises the launcher's start-up over temporary folders, from a healthy start to refused
 * folders and policies. Most cases arrange files on disk, run app_setup with a headless shell, and
 * then check the returned result, the log or the folders. The clean-up of update leftovers is
 * tested by calling finish_pending_update directly, without a start.
 */
#include "desktop/launcher_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.hpp"
#include "testkit/launcher_fixture.hpp"
#include "updater/update_cleanup.hpp"

namespace varn {
namespace {

using testkit::LauncherFixture;

// The search text begins at the space before INFO, so whatever precedes the level on that line is
// not compared. The version and platform are literal, so a version bump or another platform needs
// a new expectation.
TEST(Setup, FirstLogLineIsTheStartUpLine) {
  LauncherFixture launcher;
  ASSERT_TRUE(launcher.app);
  const std::string log = launcher.log_text();
  // With no line break in the log, find gives npos and substr takes the whole text.
  const std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find(" INFO [startup] Varnolet 0.1.1 linux/x86_64"), std::string::npos) << first;
}

TEST(Setup, InitialStateAndSettings) {
  LauncherFixture launcher;
  ASSERT_TRUE(launcher.app);
  LauncherState& state = *launcher.app->state();
  EXPECT_EQ(operation_snapshot(state.ops), OperationSnapshot{});
  // These are the values the constructor derived from the policy, as nothing has called
  // set_download_settings yet.
  EXPECT_EQ(state.download_settings_snapshot(), (DownloadSettings{4, 0}));
  EXPECT_EQ(state.secrets_dir, state.data_dir / "secrets");
  EXPECT_TRUE(std::filesystem::is_directory(state.secrets_dir));
  EXPECT_FALSE(state.ops.operation_active.load());
  EXPECT_FALSE(state.ops.cancel_requested->load());
}

// An existing secrets folder must be accepted as it is: the marker file has to survive the start
// with its content unchanged.
TEST(Setup, ReusesAnExistingSecretsFolder) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "data" / "secrets");
  testkit::write_text_file(dir / "data" / "secrets" / "keep.bin", "x");
  testkit::HeadlessShell shell;
  auto app = app_setup(shell, SetupOptions{dir / "data", std::string(testkit::kBuiltinLikePolicy)});
  ASSERT_TRUE(app);
  EXPECT_EQ(testkit::read_text_file(dir / "data" / "secrets" / "keep.bin"), "x");
}

// Each row prepares a root folder, then expects app_setup to fail with exactly the given code. The
// two policy rows arrange nothing, so there the data folder does not exist beforehand.
TEST(Setup, UnusableFoldersAndPoliciesFailTheStart) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& root)> arrange;
    std::string policy;
    const char* code;
  };
  const std::string good(testkit::kBuiltinLikePolicy);
  std::string bad_limit = good;
  // The count 25 is the length of the replaced text, quotes included, so only the 4 turns into 9.
  // If the policy text loses this exact spelling, find returns npos and replace throws.
  bad_limit.replace(bad_limit.find("\"download_concurrency\": 4"), 25, "\"download_concurrency\": 9");
  const Case cases[] = {
      {"data folder is a link",
       [](const std::filesystem::path& root) {
         // The link's target is a real directory, so the refusal comes from the link itself and
         // not from a missing folder.
         std::filesystem::create_directories(root / "real");
         std::filesystem::create_directory_symlink(root / "real", root / "data");
       },
       good, "PATH_REPARSE_POINT"},
      {"secrets folder is a link",
       [](const std::filesystem::path& root) {
         // The data folder is a real directory here, so its own check passes and the later check
         // of the secrets folder is the one that fails.
         std::filesystem::create_directories(root / "data");
         std::filesystem::create_directories(root / "elsewhere");
         std::filesystem::create_directory_symlink(root / "elsewhere", root / "data" / "secrets");
       },
       good, "PATH_REPARSE_POINT"},
      {"a file named secrets",
       [](const std::filesystem::path& root) {
         // A plain file holds the name the directory needs, which gives a different code from a
         // link.
         std::filesystem::create_directories(root / "data");
         testkit::write_text_file(root / "data" / "secrets", "");
       },
       good, "FILESYSTEM_ERROR"},
      {"policy limit out of range", [](const std::filesystem::path&) {}, bad_limit, "INVALID_POLICY"},
      {"policy not JSON", [](const std::filesystem::path&) {}, "{", "INVALID_RESPONSE"},
  };
  for (const Case& row : cases) {
    // A fresh root for every row keeps one row's links and files out of the next.
    testkit::TempDir dir;
    row.arrange(dir.path());
    testkit::HeadlessShell shell;
    auto app = app_setup(shell, SetupOptions{dir / "data", row.policy});
    // Stops the test on an unexpected success, since error() is only meaningful on a failed
    // result.
    ASSERT_FALSE(app) << row.name;
    EXPECT_EQ(app.error().code, row.code) << row.name;
  }
}

// The log has to be open before the policy is judged, or the reason for a failed start would be
// missing from launcher.log.
TEST(Setup, InvalidPolicyIsLoggedBeforeTheStartFails) {
  testkit::TempDir dir;
  std::string policy(testkit::kBuiltinLikePolicy);
  // Replaces all 19 characters of the entry, so the limit drops from 100000 to 0.
  policy.replace(policy.find("\"max_files\": 100000"), 19, "\"max_files\": 0");
  testkit::HeadlessShell shell;
  ASSERT_FALSE(app_setup(shell, SetupOptions{dir / "data", policy}));
  const std::string log = testkit::read_text_file(dir / "data" / "logs" / "launcher.log");
  EXPECT_NE(log.find("ERROR [error] INVALID_POLICY: Лимиты политики выходят за безопасные границы."), std::string::npos)
      << log;
}

// Only the path of the running executable is passed in; both leftovers are found beside it, and
// the executable itself must remain.
TEST(Setup, RemovesUpdateLeftoversBesideTheExecutable) {
  testkit::TempDir dir;
  testkit::write_text_file(dir / "varnolet.old", "old");
  testkit::write_text_file(dir / ".varn-update.exe", "staged");
  testkit::write_text_file(dir / "varnolet", "current");
  finish_pending_update(dir / "varnolet");
  EXPECT_FALSE(std::filesystem::exists(dir / "varnolet.old"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".varn-update.exe"));
  EXPECT_TRUE(std::filesystem::exists(dir / "varnolet"));
  finish_pending_update(dir / "varnolet");  // nothing left: still quiet
}

}  // namespace
}  // namespace varn

namespace varn {
namespace {

// A linked logs folder is treated more mildly than a linked data or secrets folder: the start
// succeeds without a log directory. The link's empty target shows that nothing was written through
// it.
TEST(Setup, NeverLogsThroughALinkedLogsFolder) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "data" / "logs");
  testkit::HeadlessShell shell;
  auto app = app_setup(shell, SetupOptions{dir / "data", std::string(testkit::kBuiltinLikePolicy)});
  ASSERT_TRUE(app);  // a log that cannot be opened is not a failed start
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(log_directory().has_value());
}

}  // namespace
}  // namespace varn
