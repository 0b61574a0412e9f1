#include "core/managed_paths.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"
#include "testkit/unprivileged.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::read_text_file;
using testkit::TempDir;
using testkit::write_text_file;

constexpr std::string_view kTextMessage = "Путь manifest не является безопасным относительным путём.";
constexpr std::string_view kSegmentMessage = "Путь содержит traversal, reserved name или неоднозначный Windows segment.";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "ok", or the error's code.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().code;
}

using testkit::run_unprivileged;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct TextCase {
  std::string name;
  std::string path;
  std::string_view message;  // empty: accepted
};

TEST(ValidateRelativePath, AcceptsSafePathsAndRefusesEachRuleWithItsMessage) {
  const std::vector<TextCase> cases = {
      {"plain", "mods/a.jar", ""},
      {"exactly 240 bytes", std::string(240, 'a'), ""},
      {"240 bytes of two-byte letters", repeat("я", 120), ""},
      {"cyrillic", "моды/файл.jar", ""},
      {"com10 is no device", "mods/COM10.jar", ""},
      {"console is no device", "mods/console.jar", ""},
      {"device name only as extension", "mods/a.con", ""},
      {"lpt without digit", "lpt", ""},
      {"hidden file", "mods/.hidden", ""},
      {".varn followed by a letter", ".varnish/a", ""},
      {"empty", "", kTextMessage},
      {"241 bytes", std::string(241, 'a'), kTextMessage},
      {"241 bytes counted in bytes, not letters", repeat("я", 120) + "a", kTextMessage},
      {"leading slash", "/mods/a.jar", kTextMessage},
      {"backslash", "mods\\a.jar", kTextMessage},
      {"colon", "C:mods", kTextMessage},
      {"question mark", "mods/a?.jar", kTextMessage},
      {"asterisk", "mods/*.jar", kTextMessage},
      {"less than", "a<b", kTextMessage},
      {"greater than", "a>b", kTextMessage},
      {"quote", "a\"b", kTextMessage},
      {"pipe", "a|b", kTextMessage},
      {"tab", "a\tb", kTextMessage},
      {"nul byte", std::string("a\0b", 3), kTextMessage},
      {"delete", "a\x7f" "b", kTextMessage},
      {"U+0085", "a\xc2\x85" "b", kTextMessage},
      {"U+009F", "a\xc2\x9f" "b", kTextMessage},
      {"invalid UTF-8", "a\xff" "b", kTextMessage},
      {"overlong slash", "a\xc0\xaf" "b", kTextMessage},
      {"truncated sequence", "a\xd1", kTextMessage},
      {"character rules come before segment rules", "../a?b", kTextMessage},
      {"doubled slash", "mods//a.jar", kSegmentMessage},
      {"final slash", "mods/", kSegmentMessage},
      {"dot segment", "mods/./a.jar", kSegmentMessage},
      {"dot-dot segment", "mods/../a.jar", kSegmentMessage},
      {"dot-dot alone", "..", kSegmentMessage},
      {"trailing space", "mods /a.jar", kSegmentMessage},
      {"trailing dot", "mods/a.", kSegmentMessage},
      {"three dots", "...", kSegmentMessage},
      {".varn- prefix", ".varn-temp", kSegmentMessage},
      {".varn- prefix in mixed case, deep", "a/b/.VaRn-quarantine/x", kSegmentMessage},
      {"CON", "CON", kSegmentMessage},
      {"nul with extension", "mods/nul.jar", kSegmentMessage},
      {"Com7 mixed case", "mods/Com7.dll", kSegmentMessage},
      {"COM0", "COM0", kSegmentMessage},
      {"Clock$", "Clock$", kSegmentMessage},
      {"lpt0 with extension", "lpt0.txt", kSegmentMessage},
      {"stem before the first dot", "Aux.tar.gz", kSegmentMessage},
      {"prn", "config/prn", kSegmentMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_relative_path(c.path);
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.path);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, "PATH_UNSAFE");
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_FALSE(result.error().recoverable);
    }
  }
}

TEST(ValidateManagedPath, RefusesPlayerDataOnlyAsTheFirstSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"options.txt", "USER_DATA_PROTECTED"},
      {"OPTIONS.TXT", "USER_DATA_PROTECTED"},
      {"Servers.dat", "USER_DATA_PROTECTED"},
      {"usercache.json", "USER_DATA_PROTECTED"},
      {"crash-reports/crash-1.txt", "USER_DATA_PROTECTED"},
      {"Saves/world/level.dat", "USER_DATA_PROTECTED"},
      {"logs", "USER_DATA_PROTECTED"},
      {"screenshots/a.png", "USER_DATA_PROTECTED"},
      {"config/options.txt", "ok"},
      {"config/logs/a.txt", "ok"},
      {"logs.txt", "ok"},
      {"saves2/a", "ok"},
      {"saves/../x", "PATH_UNSAFE"},  // the general rules decide first
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    const auto result = validate_managed_path(path);
    EXPECT_EQ(outcome(result), expected);
    if (result) {
      EXPECT_EQ(*result, path);
    }
    if (expected == "USER_DATA_PROTECTED") {
      EXPECT_EQ(result.error().message,
                "Manifest не может заменять пользовательские saves, screenshots, logs или preferences.");
    }
  }
}

class ManagedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root());
    fs::create_directory(elsewhere());
    write_text_file(elsewhere() / "file", "outside");
  }
  fs::path root() const { return dir / "root"; }
  fs::path elsewhere() const { return dir / "elsewhere"; }

  TempDir dir;
};

TEST_F(ManagedPathsTest, RejectReparsePointRefusesEveryKindOfLinkAndPassesEverythingElse) {
  write_text_file(root() / "file", "x");
  fs::create_directory(root() / "folder");
  fs::create_symlink(elsewhere() / "file", root() / "file-link");
  fs::create_symlink(elsewhere(), root() / "folder-link");
  fs::create_symlink(root() / "nothing", root() / "dangling-link");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {root() / "missing", "ok"},
      {root() / "missing" / "deeper", "ok"},
      {root() / "file" / "below-a-file", "ok"},
      {root() / "file", "ok"},
      {root() / "folder", "ok"},
      {root() / "file-link", "PATH_REPARSE_POINT"},
      {root() / "folder-link", "PATH_REPARSE_POINT"},
      {root() / "dangling-link", "PATH_REPARSE_POINT"},
      // A trailing separator would make the system follow the link.
      {root() / "folder-link" / "", "PATH_REPARSE_POINT"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(outcome(reject_reparse_point(path)), expected);
  }
}

TEST_F(ManagedPathsTest, RejectReparsePointReportsAFolderItCannotSearchAsAFileSystemError) {
  // The temporary folder is private to root, so the unprivileged body cannot look inside it:
  // that is not "missing".
  if (geteuid() != 0) fs::permissions(dir.path(), fs::perms::none);
  const std::string seen = run_unprivileged([&] {
    const auto result = reject_reparse_point(root() / "anything");
    if (result) return std::string("ok");
    return result.error().code + (result.error().recoverable ? " recoverable" : "");
  });
  if (geteuid() != 0) fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(seen, "FILESYSTEM_ERROR recoverable");
}

TEST_F(ManagedPathsTest, ResolveJoinsSegmentsAndCreatesMissingParentsOnlyWhenAsked) {
  auto without = resolve_managed_path(root(), "mods/a.jar", false);
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_EQ(*without, root() / "mods" / "a.jar");
  EXPECT_FALSE(fs::exists(root() / "mods"));

  auto with = resolve_managed_path(root(), "mods/deep/er/a.jar", true);
  ASSERT_TRUE(with.has_value()) << with.error();
  EXPECT_EQ(*with, root() / "mods" / "deep" / "er" / "a.jar");
  EXPECT_TRUE(fs::is_directory(root() / "mods" / "deep" / "er"));
  EXPECT_EQ(mode_of(root() / "mods"), 0700u);
  EXPECT_EQ(mode_of(root() / "mods" / "deep" / "er"), 0700u);
  EXPECT_FALSE(fs::exists(*with));  // the file itself is never made

  // Existing parents are fine, and the trailing separator of a root changes nothing.
  auto again = resolve_managed_path(root() / "", "mods/deep/b.jar", true);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, root() / "mods" / "deep" / "b.jar");
}

TEST(ResolveManagedPath, RefusesWhatIsUnsafeOnTheWay) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& base)> setup;  // `base` holds "root" and "elsewhere"
    std::string root;
    std::string relative;
    bool create_parents;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing root, even with create_parents", [](const fs::path&) {}, "missing", "mods/a.jar", true,
       "INSTANCE_MISSING"},
      {"root is a file", [](const fs::path& b) { write_text_file(b / "root-file", "x"); }, "root-file", "a.jar", false,
       "INSTANCE_MISSING"},
      {"root is a link to a folder", [](const fs::path& b) { fs::create_symlink(b / "root", b / "root-link"); },
       "root-link", "a.jar", false, "PATH_REPARSE_POINT"},
      {"unsafe text is refused before the root is examined", [](const fs::path&) {}, "missing", "../a.jar", true,
       "PATH_UNSAFE"},
      {"file where a parent should be", [](const fs::path& b) { write_text_file(b / "root" / "mods", "x"); }, "root",
       "mods/a.jar", false, "PATH_NOT_DIRECTORY"},
      {"file deeper where a parent should be, creating", [](const fs::path& b) {
         fs::create_directory(b / "root" / "mods");
         write_text_file(b / "root" / "mods" / "sub", "x");
       }, "root", "mods/sub/a.jar", true, "PATH_NOT_DIRECTORY"},
      {"link at a parent", [](const fs::path& b) { fs::create_symlink(b / "elsewhere", b / "root" / "mods"); }, "root",
       "mods/sub/a.jar", true, "PATH_REPARSE_POINT"},
      {"link at the file", [](const fs::path& b) {
         fs::create_directory(b / "root" / "mods");
         fs::create_symlink(b / "elsewhere" / "file", b / "root" / "mods" / "a.jar");
       }, "root", "mods/a.jar", false, "PATH_REPARSE_POINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    fs::create_directory(base / "root");
    fs::create_directory(base / "elsewhere");
    write_text_file(base / "elsewhere" / "file", "outside");
    c.setup(base.path());
    EXPECT_EQ(outcome(resolve_managed_path(base / c.root, c.relative, c.create_parents)), c.expected);
    // Nothing is created through a link or for a refused path.
    EXPECT_FALSE(fs::exists(base / "missing"));
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "elsewhere"), fs::directory_iterator()), 1);
  }
}

TEST_F(ManagedPathsTest, EnsureManagedDirectoryCreatesEachMissingLevelPrivately) {
  const fs::path data = dir / "above" / "data";  // the top is missing too, with its parent
  ASSERT_TRUE(ensure_managed_directory(data / "instances" / "srv", data).has_value());
  EXPECT_TRUE(fs::is_directory(data / "instances" / "srv"));
  EXPECT_EQ(mode_of(data / "instances"), 0700u);
  EXPECT_EQ(mode_of(data / "instances" / "srv"), 0700u);
  // An existing folder, and the top itself, are fine.
  EXPECT_TRUE(ensure_managed_directory(data / "instances" / "srv", data).has_value());
  EXPECT_TRUE(ensure_managed_directory(data, data).has_value());
}

TEST_F(ManagedPathsTest, EnsureManagedDirectoryRefusesLinksFromTheTopDownButNotAboveIt) {
  struct Case {
    std::string name;
    fs::path folder;
    fs::path top;
    std::string expected;
  };
  fs::create_directory(root() / "real");
  fs::create_symlink(elsewhere(), root() / "grand-link");
  fs::create_symlink(elsewhere(), root() / "real" / "folder-link");
  write_text_file(root() / "real" / "file", "x");
  fs::create_symlink(root(), dir / "root-alias");
  const std::vector<Case> cases = {
      {"grandparent is a link", root() / "grand-link" / "a" / "b", root(), "PATH_REPARSE_POINT"},
      {"the folder is a link", root() / "real" / "folder-link", root(), "PATH_REPARSE_POINT"},
      {"the top is a link", dir / "root-alias" / "x", dir / "root-alias", "PATH_REPARSE_POINT"},
      {"a file in the way", root() / "real" / "file" / "x", root(), "FILESYSTEM_ERROR"},
      {"the folder is a file", root() / "real" / "file", root(), "FILESYSTEM_ERROR"},
      {"a link above the top is not examined", dir / "root-alias" / "real" / "new", dir / "root-alias" / "real", "ok"},
      {"a folder outside its top", root() / "real", root() / "other", "PATH_UNSAFE"},
      {"a top that only shares a prefix", root() / "realm", root() / "real", "PATH_UNSAFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ensure_managed_directory(c.folder, c.top)), c.expected);
  }
  // Nothing was made through a link, before or after the refusal.
  EXPECT_FALSE(fs::exists(elsewhere() / "a"));
  EXPECT_FALSE(fs::exists(root() / "other"));
  EXPECT_TRUE(fs::is_directory(root() / "real" / "new"));
}

TEST_F(ManagedPathsTest, ReplaceFileCheckedMovesTheSourceOverTheDestination) {
  write_text_file(root() / "source", "new");
  write_text_file(root() / "destination", "old");
  ASSERT_TRUE(replace_file_checked(root() / "source", root() / "destination").has_value());
  EXPECT_EQ(read_text_file(root() / "destination"), "new");
  EXPECT_FALSE(fs::exists(root() / "source"));

  write_text_file(root() / "source", "first");
  ASSERT_TRUE(replace_file_checked(root() / "source", root() / "fresh").has_value());
  EXPECT_EQ(read_text_file(root() / "fresh"), "first");
}

TEST_F(ManagedPathsTest, ReplaceFileCheckedRefusesLinksAndLeavesBothSidesAlone) {
  write_text_file(root() / "source", "new");
  fs::create_symlink(elsewhere() / "file", root() / "destination-link");
  fs::create_symlink(root() / "source", root() / "source-link");
  fs::create_directory(root() / "busy");
  write_text_file(root() / "busy" / "inside", "x");
  const std::vector<std::tuple<std::string, fs::path, fs::path, std::string>> cases = {
      {"destination is a link", root() / "source", root() / "destination-link", "PATH_REPARSE_POINT"},
      {"source is a link", root() / "source-link", root() / "target", "PATH_REPARSE_POINT"},
      {"destination is a folder with content", root() / "source", root() / "busy", "ATOMIC_REPLACE_FAILED"},
  };
  for (const auto& [name, source, destination, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(replace_file_checked(source, destination)), expected);
    EXPECT_EQ(read_text_file(root() / "source"), "new");
  }
  EXPECT_TRUE(fs::is_symlink(root() / "destination-link"));
  EXPECT_EQ(read_text_file(elsewhere() / "file"), "outside");
  EXPECT_TRUE(fs::is_symlink(root() / "source-link"));
  EXPECT_FALSE(fs::exists(root() / "target"));
  EXPECT_EQ(read_text_file(root() / "busy" / "inside"), "x");
}

}  // namespace
}  // namespace varn
