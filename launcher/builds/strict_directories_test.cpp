/*
 * Runs scan_strict_directories against real files in a temporary folder and checks the error code
 * as well as where the files end up. The fixture starts with disk and manifest in agreement; a
 * test then puts them out of step and scans. Managed files are hashed before any strict folder is
 * walked, so tests about unknown entries need the manifest files intact to reach the walk.
 */
#include "builds/strict_directories.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builds/builds_test_support.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testing_support::entry_for;
using testing_support::run_to_end;

// An instance holding mods/a.jar, mods/deep/b.jar and config/c.txt, with "mods" strict.
class StrictDirectories : public ::testing::Test {
 protected:
  StrictDirectories() {
    fs::create_directories(instance / "mods" / "deep");
    fs::create_directories(instance / "config");
    add("mods/a.jar", "alpha");
    add("mods/deep/b.jar", "beta");
    add("config/c.txt", "gamma");
    manifest.strict_directories = {"mods"};
  }

  // Writes the file and its manifest entry from the same content, so it passes the hash check.
  // Tests that want an unknown or damaged file call write_text_file directly and leave the
  // manifest as it is.
  void add(const std::string& path, const std::string& content) {
    testkit::write_text_file(instance / path, content);
    manifest.files.push_back(entry_for(path, content));
  }

  Status scan(bool repair) { return run_to_end(runtime, scan_strict_directories(manifest, instance, repair)); }

  // Searches recursively because each moved file sits in a subfolder of its own. The early return
  // is needed: the iterator throws when the folder does not exist, as before the first repair.
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> found;
    if (!fs::exists(instance / ".varn-quarantine")) return found;
    for (const auto& entry : fs::recursive_directory_iterator(instance / ".varn-quarantine")) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    return found;
  }

  Runtime runtime{RuntimeOptions{1, 2, {}}};
  testkit::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  fs::path instance = dir / "instance";
  BuildManifest manifest;
};

TEST_F(StrictDirectories, ManifestFilesInNestedFoldersPass) {
  testkit::write_text_file(instance / "extra-in-root.txt", "ignored outside strict folders");
  manifest.strict_directories.push_back("natives");  // listed but absent: skipped
  EXPECT_TRUE(scan(false));
}

TEST_F(StrictDirectories, UnknownFileRefusedOrQuarantined) {
  testkit::write_text_file(instance / "mods" / "extra.jar", "x");
  auto refused = scan(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "STRICT_DIRECTORY_UNKNOWN_FILE");
  EXPECT_TRUE(fs::exists(instance / "mods" / "extra.jar"));

  // Shares its file name with the first one, so the two would collide in a common quarantine
  // folder.
  testkit::write_text_file(instance / "mods" / "deep" / "extra.jar", "y");
  ASSERT_TRUE(scan(true));
  EXPECT_FALSE(fs::exists(instance / "mods" / "extra.jar"));
  EXPECT_FALSE(fs::exists(instance / "mods" / "deep" / "extra.jar"));
  const auto moved = quarantined();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_NE(moved[0].parent_path(), moved[1].parent_path());  // a fresh UUID folder each
  for (const fs::path& file : moved) {
    EXPECT_EQ(file.filename(), "extra.jar");
    // 32 hex digits and 4 hyphens: the text form of a UUID.
    EXPECT_EQ(file.parent_path().filename().string().size(), 36u);
  }
  EXPECT_TRUE(scan(false));
}

TEST_F(StrictDirectories, NamesThatOnlyLookLikeManifestPathsAreUnknown) {
  // Letter case differs; a backslash would alias "deep/b.jar" if it were turned into "/"; a
  // name that is not UTF-8 must not be matched after any lossy conversion.
  const std::vector<std::string> names = {"A.jar", "deep\\b.jar", std::string("a.jar\xff", 6)};
  // The repair in each round clears the unknown file away, so the next refusal can come only from
  // the next name.
  for (const std::string& name : names) {
    testkit::write_text_file(instance / "mods" / name, "imposter");
    auto refused = scan(false);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, "STRICT_DIRECTORY_UNKNOWN_FILE") << name;
    ASSERT_TRUE(scan(true)) << name;
    EXPECT_FALSE(fs::exists(instance / "mods" / name)) << name;
  }
  EXPECT_EQ(quarantined().size(), names.size());
}

TEST_F(StrictDirectories, DamagedManifestFileIsTamperedEvenWithRepair) {
  // `config` is not strict, yet its file is still hashed; repair moves unknown files but restores
  // no managed one.
  testkit::write_text_file(instance / "config" / "c.txt", "gammaX");
  auto result = scan(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "FILE_TAMPERED");
  EXPECT_EQ(result.error().message, "Managed файл отсутствует или SHA-256 изменён. Запустите восстановление сборки.");
  fs::remove(instance / "config" / "c.txt");
  EXPECT_EQ(scan(true).error().code, "FILE_TAMPERED");
}

TEST_F(StrictDirectories, LinksAndSpecialFilesAreRefusedAndNeverMoved) {
  // The target is an intact managed file, but the link is rejected before its name is compared
  // with the manifest.
  fs::create_symlink(instance / "config" / "c.txt", instance / "mods" / "deep" / "link.jar");
  auto linked = scan(true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "PATH_REPARSE_POINT");
  EXPECT_TRUE(fs::is_symlink(instance / "mods" / "deep" / "link.jar"));
  fs::remove(instance / "mods" / "deep" / "link.jar");

  ASSERT_EQ(::mkfifo((instance / "mods" / "pipe").c_str(), 0600), 0);
  auto special = scan(true);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().code, "STRICT_DIRECTORY_UNSAFE");
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(StrictDirectories, RequiredCodeSignatureFailsClosedAfterTheHash) {
  // The content still matches its hash, so the scan gets past that step and fails on the
  // signature.
  manifest.files[0].provenance = Provenance{"p", "1", "https://x", std::nullopt, true, "Publisher"};
  auto result = scan(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "CODE_SIGNATURE_INVALID");
}

}  // namespace
}  // namespace varn
