#include "platform/user_secret_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/test_support.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using platform_test::kind_of;

constexpr std::string_view kAssociated = "varnolet protected secret v1 entropy";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> copy_of(const SecretBytes& secret) { return {secret.view().begin(), secret.view().end()}; }

std::string file_bytes(const fs::path& path) { return testkit::read_text_file(path); }

// The key file's folder, with the keyring note beside it (no keyring answers in these tests).
UserKeyPlace at(const fs::path& key_folder) { return {key_folder, key_folder.parent_path() / ".keyring-note", {}}; }

class UserSecretStorageTest : public ::testing::Test {
 protected:
  fs::path keys() const { return dir / "keys"; }
  fs::path key_file() const { return keys() / kUserSecretKeyFileName; }

  std::vector<std::uint8_t> protect(std::string_view text, const fs::path& folder) {
    auto blob = protect_for_user(at(folder), bytes_of(text), kAssociated);
    EXPECT_TRUE(blob) << kind_of(blob);
    return blob ? copy_of(*blob) : std::vector<std::uint8_t>();
  }

  testkit::TempDir dir;
};

TEST_F(UserSecretStorageTest, RoundTripsAndMakesAPrivateKeyOnce) {
  const std::vector<std::uint8_t> blob = protect("session record", keys());
  ASSERT_EQ(blob.size(), kUserSecretOverheadBytes + 14);
  EXPECT_EQ(blob[0], kUserSecretBlobVersion);

  auto opened = unprotect_for_user(at(keys()), blob, kAssociated);
  ASSERT_TRUE(opened) << kind_of(opened);
  EXPECT_EQ(copy_of(*opened), bytes_of("session record"));

  struct stat st {};
  ASSERT_EQ(::lstat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(key_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  const std::string key = file_bytes(key_file());
  const std::vector<std::uint8_t> again = protect("session record", keys());
  EXPECT_EQ(file_bytes(key_file()), key);  // the key is made once
  EXPECT_NE(again, blob);                  // a fresh nonce every time
  EXPECT_EQ(std::distance(fs::directory_iterator(keys()), fs::directory_iterator()), 1);
}

TEST_F(UserSecretStorageTest, RoundTripsAnEmptyPlaintext) {
  const std::vector<std::uint8_t> blob = protect("", keys());
  EXPECT_EQ(blob.size(), kUserSecretOverheadBytes);
  auto opened = unprotect_for_user(at(keys()), blob, kAssociated);
  ASSERT_TRUE(opened) << kind_of(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(UserSecretStorageTest, ABlobOpensOnlyWithItsKeyAndAssociatedData) {
  const std::vector<std::uint8_t> blob = protect("device secret", keys());
  protect("anything", dir / "other-keys");  // another user's key, in effect

  EXPECT_EQ(kind_of(unprotect_for_user(at(dir / "other-keys"), blob, kAssociated)), "invalid_data");
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, "varnolet protected secret v1 entropX")), "invalid_data");
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, "")), "invalid_data");
}

TEST_F(UserSecretStorageTest, EveryChangedByteOrMissingTailFails) {
  const std::vector<std::uint8_t> blob = protect("abc", keys());
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::vector<std::uint8_t> changed = blob;
    changed[i] ^= 0x01;
    EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), changed, kAssociated)), "invalid_data") << "byte " << i;
  }
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, kUserSecretOverheadBytes - 1, blob.size() - 1}) {
    std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), cut, kAssociated)), "invalid_data") << "length " << length;
  }
  std::vector<std::uint8_t> longer = blob;
  longer.push_back(0);
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), longer, kAssociated)), "invalid_data");
}

TEST_F(UserSecretStorageTest, UnprotectNeverMakesAKey) {
  const std::vector<std::uint8_t> blob = protect("x", dir / "elsewhere");
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, kAssociated)), "not_found");
  EXPECT_FALSE(fs::exists(keys()));
  fs::create_directory(keys(), dir.path());
  fs::permissions(keys(), fs::perms::owner_all);
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, kAssociated)), "not_found");
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(UserSecretStorageTest, ABadKeyFileIsRefusedAndNeverReplaced) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& key)> spoil;
    std::string expected;
  };
  const Row rows[] = {
      {"readable by others", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0644); }, "insecure"},
      {"readable by the group", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0640); }, "insecure"},
      {"owned by another user",
       [](const fs::path&, const fs::path& key) {
         ASSERT_EQ(::chown(key.c_str(), platform_test::kUnprivilegedId, platform_test::kUnprivilegedId), 0);
       },
       "insecure"},
      {"one byte short", [](const fs::path&, const fs::path& key) { fs::resize_file(key, 31); }, "invalid_data"},
      {"one byte long", [](const fs::path&, const fs::path& key) { fs::resize_file(key, 33); }, "invalid_data"},
      {"empty", [](const fs::path&, const fs::path& key) { fs::resize_file(key, 0); }, "invalid_data"},
      {"a link to a good key",
       [](const fs::path& folder, const fs::path& key) {
         fs::rename(key, folder / "real.key");
         fs::create_symlink(folder / "real.key", key);
       },
       "symlink"},
      {"a dangling link",
       [](const fs::path&, const fs::path& key) {
         fs::remove(key);
         fs::create_symlink("/nonexistent/key", key);
       },
       "symlink"},
      {"a folder",
       [](const fs::path&, const fs::path& key) {
         fs::remove(key);
         fs::create_directory(key);
       },
       "other"},
      {"folder writable by others", [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0733); }, "insecure"},
      {"folder owned by another user",
       [](const fs::path& folder, const fs::path&) {
         ASSERT_EQ(::chown(folder.c_str(), platform_test::kUnprivilegedId, platform_test::kUnprivilegedId), 0);
       },
       "insecure"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = dir / ("keys-" + std::to_string(index++));
    const fs::path key = folder / kUserSecretKeyFileName;
    const std::vector<std::uint8_t> blob = protect("kept secret", folder);
    row.spoil(folder, key);
    const bool key_was_file = fs::is_regular_file(fs::symlink_status(key));
    const std::string spoiled = key_was_file ? file_bytes(key) : std::string();

    EXPECT_EQ(kind_of(protect_for_user(at(folder), bytes_of("new"), kAssociated)), row.expected);
    EXPECT_EQ(kind_of(unprotect_for_user(at(folder), blob, kAssociated)), row.expected);
    if (key_was_file) {
      EXPECT_EQ(file_bytes(key), spoiled);
    }
  }
}

TEST_F(UserSecretStorageTest, ProcessesStartingTogetherShareOneKey) {
  // Several processes make the key at once; every blob must open with the key that won.
  constexpr int kProcesses = 6;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      char go = 0;
      if (::read(gate[0], &go, 1) < 0) ::_exit(2);  // all start when the gate closes
      auto blob = protect_for_user(at(keys()), bytes_of("from child " + std::to_string(i)), kAssociated);
      if (!blob) ::_exit(1);
      testkit::write_text_file(dir / ("blob-" + std::to_string(i)), std::string(blob->view().begin(), blob->view().end()));
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::vector<std::uint8_t> blob = bytes_of(file_bytes(dir / ("blob-" + std::to_string(i))));
    auto opened = unprotect_for_user(at(keys()), blob, kAssociated);
    ASSERT_TRUE(opened) << "child " << i << ": " << kind_of(opened);
    EXPECT_EQ(copy_of(*opened), bytes_of("from child " + std::to_string(i)));
  }
  // No temporary key file is left behind by the losers.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace varn
