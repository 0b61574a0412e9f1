/*
 * Checks the lookup order of the folder functions and the path of the running executable. Tables
 * of environment values drive the folder tests, with nullopt standing for an unset variable, and
 * each row compares the result with a full expected path. The values are set in the real process
 * environment, which the tested functions read on each call.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// Asks the same database that home_folder() falls back to, so the expected paths fit whichever
// account runs the tests. An empty result means there is no usable entry, and the caller stops on
// it.
std::string home_from_password_database() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(PathsTest, DataFolderFollowsTheXdgRules) {
  const std::string passwd_home = home_from_password_database();
  ASSERT_FALSE(passwd_home.empty());
  struct Row {
    const char* what;
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    fs::path expected_root;
  };
  const Row rows[] = {
      {"XDG_DATA_HOME when absolute", "/xdg/data", "/home/u", "/xdg/data"},
      {"relative XDG_DATA_HOME is ignored", "rel/data", "/home/u", "/home/u/.local/share"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/u", "/home/u/.local/share"},
      {"no XDG_DATA_HOME", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"no HOME: the password database", std::nullopt, std::nullopt, fs::path(passwd_home) / ".local/share"},
      {"relative HOME: the password database", std::nullopt, "somewhere", fs::path(passwd_home) / ".local/share"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both overrides must be in place before the lookups and last for one row only.
    ScopedEnv data_home("XDG_DATA_HOME", row.data_home);
    ScopedEnv home("HOME", row.home);
    auto root = local_app_data_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, row.expected_root);
    auto data = data_folder();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, row.expected_root / "net.varnolet.launcher");
  }
}

TEST(PathsTest, RuntimeFolderFallsBackToTheDataFolder) {
  // Fixed for all rows, so the fallback has a known answer: the relative "run/user/1000" is
  // dropped and the folder under /xdg/data is expected.
  ScopedEnv data_home("XDG_DATA_HOME", "/xdg/data");
  struct Row {
    std::optional<std::string> runtime;
    fs::path expected;
  };
  const Row rows[] = {
      {"/run/user/1000", "/run/user/1000/net.varnolet.launcher"},
      {"run/user/1000", "/xdg/data/net.varnolet.launcher"},
      {std::nullopt, "/xdg/data/net.varnolet.launcher"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runtime.value_or("(unset)"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", row.runtime);
    auto folder = runtime_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, row.expected);
  }
}

TEST(PathsTest, RunningExecutableIsThisProgram) {
  auto path = running_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(*path, fs::canonical("/proc/self/exe"));
  // A second call must give the value kept by the first.
  EXPECT_EQ(running_executable_path(), path);
}

}  // namespace
}  // namespace varn
