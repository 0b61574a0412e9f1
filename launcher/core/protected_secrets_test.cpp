/*
 * Exercises the storage of labelled secrets on a real file system: each label becomes one
 * enciphered .bin file in a secrets folder, and the key that opens it sits in a sibling keys
 * folder. The base fixture makes the folders, a write creates the key when there is none, and the
 * tests then damage files, modes or the key and compare error codes with what is left on disk. A
 * derived fixture adds a log file and covers lost, unreadable and unsafe keys. Cases that depend
 * on permissions run their steps through a helper as an unprivileged user and hand back a string
 * to compare.
 */
#include "core/protected_secrets.hpp"

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/user_secret_storage.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unprivileged.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::read_text_file;
using testkit::TempDir;
using testkit::write_text_file;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> read_bytes(const fs::path& path) { return bytes_of(read_text_file(path)); }

// The directory iterator gives names in no defined order, so they are sorted to let tests compare
// the whole listing with a fixed vector. Hidden names are included, which is how a leftover
// temporary file or marker shows up.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "value:<plaintext>", "none", or the error's code.
std::string describe(const Result<std::optional<SecretBytes>>& result) {
  // The two levels of the result stay apart: a failed call gives its code, a label with nothing
  // stored gives "none". A stored empty secret gives "value:" with nothing after it, so it cannot
  // be mistaken for an absent one.
  if (!result) return result.error().code;
  if (!*result) return "none";
  const auto view = (*result)->view();
  return "value:" + std::string(view.begin(), view.end());
}

using testkit::run_unprivileged;

// The keys folder is not created here. It appears beside the secrets folder on the first write, so
// a test that needs a key must write something or call ensure_user_key first.
class ProtectedSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(data());
    fs::create_directory(secrets());
  }
  fs::path data() const { return dir / "data"; }
  fs::path secrets() const { return data() / "secrets"; }
  // A failed assertion in here ends this helper but not the calling test, which goes on with the
  // failure recorded.
  void write(std::string_view label, std::string_view plaintext) {
    const auto bytes = bytes_of(plaintext);
    ASSERT_TRUE(protected_secret_write(secrets(), label, bytes).has_value());
  }

  // Root of everything a test touches. The data, secrets and key paths all derive from it, so
  // tests do not see each other's files.
  TempDir dir;
};

TEST_F(ProtectedSecretsTest, LabelRuleAndPathRules) {
  // The boundaries are deliberate: 64 characters pass and 65 do not. Dots, spaces, slashes,
  // non-ASCII letters and the empty label break the label rule, while reserved Windows device
  // names satisfy that rule and are refused by the path rule instead, whatever their case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"device", "ok"},
      {"Session_1-x", "ok"},
      {std::string(64, 'a'), "ok"},
      {std::string(65, 'a'), "INVALID_SECRET_LABEL"},
      {"", "INVALID_SECRET_LABEL"},
      {"a.b", "INVALID_SECRET_LABEL"},
      {"a b", "INVALID_SECRET_LABEL"},
      {"a/b", "INVALID_SECRET_LABEL"},
      {"сессия", "INVALID_SECRET_LABEL"},
      {"CON", "PATH_UNSAFE"},
      {"con", "PATH_UNSAFE"},
      {"Lpt9", "PATH_UNSAFE"},
      {"COM0", "PATH_UNSAFE"},
      {"nul", "PATH_UNSAFE"},
  };
  for (const auto& [label, expected] : cases) {
    SCOPED_TRACE(label);
    const auto path = protected_secret_path(secrets(), label);
    EXPECT_EQ(path ? "ok" : path.error().code, expected);
    // An accepted label maps straight to its file name with its case kept, so "Session_1-x"
    // becomes "Session_1-x.bin".
    if (path) {
      EXPECT_EQ(*path, secrets() / (label + ".bin"));
    }
    if (expected == "INVALID_SECRET_LABEL") {
      EXPECT_EQ(path.error().message, "Недопустимое имя protected secret.");
    }
  }
  // The same rules guard every operation.
  EXPECT_EQ(protected_secret_write(secrets(), "a.b", bytes_of("x")).error().code, "INVALID_SECRET_LABEL");
  // Read and delete get labels that the table does not pair with them, including "aux", a reserved
  // name missing from the table, so each entry point is seen to do the check itself.
  EXPECT_EQ(protected_secret_read(secrets(), "").error().code, "INVALID_SECRET_LABEL");
  EXPECT_EQ(protected_secret_delete(secrets(), "aux").error().code, "PATH_UNSAFE");
  // A refused label must leave nothing behind, not even a temporary file.
  EXPECT_TRUE(folder_entries(secrets()).empty());
}

TEST_F(ProtectedSecretsTest, ARootThatIsMissingOrALinkIsRefused) {
  // The link points at the real, existing secrets folder, so the refusals below are about the link
  // itself and not about a missing target.
  fs::create_symlink(secrets(), data() / "secrets-link");
  EXPECT_EQ(protected_secret_read(data() / "missing", "device").error().code, "INSTANCE_MISSING");
  EXPECT_EQ(protected_secret_read(data() / "secrets-link", "device").error().code, "PATH_REPARSE_POINT");
  EXPECT_EQ(protected_secret_write(data() / "secrets-link", "device", bytes_of("x")).error().code,
            "PATH_REPARSE_POINT");
  // Looks in the folder the link leads to: had the write followed the link, session data would
  // have landed here.
  EXPECT_TRUE(folder_entries(secrets()).empty());
}

TEST_F(ProtectedSecretsTest, RoundTripReplacesAndLeavesOnlyTheEncipheredFile) {
  // The order matters: a longer text replaces a shorter one, then an empty one replaces both. A
  // write that reused the old file without cutting it would leave a tail behind.
  for (const std::string& plaintext : {std::string("first"), std::string("second, longer"), std::string()}) {
    SCOPED_TRACE(plaintext);
    write("session", plaintext);
    EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "value:" + plaintext);
    // One entry means that the temporary file is gone after each write and that the key was not
    // put in this folder.
    EXPECT_EQ(folder_entries(secrets()), std::vector<std::string>{"session.bin"});
  }
  struct stat st {};
  ASSERT_EQ(lstat((secrets() / "session.bin").c_str(), &st), 0);
  // The mask keeps the nine permission bits; 0600 lets the owner alone read and write the blob.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key lives beside the secrets folder, not in it.
  EXPECT_EQ(protected_secret_key_folder(secrets()), data() / "keys");
  // Appending an empty component leaves a trailing slash, and the plain parent of "data/secrets/"
  // is "data/secrets". Without allowing for that, the key folder would come out as
  // data/secrets/keys, a different key from the one used without the slash.
  EXPECT_EQ(protected_secret_key_folder(secrets() / ""), data() / "keys");
}

TEST_F(ProtectedSecretsTest, TheFileIsExactlyTheBlobOfTheFixedAssociatedText) {
  const std::string plaintext = "{\"refresh\":\"token\"}";
  write("session", plaintext);
  const auto blob = read_bytes(secrets() / "session.bin");
  // The blob is larger than the plaintext by a fixed amount, so the 19 bytes here give a file of
  // 19 plus the overhead. Extra headers or padding would break this equality.
  EXPECT_EQ(blob.size(), plaintext.size() + kUserSecretOverheadBytes);
  // Written literally: a change of the constant would make every stored secret unreadable.
  auto opened = unprotect_for_user(UserKeyPlace{data() / "keys", secrets() / ".varn-key-in-keyring", {}}, blob, "varnolet-launcher-protected-v1-aead");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->view().begin(), opened->view().end()), plaintext);
}

TEST_F(ProtectedSecretsTest, MissingLabelReadsAsNoneAndDeletesAsSuccess) {
  // Nothing has been written yet, so neither the file nor the key exists; both the read and the
  // delete must treat that as an ordinary state and not as a failure.
  EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "none");
  EXPECT_TRUE(protected_secret_delete(secrets(), "session").has_value());

  write("session", "x");
  ASSERT_TRUE(protected_secret_delete(secrets(), "session").has_value());
  EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "none");
  EXPECT_TRUE(folder_entries(secrets()).empty());
}

TEST_F(ProtectedSecretsTest, SizeLimitsOfPlaintextAndFile) {
  // One byte over the limit, so this checks the exact boundary together with the accepted maximum
  // further down.
  const std::vector<std::uint8_t> too_large(kProtectedSecretMaxBytes + 1, 0x41);
  const auto refused = protected_secret_write(secrets(), "session", too_large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "SECRET_TOO_LARGE");
  EXPECT_EQ(refused.error().message, "Protected secret превышает лимит.");
  // The size is refused before any file appears in the folder.
  EXPECT_TRUE(folder_entries(secrets()).empty());

  // The largest plaintext is accepted, but its blob is over the file limit, so it cannot be
  // read back: the records stored in practice are far smaller.
  const std::vector<std::uint8_t> largest(kProtectedSecretMaxBytes, 0x41);
  ASSERT_TRUE(protected_secret_write(secrets(), "session", largest).has_value());
  // The code tells the cause: INVALID means that the file was turned down for its size or kind,
  // while a blob that was read but would not open gives SECURE_STORAGE_FAILED.
  EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "SECURE_STORAGE_INVALID");
}

TEST_F(ProtectedSecretsTest, WhatIsNotASmallRegularFileIsRefusedAndLeftAlone) {
  // A valid blob for the link case to point at, so that the refusal there cannot be blamed on bad
  // content.
  write("other", "elsewhere");
  struct Case {
    std::string name;
    std::function<void(const fs::path& at)> make;
    std::string expected;
  };
  // The pipe case also guards against hanging: an ordinary blocking open of a pipe for reading
  // waits until a writer comes, and there is none here. The link has a code of its own, since it
  // is refused as a path and not as damaged storage.
  const std::vector<Case> cases = {
      {"a file of 65537 bytes", [](const fs::path& at) { write_text_file(at, std::string(65537, 'x')); },
       "SECURE_STORAGE_INVALID"},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }, "SECURE_STORAGE_INVALID"},
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "SECURE_STORAGE_INVALID"},
      {"a link to a valid blob", [&](const fs::path& at) { fs::create_symlink(secrets() / "other.bin", at); },
       "PATH_REPARSE_POINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = secrets() / "session.bin";
    c.make(at);
    // Taken without following links, so for the link case it records the link and not the file
    // behind it. Comparing it after the read shows that the refused object was neither removed nor
    // replaced.
    const auto type_before = fs::symlink_status(at).type();
    const auto result = protected_secret_read(secrets(), "session");
    EXPECT_EQ(describe(result), c.expected);
    if (c.expected == "SECURE_STORAGE_INVALID") {
      EXPECT_EQ(result.error().message, "Protected storage повреждено или превышает лимит.");
    }
    EXPECT_EQ(fs::symlink_status(at).type(), type_before);
    // Clears the name for the next case. This handles a directory as well as a file, and on a link
    // it removes the link alone, leaving other.bin in place.
    fs::remove_all(at);
  }
}

TEST_F(ProtectedSecretsTest, ABlobThatDoesNotOpenIsAStorageFailureAndStaysAsItWas) {
  write("session", "mine");
  const auto good = read_bytes(secrets() / "session.bin");

  // Another installation's key: its secrets folder has a key of its own.
  TempDir other;
  // The second root has its own data folder, so the write below makes a separate key in its keys
  // folder, and the resulting blob is well formed but sealed with that other key.
  fs::create_directories(other / "data" / "secrets");
  ASSERT_TRUE(protected_secret_write(other / "data" / "secrets", "session", bytes_of("theirs")).has_value());
  const auto foreign = read_bytes(other / "data" / "secrets" / "session.bin");

  auto flipped = good;
  // Changing a single bit in the middle leaves the length as it was, so the damage can be noticed
  // through authentication and not through a size check.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"a blob made with another key", foreign},
      {"one flipped byte", flipped},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 10)},
      {"empty", {}},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Replaces the content while the key stays present and readable. That is the difference from a
    // lost key: here a blob that does not open is reported and kept, not cleaned up.
    write_text_file(secrets() / "session.bin", std::string(content.begin(), content.end()));
    const auto result = protected_secret_read(secrets(), "session");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "SECURE_STORAGE_FAILED");
    EXPECT_EQ(result.error().message,
              "Linux secret storage не смог защитить или открыть credential текущего пользователя.");
    // Trying again cannot help while the bytes and the key stay the same, so the error must not be
    // marked recoverable.
    EXPECT_FALSE(result.error().recoverable);
    EXPECT_EQ(read_bytes(secrets() / "session.bin"), content);
  }
}

TEST_F(ProtectedSecretsTest, AFailedMoveRemovesTheTemporaryFile) {
  // A non-empty folder at the secret's name cannot be replaced by a file.
  fs::create_directory(secrets() / "session.bin");
  write_text_file(secrets() / "session.bin" / "keep", "x");
  const auto result = protected_secret_write(secrets(), "session", bytes_of("new"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "ATOMIC_REPLACE_FAILED");
  // Listing just the folder shows that the temporary file written for the failed move was removed
  // again.
  EXPECT_EQ(folder_entries(secrets()), std::vector<std::string>{"session.bin"});
  EXPECT_EQ(read_text_file(secrets() / "session.bin" / "keep"), "x");
}

TEST_F(ProtectedSecretsTest, AFailedMoveKeepsTheOldFileUnchanged) {
  // The second half of the error path: unlike the folder case, the target here is an ordinary file
  // whose bytes must survive the failed replacement.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the old file must belong to another user than the writer";
  // In a sticky folder only a file's owner may replace it, so the writer (uid 65534) gets as
  // far as the final move and fails there.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The unprivileged writer has to create the keys folder inside data, so data must be writable
  // for it. The root folder above needs no more than search permission.
  fs::permissions(data(), fs::perms::all);
  fs::permissions(secrets(), fs::perms::all | fs::perms::sticky_bit);
  write_text_file(secrets() / "session.bin", "old bytes");
  const std::string seen = run_unprivileged([&] {
    // Makes the key before the write, so that trouble with the key shows as "no key" and the code
    // returned afterwards belongs to the write itself.
    if (!ensure_user_key(UserKeyPlace{protected_secret_key_folder(secrets()), secrets() / ".varn-key-in-keyring", {}})) return std::string("no key");
    const auto result = protected_secret_write(secrets(), "session", bytes_of("new"));
    return result ? std::string("ok") : result.error().code;
  });
  EXPECT_EQ(seen, "ATOMIC_REPLACE_FAILED");
  EXPECT_EQ(read_text_file(secrets() / "session.bin"), "old bytes");
  EXPECT_EQ(folder_entries(secrets()), std::vector<std::string>{"session.bin"});
}

// An absent answer would tell the caller that nothing is stored and could lead it to overwrite a
// live secret, so a failed look at the folder or file has to come back as an error.
TEST_F(ProtectedSecretsTest, AFolderOrFileThatCannotBeExaminedIsNeverNone) {
  write("session", "stored");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(data(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // One row closes the folder and the other closes the file, so both the lookup of the name and
  // the opening of the file are made to fail.
  struct Case {
    std::string name;
    fs::perms secrets_mode;
    fs::perms file_mode;
  };
  const std::vector<Case> cases = {
      {"secrets folder not searchable", fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write},
      {"secret file not readable", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
       fs::perms::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's mode goes first because the next line may take away search permission on the
    // folder, after which the file could not be reached by its path. The restoring lines below run
    // in the opposite order for the same reason.
    fs::permissions(secrets() / "session.bin", c.file_mode);
    // As root the folder belongs to root, and the unprivileged reader is stopped by the group and
    // other bits. Without root the reader may be the owner, so the owner's search bit goes too:
    // 0700 becomes 0600 and 0711 becomes 0611.
    fs::permissions(secrets(), geteuid() == 0 ? c.secrets_mode : c.secrets_mode & ~fs::perms::owner_exec);
    const std::string seen = run_unprivileged([&] {
      const auto result = protected_secret_read(secrets(), "session");
      if (!result) return result.error().code + (result.error().recoverable ? " recoverable" : "");
      return describe(result);
    });
    fs::permissions(secrets(), fs::perms::owner_all);
    fs::permissions(secrets() / "session.bin", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(seen, "FILESYSTEM_ERROR recoverable");
    // With the modes restored the same secret opens, so the failed read destroyed nothing.
    EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "value:stored");
  }
}


// --- a key that is gone, one that cannot be read now, and one that is not safe -------------

class ProtectionKeyTest : public ProtectedSecretsTest {
 protected:
  // The base set-up must come first since it makes the folders. The logger is started under the
  // same root, so log() can tell what the calls under test wrote.
  void SetUp() override {
    ProtectedSecretsTest::SetUp();
    init_logger(dir / "log");
  }
  std::string log() const { return read_text_file(dir / "log" / "logs" / "launcher.log"); }
  fs::path keys() const { return data() / "keys"; }
  fs::path key_file() const { return keys() / kUserSecretKeyFileName; }
  // Three labels, so that a test can touch one and check that the clean-up reached the others as
  // well.
  void write_three() {
    write("device", "device bytes");
    write("session", "session record");
    write("revisions", "revision record");
  }
};

TEST_F(ProtectionKeyTest, WhatOnlyAKeyThatIsGoneCouldOpenIsRemovedAndTheLabelsStartAfresh) {
  // The rows differ in how much of the key is lost and in whether a read or a write is the first
  // to notice, since either one may have to start the clean-up.
  struct Row {
    const char* what;
    std::function<void(const fs::path& keys)> lose;
    bool first_call_writes;  // the first call after the loss writes a label instead of reading one
  };
  const Row rows[] = {
      {"the key file removed, then a read", [](const fs::path& keys) { fs::remove(keys / kUserSecretKeyFileName); },
       false},
      {"the key folder removed, then a read", [](const fs::path& keys) { fs::remove_all(keys); }, false},
      {"the key file removed, then a write", [](const fs::path& keys) { fs::remove(keys / kUserSecretKeyFileName); },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_three();
    // Not secret files: never examined, never removed.
    write_text_file(secrets() / "notes.txt", "mine");
    write_text_file(secrets() / ".varn-secret-0f8fad5b-d9cb-469f-a165-70867728950e.part", "left by a failed write");
    // Kept to show at the end that the key in use is a new one and not the old one brought back.
    const std::string old_key = read_text_file(key_file());
    row.lose(keys());
    // Remembers where the log ends now, so only text added after the loss is examined and earlier
    // rows do not count.
    const std::size_t log_before = log().size();

    // With a write first, the clean-up must remove the old files but keep the one just written:
    // session reads back and device is gone. With a read first, both old labels are gone and a
    // fresh write to device works again.
    if (row.first_call_writes) {
      write("session", "new session");
      EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "value:new session");
      EXPECT_EQ(describe(protected_secret_read(secrets(), "device")), "none");
    } else {
      EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "none");
      EXPECT_EQ(describe(protected_secret_read(secrets(), "device")), "none");
      write("device", "new device bytes");
      EXPECT_EQ(describe(protected_secret_read(secrets(), "device")), "value:new device bytes");
    }
    EXPECT_EQ(describe(protected_secret_read(secrets(), "revisions")), "none");

    // The clean-up writes no log line of its own: the log carries only the start-up, the state
    // changes and the errors.
    EXPECT_EQ(log().substr(log_before), "");

    // What survives is the two files that are not secrets plus the single label written after the
    // loss. The clean-up marker must not be among them.
    std::vector<std::string> expected_files = {".varn-secret-0f8fad5b-d9cb-469f-a165-70867728950e.part", "notes.txt",
                                               row.first_call_writes ? "session.bin" : "device.bin"};
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(folder_entries(secrets()), expected_files);
    EXPECT_NE(read_text_file(key_file()), old_key);
    struct stat st {};
    ASSERT_EQ(::lstat(key_file().c_str(), &st), 0);
    // The wider mask includes the set-id and sticky bits, so the new key file must have exactly
    // 0600 and no special bit.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Drops the key and all files so that the next row begins with an empty folder and a newly
    // made key.
    fs::remove_all(keys());
    for (const auto& name : folder_entries(secrets())) fs::remove(secrets() / name);
  }
}

// Stopped after the new key was made but before the old files were removed: the next call
// finishes the clean-up instead of failing on them for good.
TEST_F(ProtectionKeyTest, ACleanUpStoppedHalfWayIsFinishedByTheNextCall) {
  write_three();
  fs::remove(key_file());
  // This marker makes the difference. A new key is present, so without the marker the old files
  // would look like blobs that merely fail to open and would be refused with SECURE_STORAGE_FAILED
  // on each read.
  write_text_file(secrets() / ".varn-key-replaced", "");
  ASSERT_TRUE(ensure_user_key(UserKeyPlace{keys(), secrets() / ".varn-key-in-keyring", {}}).has_value());

  EXPECT_EQ(describe(protected_secret_read(secrets(), "session")), "none");
  EXPECT_EQ(describe(protected_secret_read(secrets(), "device")), "none");
  // Reading two labels clears the third one and the marker too, so the clean-up covers the folder
  // and not just the label asked for.
  EXPECT_TRUE(folder_entries(secrets()).empty());
}

// A key that exists but cannot be read just now (a permission, an I/O failure) is no proof that
// anything is lost: the call is refused and every file stays as it was.
TEST_F(ProtectionKeyTest, AKeyThatCannotBeReadNowRefusesAndChangesNothing) {
  if (geteuid() == 0) {
    // The files must belong to the user that meets the failure; root would read them anyway.
    ASSERT_EQ(::chown(dir.path().c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0);
    ASSERT_EQ(::chown(data().c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0);
    ASSERT_EQ(::chown(secrets().c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0);
  }
  // The second row leaves the key file itself readable at 0600, but a folder at 0600 lacks the
  // search bit, so the file in it cannot be reached.
  struct Row {
    const char* what;
    const char* key_mode;   // chmod of the key file
    const char* keys_mode;  // chmod of the key folder
  };
  const Row rows[] = {
      {"key file not readable", "000", "700"},
      {"key folder not searchable", "600", "600"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The whole row runs as the owner of the files: store, close the key, call, reopen, compare,
    // clear. Everything seen is collected in one string, which is checked outside.
    const std::string seen = run_unprivileged([&] {
      std::string report;
      if (!protected_secret_write(secrets(), "session", bytes_of("stored"))) return std::string("write failed");
      const std::string before = read_text_file(secrets() / "session.bin");
      const std::string key = read_text_file(keys() / kUserSecretKeyFileName);
      ::chmod(key_file().c_str(), static_cast<mode_t>(std::stoi(row.key_mode, nullptr, 8)));
      ::chmod(keys().c_str(), static_cast<mode_t>(std::stoi(row.keys_mode, nullptr, 8)));
      // The second round checks that the first refusal left no state, such as a marker or a new
      // key, that would change the next answer.
      for (int call = 0; call < 2; ++call) {
        const auto read = protected_secret_read(secrets(), "session");
        report += describe(read) + ";";
        const auto written = protected_secret_write(secrets(), "device", bytes_of("x"));
        report += (written ? std::string("ok") : written.error().code) + ";";
      }
      ::chmod(keys().c_str(), 0700);
      ::chmod(key_file().c_str(), 0600);
      if (read_text_file(secrets() / "session.bin") != before) report += " session.bin changed";
      if (read_text_file(keys() / kUserSecretKeyFileName) != key) report += " key changed";
      // Lists the folder so that a device.bin, a temporary file or a marker left by the refused
      // calls would appear in the report.
      for (const auto& name : folder_entries(secrets())) report += " " + name;
      report += " " + describe(protected_secret_read(secrets(), "session"));
      fs::remove_all(keys());
      fs::remove(secrets() / "session.bin");
      return report;
    });
    // Four refusals, a read and a write in each of two rounds, then the only file left, then the
    // stored value opening again once the modes are back. Any change to the blob or the key would
    // add words in between.
    EXPECT_EQ(seen,
              "SECURE_STORAGE_FAILED;SECURE_STORAGE_FAILED;SECURE_STORAGE_FAILED;SECURE_STORAGE_FAILED; session.bin "
              "value:stored");
  }
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

// A file that cannot be read during the clean-up is not taken for lost or for safe: it stays,
// its read fails as any unreadable file does, and the clean-up finishes once it can be read.
TEST_F(ProtectionKeyTest, AFileUnreadableDuringTheCleanUpIsLeftForALaterCall) {
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0);
    ASSERT_EQ(::chown(data().c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0);
    ASSERT_EQ(::chown(secrets().c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0);
  }
  const std::string seen = run_unprivileged([&] {
    std::string report;
    if (!protected_secret_write(secrets(), "device", bytes_of("d")) ||
        !protected_secret_write(secrets(), "session", bytes_of("s"))) {
      return std::string("write failed");
    }
    // The key is lost for good, and the chmod that follows makes one of the two blobs unreadable
    // before any call has noticed the loss.
    fs::remove(key_file());
    ::chmod((secrets() / "session.bin").c_str(), 0);
    // This read starts the clean-up: device.bin can be examined, does not open with a new key and
    // is removed, so the label reads as none. The unreadable session.bin is passed over.
    report += describe(protected_secret_read(secrets(), "device")) + ";";
    const auto unreadable = protected_secret_read(secrets(), "session");
    report += describe(unreadable) + ";";
    for (const auto& name : folder_entries(secrets())) report += name + " ";
    ::chmod((secrets() / "session.bin").c_str(), 0600);
    report += ";" + describe(protected_secret_read(secrets(), "session")) + ";";
    for (const auto& name : folder_entries(secrets())) report += name + " ";
    return report;
  });
  // Reads in the order of the steps: device is gone; session fails as unreadable; the marker and
  // session.bin remain, with the dot sorting first; after the chmod session reads as none; the
  // last listing is empty because the marker went with the file.
  EXPECT_EQ(seen, "none;FILESYSTEM_ERROR;.varn-key-replaced session.bin ;none;");
}

TEST_F(ProtectionKeyTest, AnUnsafeOrMalformedKeyIsRefusedWithItsPathAndWhatToDo) {
  // Both paths are taken before the key exists, because the expected messages must name the exact
  // file or folder and the lambdas refer to these strings.
  const std::string file = key_file().string();
  const std::string folder = keys().string();
  struct Row {
    const char* what;
    std::function<void()> spoil;
    std::string message;
    bool needs_root;
  };
  // Each message pairs the cause with a remedy: wrong modes get a chmod command, a foreign owner
  // gets chown or deletion, and a wrong size gets a backup or deletion. Sizes of 31 and 33 sit on
  // either side of the 32 bytes a key file holds.
  const Row rows[] = {
      {"key file readable by the group", [&] { ::chmod(file.c_str(), 0640); },
       "Файл ключа защищённого хранилища «" + file +
           "» доступен другим пользователям, поэтому лаунчер его не использует. Закройте доступ: chmod 600 «" + file +
           "».",
       false},
      {"key file readable by others", [&] { ::chmod(file.c_str(), 0604); },
       "Файл ключа защищённого хранилища «" + file +
           "» доступен другим пользователям, поэтому лаунчер его не использует. Закройте доступ: chmod 600 «" + file +
           "».",
       false},
      {"key file of another user",
       [&] { ASSERT_EQ(::chown(file.c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0); },
       "Файл ключа защищённого хранилища «" + file +
           "» принадлежит другому пользователю, поэтому лаунчер его не использует. Верните его себе (chown) или "
           "удалите: тогда сохранённый вход будет сброшен.",
       true},
      {"key folder writable by the group", [&] { ::chmod(folder.c_str(), 0770); },
       "Папка ключа защищённого хранилища «" + folder +
           "» открыта на запись другим пользователям, поэтому лаунчер её не использует. Закройте доступ: chmod 700 «" +
           folder + "».",
       false},
      {"key folder of another user",
       [&] { ASSERT_EQ(::chown(folder.c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0); },
       "Папка ключа защищённого хранилища «" + folder +
           "» принадлежит другому пользователю, поэтому лаунчер её не использует. Верните её себе (chown) или удалите: "
           "тогда сохранённый вход будет сброшен.",
       true},
      {"key file one byte short", [&] { fs::resize_file(file, 31); },
       "Файл ключа защищённого хранилища «" + file +
           "» повреждён (неверный размер), поэтому лаунчер его не использует. Восстановите его из резервной копии или "
           "удалите: тогда сохранённый вход будет сброшен.",
       false},
      {"key file one byte long", [&] { fs::resize_file(file, 33); },
       "Файл ключа защищённого хранилища «" + file +
           "» повреждён (неверный размер), поэтому лаунчер его не использует. Восстановите его из резервной копии или "
           "удалите: тогда сохранённый вход будет сброшен.",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Giving a file to another user takes root, so those rows are passed over otherwise while the
    // rest still run.
    if (row.needs_root && geteuid() != 0) continue;
    write("session", "stored");
    const std::string blob = read_text_file(secrets() / "session.bin");
    // Must follow the write above, since that write is what creates the key to be spoiled.
    row.spoil();
    const std::string key = read_text_file(key_file());  // as spoiled: never replaced
    // Both operations are refused twice with the same text, so a refused key is not quietly
    // replaced between calls.
    for (int call = 0; call < 2; ++call) {
      const auto read = protected_secret_read(secrets(), "session");
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, "SECURE_STORAGE_FAILED");
      EXPECT_EQ(read.error().message, row.message);
      const auto written = protected_secret_write(secrets(), "device", bytes_of("x"));
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message, row.message);
    }
    // No device.bin and no clean-up marker: a key that is present but refused does not count as
    // lost, so the stored blob is kept.
    EXPECT_EQ(folder_entries(secrets()), std::vector<std::string>{"session.bin"});
    EXPECT_EQ(read_text_file(secrets() / "session.bin"), blob);
    EXPECT_EQ(read_text_file(key_file()), key);
    // The spoiled key has to go, otherwise the write that opens the next row would be refused
    // because of it.
    fs::remove_all(keys());
    fs::remove(secrets() / "session.bin");
  }
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

// The disk full when the key is made (the first secret of a profile): the write fails as any
// write on a full disk does, with the free-space advice, and goes through once there is room.
TEST_F(ProtectedSecretsTest, AFullDiskWhileMakingTheKeyIsAFileSystemError) {
  ASSERT_EQ(geteuid(), 0u) << "the suite runs as root: a small file system is mounted for this test";
  const fs::path small = dir / "small";
  fs::create_directory(small);
  // A file system of its own, 64 KiB in size, can be filled up without touching the disk the rest
  // of the suite uses.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"), 0) << errno;
  // Unmounts when the test body ends, also when a failed assertion returns early, and so before
  // the fixture's temporary folder is destroyed. The lazy detach works even if something still
  // holds a file open there.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path folder = small / "data" / "secrets";
  // Made while there is still room, so the later failure comes from writing the key and not from
  // missing folders.
  fs::create_directories(folder);
  {
    FILE* filler = std::fopen((small / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'x');
    // Each block is flushed at once, because buffered output would hide the lack of space. At 4096
    // bytes a block the loop can succeed at most 16 times before a write or flush fails.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  const auto written = protected_secret_write(folder, "session", bytes_of("stored"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "FILESYSTEM_ERROR");
  EXPECT_EQ(written.error().message, "Операция с файлами не выполнена. Проверьте доступ и свободное место.");
  EXPECT_TRUE(written.error().recoverable);
  // A partly written key must not stay behind: a key file of the wrong size is refused, so it
  // would block the retry below even with space free again.
  EXPECT_FALSE(fs::exists(small / "data" / "keys" / kUserSecretKeyFileName));

  fs::remove(small / "filler");
  ASSERT_TRUE(protected_secret_write(folder, "session", bytes_of("stored")).has_value());
  EXPECT_EQ(describe(protected_secret_read(folder, "session")), "value:stored");
}

// What another user of the machine stored opens only for them: their file copied into this
// user's folder does not open here, and this user's file does not open for them.
TEST_F(ProtectionKeyTest, ASecretOfAnotherUserOpensOnlyForThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the test acts as a second user (uid 65534)";
  write("session", "mine");
  const std::string mine = read_text_file(secrets() / "session.bin");

  // The second user gets a data folder of their own, and both it and its secrets folder must
  // belong to them, since their key folder is created beside the secrets folder.
  const fs::path their_data = dir / "other-user";
  fs::create_directories(their_data / "secrets");
  for (const fs::path& owned : {their_data, their_data / "secrets"}) {
    ASSERT_EQ(::chown(owned.c_str(), testkit::kUnprivilegedId, testkit::kUnprivilegedId), 0);
  }
  // Search permission on the root lets the other user pass through to their own folder without
  // being able to list what is in it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string seen = run_unprivileged([&] {
    // If the helper did not switch the user, both sides would be the same user and the checks
    // below would prove nothing, so this is reported as a failure of its own.
    if (::geteuid() != testkit::kUnprivilegedId) return std::string("not another user");
    if (!protected_secret_write(their_data / "secrets", "session", bytes_of("theirs"))) return std::string("write failed");
    // This user's blob, handed to them as if it were theirs.
    write_text_file(their_data / "secrets" / "device.bin", mine);
    return describe(protected_secret_read(their_data / "secrets", "device")) + ";" +
           describe(protected_secret_read(their_data / "secrets", "session"));
  });
  // The copied blob fails with their key, while their own secret in the same folder still opens,
  // so the refusal is about that one file and not about their storage.
  EXPECT_EQ(seen, "SECURE_STORAGE_FAILED;value:theirs");

  const std::string theirs = read_text_file(their_data / "secrets" / "session.bin");
  // Now the other way round: their blob takes the place of this user's file, while this user's key
  // is still present, so it is refused and not treated as left over from a lost key.
  write_text_file(secrets() / "session.bin", theirs);
  const auto result = protected_secret_read(secrets(), "session");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "SECURE_STORAGE_FAILED");
  EXPECT_EQ(result.error().message, "Linux secret storage не смог защитить или открыть credential текущего пользователя.");
  EXPECT_EQ(read_text_file(secrets() / "session.bin"), theirs);  // refused, never removed
}

}  // namespace
}  // namespace varn
