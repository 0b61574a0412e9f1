/*
 * Checks how a secret is sealed and opened for one user on Linux, first against real files and
 * then as a plain decision table. The fixture tests seal text in a temporary folder through
 * protect_for_user, which makes the key file on first use, then change the blob, the key file or
 * its folder and compare the result of the next call. One test forks several processes that race
 * to make that key. The last test needs no files: it hands sets of findings to decide_user_key and
 * compares the action it picks.
 */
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

// Sealing and opening must be given the same associated data. One test changes only its last
// letter to show that a near match fails too.
constexpr std::string_view kAssociated = "varnolet protected secret v1 entropy";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Copies the secret into a plain vector so that it can be compared with EXPECT_EQ and kept after
// the SecretBytes is gone.
std::vector<std::uint8_t> copy_of(const SecretBytes& secret) { return {secret.view().begin(), secret.view().end()}; }

std::string file_bytes(const fs::path& path) { return testkit::read_text_file(path); }

// The key file's folder, with the keyring note beside it (no keyring answers in these tests).
UserKeyPlace at(const fs::path& key_folder) { return {key_folder, key_folder.parent_path() / ".keyring-note", {}}; }

// gtest builds a new fixture object for each test, so each starts with its own temporary folder
// and no key in it.
class UserSecretStorageTest : public ::testing::Test {
 protected:
  // Only names the path. The folder does not exist until a protect call makes it, and
  // UnprotectNeverMakesAKey relies on that.
  fs::path keys() const { return dir / "keys"; }
  fs::path key_file() const { return keys() / kUserSecretKeyFileName; }

  // Seals text and makes the key in the folder if there is none yet. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value. After a
  // failure the caller therefore goes on with an empty vector.
  std::vector<std::uint8_t> protect(std::string_view text, const fs::path& folder) {
    auto blob = protect_for_user(at(folder), bytes_of(text), kAssociated);
    EXPECT_TRUE(blob) << kind_of(blob);
    return blob ? copy_of(*blob) : std::vector<std::uint8_t>();
  }

  testkit::TempDir dir;
};

TEST_F(UserSecretStorageTest, RoundTripsAndMakesAPrivateKeyOnce) {
  const std::vector<std::uint8_t> blob = protect("session record", keys());
  // The plaintext has 14 characters, and a blob is longer than its plaintext by a fixed overhead.
  // This is an ASSERT because the next line reads blob[0], which an empty vector does not have.
  ASSERT_EQ(blob.size(), kUserSecretOverheadBytes + 14);
  EXPECT_EQ(blob[0], kUserSecretBlobVersion);

  auto opened = unprotect_for_user(at(keys()), blob, kAssociated);
  ASSERT_TRUE(opened) << kind_of(opened);
  EXPECT_EQ(copy_of(*opened), bytes_of("session record"));

  // lstat does not follow links, so a link standing in for the folder or the key file would show
  // up as a link here.
  struct stat st {};
  ASSERT_EQ(::lstat(keys().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so the
  // mode has to be exactly 0700 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(key_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  const std::string key = file_bytes(key_file());
  const std::vector<std::uint8_t> again = protect("session record", keys());
  EXPECT_EQ(file_bytes(key_file()), key);  // the key is made once
  EXPECT_NE(again, blob);                  // a fresh nonce every time
  // The key file is the sole entry, so making the key and using it again left no temporary file in
  // the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys()), fs::directory_iterator()), 1);
}

TEST_F(UserSecretStorageTest, RoundTripsAnEmptyPlaintext) {
  const std::vector<std::uint8_t> blob = protect("", keys());
  // With nothing to seal, the blob is the overhead alone. That makes kUserSecretOverheadBytes the
  // shortest length a valid blob can have.
  EXPECT_EQ(blob.size(), kUserSecretOverheadBytes);
  auto opened = unprotect_for_user(at(keys()), blob, kAssociated);
  ASSERT_TRUE(opened) << kind_of(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(UserSecretStorageTest, ABlobOpensOnlyWithItsKeyAndAssociatedData) {
  const std::vector<std::uint8_t> blob = protect("device secret", keys());
  // Called only to make a key in the second folder. Without one, the next check would get
  // not_found instead of reaching the wrong key.
  protect("anything", dir / "other-keys");  // another user's key, in effect

  EXPECT_EQ(kind_of(unprotect_for_user(at(dir / "other-keys"), blob, kAssociated)), "invalid_data");
  // Same length as kAssociated, with just the last letter changed.
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, "varnolet protected secret v1 entropX")), "invalid_data");
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, "")), "invalid_data");
}

TEST_F(UserSecretStorageTest, EveryChangedByteOrMissingTailFails) {
  const std::vector<std::uint8_t> blob = protect("abc", keys());
  // Flips the lowest bit of one byte at a time over the whole blob, version byte included, so no
  // position may go unchecked. The three letters of plaintext make this the overhead plus 3
  // positions.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::vector<std::uint8_t> changed = blob;
    changed[i] ^= 0x01;
    EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), changed, kAssociated)), "invalid_data") << "byte " << i;
  }
  // The lengths cover nothing, the first byte alone, one byte less than the shortest valid blob,
  // and a blob that lacks only its last byte. The last one is still longer than the overhead, so a
  // length check alone would not catch it.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, kUserSecretOverheadBytes - 1, blob.size() - 1}) {
    std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), cut, kAssociated)), "invalid_data") << "length " << length;
  }
  std::vector<std::uint8_t> longer = blob;
  longer.push_back(0);
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), longer, kAssociated)), "invalid_data");
}

TEST_F(UserSecretStorageTest, UnprotectNeverMakesAKey) {
  // Makes a good blob under a key in another folder, so the failures below come from the missing
  // key and not from the blob.
  const std::vector<std::uint8_t> blob = protect("x", dir / "elsewhere");
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, kAssociated)), "not_found");
  EXPECT_FALSE(fs::exists(keys()));
  // Second case: the folder exists but holds no key. Its mode is set to 0700 because a folder with
  // loose permissions can be refused as insecure, which would hide the not_found expected here.
  fs::create_directory(keys(), dir.path());
  fs::permissions(keys(), fs::perms::owner_all);
  EXPECT_EQ(kind_of(unprotect_for_user(at(keys()), blob, kAssociated)), "not_found");
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(UserSecretStorageTest, ABadKeyFileIsRefusedAndNeverReplaced) {
  struct Row {
    const char* what;
    // Runs after a good key has been made in the folder, and damages the key file or the folder
    // itself.
    std::function<void(const fs::path& folder, const fs::path& key)> spoil;
    std::string expected;
  };
  // Each row damages one thing in a working setup. The sizes 31 and 33 sit on either side of the
  // right length of 32, so neither a short read nor a longer file may pass.
  const Row rows[] = {
      {"readable by others", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0644); }, "insecure"},
      {"readable by the group", [](const fs::path&, const fs::path& key) { ::chmod(key.c_str(), 0640); }, "insecure"},
      {"owned by another user",
       [](const fs::path&, const fs::path& key) {
         // Giving a file to another user needs privilege, so this row fails when the tests run as
         // an ordinary user. The ASSERT leaves only this lambda, and the loop below still runs its
         // checks.
         ASSERT_EQ(::chown(key.c_str(), platform_test::kUnprivilegedId, platform_test::kUnprivilegedId), 0);
       },
       "insecure"},
      {"one byte short", [](const fs::path&, const fs::path& key) { fs::resize_file(key, 31); }, "invalid_data"},
      {"one byte long", [](const fs::path&, const fs::path& key) { fs::resize_file(key, 33); }, "invalid_data"},
      {"empty", [](const fs::path&, const fs::path& key) { fs::resize_file(key, 0); }, "invalid_data"},
      {"a link to a good key",
       [](const fs::path& folder, const fs::path& key) {
         // The link leads to an intact key with the right mode in the same folder, so the refusal
         // is for the link itself.
         fs::rename(key, folder / "real.key");
         fs::create_symlink(folder / "real.key", key);
       },
       "symlink"},
      {"a dangling link",
       [](const fs::path&, const fs::path& key) {
         // The key has to go first, because create_symlink fails when the name is already taken.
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
    // All rows share one temporary folder, so each gets its own subfolder, keys-0, keys-1 and so
    // on, and the damage from one row cannot reach the next.
    const fs::path folder = dir / ("keys-" + std::to_string(index++));
    const fs::path key = folder / kUserSecretKeyFileName;
    // Sealed before the damage, so the blob is good and only the state of the key can make the
    // later unprotect fail.
    const std::vector<std::uint8_t> blob = protect("kept secret", folder);
    row.spoil(folder, key);
    // symlink_status looks at the entry itself, so both link rows and the folder row give false.
    // There are no plain file contents to compare in those rows.
    const bool key_was_file = fs::is_regular_file(fs::symlink_status(key));
    const std::string spoiled = key_was_file ? file_bytes(key) : std::string();

    // Protect runs first on purpose: had it replaced or repaired the key, the unprotect after it
    // would no longer give the same refusal.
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
  // The pipe serves as a starting gate and no byte is ever written to it. A read returns 0 only
  // when every copy of the write end is closed, so each child closes its own copy and the parent
  // closes the last one after all the forks.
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
      // A child reports through its exit status, since a gtest failure recorded in it would not
      // reach the parent. _exit also skips destructors, so the child does not tear down the
      // fixture the parent still uses.
      auto blob = protect_for_user(at(keys()), bytes_of("from child " + std::to_string(i)), kAssociated);
      if (!blob) ::_exit(1);
      // Each child writes a file of its own, named by its index, so the blobs cannot overwrite
      // each other.
      testkit::write_text_file(dir / ("blob-" + std::to_string(i)), std::string(blob->view().begin(), blob->view().end()));
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Waits for every child before any blob is read. Exit status 1 means protect failed and 2 that
  // the gate could not be read; a child killed by a signal fails the WIFEXITED part.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::vector<std::uint8_t> blob = bytes_of(file_bytes(dir / ("blob-" + std::to_string(i))));
    // The parent opens every blob with the key now on disk. A child that had sealed under a key
    // which lost the race would show up here as invalid_data.
    auto opened = unprotect_for_user(at(keys()), blob, kAssociated);
    ASSERT_TRUE(opened) << "child " << i << ": " << kind_of(opened);
    EXPECT_EQ(copy_of(*opened), bytes_of("from child " + std::to_string(i)));
  }
  // No temporary key file is left behind by the losers.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys()), fs::directory_iterator()), 1);
}

// Every case a look can meet, and what it does next. The last word of a look (a key to use, a
// key file to make, a refusal) is also what a start after a kill at any step of a store meets.
TEST(UserKeyDecisionTest, WhatALookFoundDecidesWhatItDoesNext) {
  using F = UserKeyFindings;
  using A = UserKeyAction;
  // A usable file is a fallback: while no item is found, a locked item, a locked collection or a
  // failed store leads back to it without an unlock prompt. An unusable file is refused unless the
  // keyring has the item, and no new key is made in its place.
  constexpr auto usable = F::File::usable;
  constexpr auto unusable = F::File::unusable;
  // A note counts when something is sealed: without a keyring the answer is then a refusal, with
  // or without an id, since a new key could not open what the old one sealed. With nothing sealed
  // the rows act as if there were no note.
  constexpr auto with_id = F::Note::with_id;
  constexpr auto without_id = F::Note::without_id;
  constexpr auto away = F::Keyring::out_of_reach;
  constexpr auto answers = F::Keyring::answers;
  // Asked has a third state, the default, for a question not yet put. For a move,
  // collection_locked left unset gives list_locked_collections, yes gives use_key_file, and no
  // goes on to open_default_collection.
  constexpr auto yes = F::Asked::yes;
  constexpr auto no = F::Asked::no;
  struct Row {
    const char* what;
    // Rows name only the findings that matter. Fields left out keep their defaults, which stand
    // for not found or not yet asked.
    F found;
    A action;
  };
  // Many rows form chains in which an action's answer is the finding the next row adds. A fresh
  // key goes from nothing asked to open_keyring, then find_item, then with no item and create set
  // to open_default_collection, store_new_key and use_stored_key. A refused store falls back to
  // make_key_file, but one cut short refuses, because the keyring may hold a key that a new file
  // would conflict with. An unlock is tried once: if the item is still locked or missing
  // afterwards while secrets are sealed, the answer is a refusal.
  const Row rows[] = {
      {"nothing asked yet", {}, A::open_keyring},
      {"no keyring: a key file serves", {.file = usable, .keyring = away}, A::use_key_file},
      {"no keyring: a bad key file is refused", {.file = unusable, .keyring = away}, A::refuse_key_file},
      {"no keyring: a note over sealed secrets refuses",
       {.note = with_id, .sealed = true, .create = true, .keyring = away}, A::refuse},
      {"no keyring: a note of an earlier version over sealed secrets refuses",
       {.note = without_id, .sealed = true, .keyring = away}, A::refuse},
      {"no keyring: a note over nothing sealed, a key needed: a key file",
       {.note = with_id, .create = true, .keyring = away}, A::make_key_file},
      {"no keyring: a note over nothing sealed, no key needed: none",
       {.note = with_id, .keyring = away}, A::report_missing},
      {"no keyring, no note: a key file", {.create = true, .keyring = away}, A::make_key_file},
      {"no keyring, no note, no key needed: none", {.keyring = away}, A::report_missing},
      {"a keyring lost after a locked item was seen refuses",
       {.create = true, .keyring = away, .locked_item_seen = true}, A::refuse},

      {"a keyring: searched", {.keyring = answers}, A::find_item},
      {"found by id", {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::by_id}, A::use_item},
      {"found by folder (no id yet)",
       {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::by_folder}, A::use_item},
      {"a key file's own item found", {.file = usable, .keyring = answers, .item = F::Item::by_id}, A::use_item},
      {"the note's item found beside a bad key file",
       {.file = unusable, .note = with_id, .keyring = answers, .item = F::Item::by_id}, A::use_item},

      {"move: an item of the file's id locked",
       {.file = usable, .keyring = answers, .item = F::Item::locked}, A::use_key_file},
      {"move: nothing found, collections asked",
       {.file = usable, .keyring = answers, .item = F::Item::none}, A::list_locked_collections},
      {"move: a collection locked",
       {.file = usable, .keyring = answers, .item = F::Item::none, .collection_locked = yes}, A::use_key_file},
      {"move: all open, the default asked",
       {.file = usable, .keyring = answers, .item = F::Item::none, .collection_locked = no},
       A::open_default_collection},
      {"move: no open default collection",
       {.file = usable, .keyring = answers, .item = F::Item::none, .collection_locked = no,
        .default_collection_open = no}, A::use_key_file},
      {"move: stored",
       {.file = usable, .keyring = answers, .item = F::Item::none, .collection_locked = no,
        .default_collection_open = yes}, A::store_file_key},
      {"move: store done",
       {.file = usable, .keyring = answers, .item = F::Item::none, .collection_locked = no,
        .default_collection_open = yes, .store = F::Outcome::done}, A::use_stored_key},
      {"move: store refused",
       {.file = usable, .keyring = answers, .item = F::Item::none, .collection_locked = no,
        .default_collection_open = yes, .store = F::Outcome::refused}, A::use_key_file},
      {"move: store cut short",
       {.file = usable, .keyring = answers, .item = F::Item::none, .collection_locked = no,
        .default_collection_open = yes, .store = F::Outcome::failed}, A::use_key_file},
      {"a bad key file and no item", {.file = unusable, .keyring = answers, .item = F::Item::none}, A::refuse_key_file},

      {"only the keyring: an item locked",
       {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::locked}, A::unlock_items},
      {"an item locked, no note", {.keyring = answers, .item = F::Item::locked}, A::unlock_items},
      {"an item still locked after an unlock",
       {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::locked, .unlock = F::Outcome::done},
       A::refuse},
      {"the prompt dismissed or abandoned",
       {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::locked, .unlock = F::Outcome::refused},
       A::refuse},
      {"the note, nothing found: collections asked",
       {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::none}, A::list_locked_collections},
      {"the note, nothing found, a collection locked",
       {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::none, .collection_locked = yes},
       A::unlock_collections},
      {"the note, every collection open, no item: not here",
       {.note = with_id, .sealed = true, .create = true, .keyring = answers, .item = F::Item::none,
        .collection_locked = no}, A::refuse},
      {"the note, unlocked, still no item",
       {.note = with_id, .sealed = true, .keyring = answers, .item = F::Item::none, .unlock = F::Outcome::done},
       A::refuse},
      {"unlocked, no note, no item, no key needed",
       {.keyring = answers, .item = F::Item::none, .locked_item_seen = true, .unlock = F::Outcome::done},
       A::report_missing},

      {"fresh: no key needed", {.keyring = answers, .item = F::Item::none}, A::report_missing},
      {"a note over nothing sealed, no key needed", {.note = with_id, .keyring = answers, .item = F::Item::none},
       A::report_missing},
      {"fresh: the default asked", {.create = true, .keyring = answers, .item = F::Item::none},
       A::open_default_collection},
      {"a note over nothing sealed: as fresh",
       {.note = with_id, .create = true, .keyring = answers, .item = F::Item::none}, A::open_default_collection},
      {"fresh: no open default collection",
       {.create = true, .keyring = answers, .item = F::Item::none, .default_collection_open = no}, A::make_key_file},
      {"fresh: stored",
       {.create = true, .keyring = answers, .item = F::Item::none, .default_collection_open = yes}, A::store_new_key},
      {"fresh: store done",
       {.create = true, .keyring = answers, .item = F::Item::none, .default_collection_open = yes,
        .store = F::Outcome::done}, A::use_stored_key},
      {"fresh: store refused: nothing sealed under it",
       {.create = true, .keyring = answers, .item = F::Item::none, .default_collection_open = yes,
        .store = F::Outcome::refused}, A::make_key_file},
      {"fresh: store cut short: the keyring may hold it",
       {.create = true, .keyring = answers, .item = F::Item::none, .default_collection_open = yes,
        .store = F::Outcome::failed}, A::refuse},
  };
  // Each row carries its complete findings, so the rows do not depend on their order. EXPECT lets
  // the rest run after a mismatch, and the printed text tells which row it was.
  for (const Row& row : rows) {
    EXPECT_EQ(decide_user_key(row.found), row.action) << row.what;
  }
}

}  // namespace
}  // namespace varn
