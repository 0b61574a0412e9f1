/*
 * Runs the file functions against real entries in a temporary folder and compares the kind of each
 * result, as text, with the expected one. FilesTest covers the functions that take a plain path,
 * many of them through tables of rows whose name is traced on failure. OpenBeneathTest runs every
 * case twice, once through open_beneath and once through the component walk, so that the two
 * cannot drift apart. Tests of exact modes set the umask themselves, because the inherited one
 * could hide a wrong mode.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/file_handle.hpp"
#include "platform/linux/test_support.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using platform_test::kind_of;
using testkit::read_text_file;
using testkit::write_text_file;

// Uses lstat, so a link would report its own mode; the mask keeps the permission, set-id and
// sticky bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The cap of 1 MiB is far above what these tests write. A failed read is recorded and gives an
// empty string, so the caller's comparison fails too instead of touching a missing value.
std::string read_through(File& file) {
  auto bytes = file.read_all(1 << 20);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Sets the umask for one test, so that exact modes are shown not to depend on it.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it must be put back before another test runs.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  // Runs also when a failed ASSERT returns early from the test.
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The framework builds a new fixture for each test, so names such as "file" can be reused without
// clashing.
class FilesTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
};

// The dangling link separates the two queries: lstat finds the link itself, while stat looks for
// its target and reports not_found.
TEST_F(FilesTest, QueryEntryTellsLinksApartAndFollowsOnlyWhenAsked) {
  write_text_file(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");

  struct Row {
    const char* name;
    std::string no_follow;
    std::string following;
    // Compared only when the entry was found, so the value in the not_found rows has no effect.
    EntryType type_no_follow;
  };
  const Row rows[] = {
      {"file", "ok", "ok", EntryType::regular},
      {"folder", "ok", "ok", EntryType::directory},
      {"link", "ok", "ok", EntryType::symlink},
      {"dangling", "ok", "not_found", EntryType::symlink},
      {"missing", "not_found", "not_found", EntryType::other},
      {"file/below", "not_found", "not_found", EntryType::other},  // a file as a parent names nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto plain = query_entry(dir / row.name);
    EXPECT_EQ(kind_of(plain), row.no_follow);
    if (plain) {
      EXPECT_EQ(plain->type, row.type_no_follow);
    }
    EXPECT_EQ(kind_of(query_entry_following(dir / row.name)), row.following);
  }
  EXPECT_EQ(query_entry(dir / "file")->size, 5u);
  EXPECT_EQ(query_entry_following(dir / "link")->type, EntryType::regular);
  EXPECT_EQ(query_entry_following(dir / "link")->size, 5u);
  // The kind is the same as for a missing name, but the code still shows that a file stood in the
  // parent's place.
  EXPECT_EQ(query_entry(dir / "file/below").error().code, ENOTDIR);
}

TEST_F(FilesTest, CreateDirectoryIsPrivateAndRefusesAnExistingName) {
  // With no bits masked, a folder is private only if the code asks for 0700; a usual umask could
  // make a wider request look narrower.
  ScopedUmask open_umask(0);
  ASSERT_TRUE(varn::create_directory(dir / "one"));
  EXPECT_EQ(mode_of(dir / "one"), 0700u);
  EXPECT_EQ(kind_of(varn::create_directory(dir / "one")), "already_exists");
  write_text_file(dir / "file", "x");
  EXPECT_EQ(kind_of(varn::create_directory(dir / "file")), "already_exists");
  EXPECT_EQ(kind_of(varn::create_directory(dir / "missing" / "child")), "not_found");
}

// Each level is checked, since the parents are made by recursive calls and not by the last mkdir.
TEST_F(FilesTest, CreateDirectoriesMakesEveryMissingLevelPrivate) {
  ScopedUmask open_umask(0);
  ASSERT_TRUE(varn::create_directories(dir / "a" / "b" / "c"));
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / level), 0700u) << level;
  EXPECT_TRUE(varn::create_directories(dir / "a" / "b" / "c"));   // existing is fine
  // The slash is stripped before the stat, so this names the existing folder "a/b".
  EXPECT_TRUE(varn::create_directories(dir.path() / "a" / "b/"));  // so is a trailing separator

  // A link to a folder among the parents is followed; it is the caller's rule to refuse links.
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "via");
  ASSERT_TRUE(varn::create_directories(dir / "via" / "x"));
  EXPECT_TRUE(fs::is_directory(dir / "real" / "x"));

  write_text_file(dir / "file", "x");
  // The last component is itself a file, so stat succeeds and the name counts as taken. In the
  // next case the file is a parent: stat fails with ENOTDIR at once and nothing is created.
  EXPECT_EQ(kind_of(varn::create_directories(dir / "file")), "already_exists");
  EXPECT_EQ(kind_of(varn::create_directories(dir / "file" / "x" / "y")), "not_directory");
  EXPECT_FALSE(fs::exists(dir / "file.x"));
}

TEST_F(FilesTest, CreateNewFileNeverReusesOrFollowsAName) {
  write_text_file(dir / "taken", "old");
  // The target does not exist, so an open that followed the link would create it; O_EXCL refuses
  // the link's own name instead.
  fs::create_symlink(dir / "target", dir / "dangling");
  struct Row {
    const char* name;
    std::string expected;
  };
  for (const Row& row : {Row{"taken", "already_exists"}, Row{"dangling", "already_exists"}, Row{"missing/x", "not_found"}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kind_of(create_new_file(dir / row.name)), row.expected);
  }
  EXPECT_EQ(read_text_file(dir / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir / "target"));  // the link's target was not created
}

// The two halves pull in opposite directions: a zero umask shows that 0600 is asked for outright,
// a strict one that removed bits are restored.
TEST_F(FilesTest, CreateNewFileSetsExactModesWhateverTheUmask) {
  {
    ScopedUmask open_umask(0);
    auto file = create_new_file(dir / "private");
    ASSERT_TRUE(file);
    EXPECT_EQ(mode_of(dir / "private"), 0600u);
  }
  {
    // This mask alone would cut 0755 down to 0700; the fchmod after the open brings the group and
    // other bits back.
    ScopedUmask strict_umask(077);
    auto file = create_new_file(dir / "program", FileMode::executable);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(std::string_view("#!/bin/sh\n")));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->close());
    EXPECT_EQ(mode_of(dir / "program"), 0755u);
  }
  EXPECT_EQ(read_text_file(dir / "program"), "#!/bin/sh\n");
}

TEST_F(FilesTest, OpenForReadAcceptsOnlyRegularFiles) {
  write_text_file(dir / "file", "content");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  // Nobody writes to this FIFO, so a blocking open for reading would hang the test. With
  // O_NONBLOCK the open returns, and the type check then gives "other".
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string expected;
  };
  const Row rows[] = {
      {"file", "ok"}, {"link", "symlink"}, {"folder", "is_directory"}, {"fifo", "other"}, {"missing", "not_found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kind_of(open_for_read(dir / row.name)), row.expected);
  }
  auto file = open_for_read(dir / "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_through(*file), "content");
}

// Pairs each length with a cap equal to it and one just below. Ten bytes under a cap of 9 fill a
// 10-byte buffer and exceed the cap; under a cap of 10 the eleventh byte stays unused and the read
// succeeds.
TEST_F(FilesTest, ReadAllStopsAtItsCap) {
  write_text_file(dir / "empty", "");
  write_text_file(dir / "ten", "0123456789");
  std::string big(200 * 1024, 'x');  // past the first read chunk, so the cap is met while growing
  write_text_file(dir / "big", big);
  struct Row {
    const char* name;
    std::uint64_t cap;
    std::string expected;
  };
  // An empty file passes a cap of 0, because the buffer still has one byte of room and the read
  // returns 0 rather than data.
  const Row rows[] = {
      {"empty", 0, "ok"},     {"ten", 10, "ok"},           {"ten", 9, "too_large"},
      {"ten", 0, "too_large"}, {"big", big.size(), "ok"}, {"big", big.size() - 1, "too_large"},
      {"big", std::numeric_limits<std::uint64_t>::max(), "ok"},  // no cap at all
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " cap " + std::to_string(row.cap));
    auto file = open_for_read(dir / row.name);
    ASSERT_TRUE(file);
    auto bytes = file->read_all(row.cap);
    EXPECT_EQ(kind_of(bytes), row.expected);
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_text_file(dir / row.name));
    }
  }
}

TEST_F(FilesTest, OpenAppendCreatesPrivatelyAndReportsTheSizeItFound) {
  ScopedUmask open_umask(0);
  auto fresh = open_append(dir / "new.log");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->size(), 0u);
  EXPECT_EQ(mode_of(dir / "new.log"), 0600u);

  // "line one" and its newline make the 9 bytes expected below, so opening has neither truncated
  // nor extended the file.
  write_text_file(dir / "old.log", "line one\n");
  auto existing = open_append(dir / "old.log");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing->size(), 9u);
}

// Both handles are opened before anything is written. Without O_APPEND each would keep its own
// offset from the start of the file and overwrite the other's lines.
TEST_F(FilesTest, OpenAppendWritesAtTheEndWhateverElseWrites) {
  write_text_file(dir / "launcher.log", "a\n");
  auto first = open_append(dir / "launcher.log");
  auto second = open_append(dir / "launcher.log");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write_all(std::string_view("b\n")));
  ASSERT_TRUE(second->write_all(std::string_view("c\n")));
  ASSERT_TRUE(first->write_all(std::string_view("d\n")));
  EXPECT_EQ(read_text_file(dir / "launcher.log"), "a\nb\nc\nd\n");
}

// The handle belongs to the file, not to its name, so a log can be renamed while open. Writing
// through the old handle must not bring the old name back either.
TEST_F(FilesTest, OpenAppendKeepsWritingToARenamedFile) {
  auto log = open_append(dir / "launcher.log");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write_all(std::string_view("before\n")));
  ASSERT_TRUE(rename_entry(dir / "launcher.log", dir / "launcher.1.log"));
  ASSERT_TRUE(log->write_all(std::string_view("after\n")));
  EXPECT_EQ(read_text_file(dir / "launcher.1.log"), "before\nafter\n");
  EXPECT_FALSE(fs::exists(dir / "launcher.log"));
}

// The link is refused by O_NOFOLLOW and the folder because it cannot be opened for writing. The
// file behind the link must keep its text.
TEST_F(FilesTest, OpenAppendRefusesALinkOrAFolder) {
  write_text_file(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "launcher.log");
  EXPECT_EQ(kind_of(open_append(dir / "launcher.log")), "symlink");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(kind_of(open_append(dir / "folder")), "is_directory");
  EXPECT_EQ(read_text_file(dir / "elsewhere"), "keep");
}

// The first rename overwrites an existing destination without complaint; repeating it finds the
// source gone.
TEST_F(FilesTest, RenameEntryReplacesAndReportsAMissingSource) {
  write_text_file(dir / "launcher.1.log", "newer");
  write_text_file(dir / "launcher.2.log", "older");
  ASSERT_TRUE(rename_entry(dir / "launcher.1.log", dir / "launcher.2.log"));
  EXPECT_EQ(read_text_file(dir / "launcher.2.log"), "newer");
  EXPECT_EQ(kind_of(rename_entry(dir / "launcher.1.log", dir / "launcher.2.log")), "not_found");
}

// Both durabilities must give the same visible result; they differ only in what is flushed to
// disk, which a test cannot see without a crash.
TEST_F(FilesTest, ReplaceFileAtomicallyReplacesInBothDurabilities) {
  for (Durability durability : {Durability::write_through, Durability::deferred}) {
    write_text_file(dir / "staged", "new bytes");
    write_text_file(dir / "target", "old bytes");
    ASSERT_TRUE(replace_file_atomically(dir / "staged", dir / "target", durability));
    EXPECT_EQ(read_text_file(dir / "target"), "new bytes");
    EXPECT_FALSE(fs::exists(dir / "staged"));
  }
  write_text_file(dir / "staged", "into a new name");
  ASSERT_TRUE(replace_file_atomically(dir / "staged", dir / "fresh"));
  EXPECT_EQ(read_text_file(dir / "fresh"), "into a new name");
}

// Each of these sources is refused while it is being opened and checked, before any rename, which
// is why the target still holds its old text.
TEST_F(FilesTest, ReplaceFileAtomicallyFailuresLeaveBothFilesAlone) {
  write_text_file(dir / "target", "old");
  write_text_file(dir / "real", "through a link");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "folder");
  struct Row {
    const char* source;
    std::string expected;
  };
  for (const Row& row : {Row{"missing", "not_found"}, Row{"link", "symlink"}, Row{"folder", "is_directory"}}) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(kind_of(replace_file_atomically(dir / row.source, dir / "target")), row.expected);
    EXPECT_EQ(read_text_file(dir / "target"), "old");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST_F(FilesTest, ReplaceFileAtomicallyAcrossFileSystemsIsCrossDevice) {
  struct stat here {};
  struct stat shm {};
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  // rename fails with EXDEV only between two file systems, so the test is skipped where the
  // temporary folder shares one with /dev/shm or that folder cannot be written.
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/shm writable and on another file system than " << dir.path();
  }
  // An array and not a literal pointer, because mkdtemp writes the chosen name over the X's.
  char pattern[] = "/dev/shm/varnolet-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path other(pattern);
  write_text_file(other / "staged", "new");
  write_text_file(dir / "target", "old");
  auto moved = replace_file_atomically(other / "staged", dir / "target");
  EXPECT_EQ(kind_of(moved), "cross_device");
  EXPECT_EQ(read_text_file(other / "staged"), "new");
  EXPECT_EQ(read_text_file(dir / "target"), "old");
  // This folder lies outside the fixture's temporary folder, so it has to be removed here.
  fs::remove_all(other);
}

TEST_F(FilesTest, RemoveFileRemovesALinkNotItsTarget) {
  write_text_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(remove_file(dir / "link"));
  // symlink_status examines the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_text_file(dir / "target"), "keep");
  EXPECT_EQ(kind_of(remove_file(dir / "link")), "not_found");
  fs::create_directory(dir / "folder");
  // Linux gives EISDIR when unlink meets a folder, so the kind is exact here.
  EXPECT_EQ(kind_of(remove_file(dir / "folder")), "is_directory");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST_F(FilesTest, RemoveEmptyDirectoryLeavesAFullOne) {
  fs::create_directories(dir / "full" / "child");
  fs::create_directory(dir / "empty");
  EXPECT_TRUE(remove_empty_directory(dir / "empty"));
  // Only failure is checked: ENOTEMPTY has no kind of its own in the mapping and would come out as
  // "other".
  EXPECT_FALSE(remove_empty_directory(dir / "full"));
  EXPECT_TRUE(fs::exists(dir / "full" / "child"));
  EXPECT_EQ(kind_of(remove_empty_directory(dir / "empty")), "not_found");
}

// sync_filesystem is tried through a file and through a folder, as either one identifies the file
// system to flush.
TEST_F(FilesTest, FileSystemQueries) {
  auto space = free_disk_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  EXPECT_EQ(kind_of(free_disk_space(dir / "missing")), "not_found");
  write_text_file(dir / "file", "x");
  EXPECT_TRUE(sync_filesystem(dir / "file"));
  EXPECT_TRUE(sync_filesystem(dir.path()));
  EXPECT_EQ(kind_of(sync_filesystem(dir / "missing")), "not_found");
}

TEST_F(FilesTest, PermissionFailuresAreAccessDenied) {
  // Root passes every permission test; an unprivileged child meets them.
  write_text_file(dir / "secret", "root only");
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
  // Others may enter the folder but not write in it. The refusals for "secret" therefore come from
  // the file's own mode, and the one for "new" from the folder's.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path secret = dir / "secret";
  const fs::path new_folder = dir / "new";
  // Each check returns its own number, so a status of 2, for example, points to create_directory;
  // 0 means that all three were refused as expected.
  int status = platform_test::run_as_unprivileged([&] {
    if (kind_of(open_for_read(secret)) != "access_denied") return 1;
    if (kind_of(varn::create_directory(new_folder)) != "access_denied") return 2;
    if (kind_of(open_append(secret)) != "access_denied") return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// ---- open_beneath, through openat2 and through the component walk alike

using OpenBeneath = SysResult<File> (*)(const fs::path&, std::string_view, OpenIntent);

// The parameter is the function under test, so a case added here covers both routes without
// further work.
class OpenBeneathTest : public ::testing::TestWithParam<OpenBeneath> {
 protected:
  // "outside" sits right beside the root, so "../outside" names a real file, and refusing it
  // cannot be mistaken for a missing entry.
  void SetUp() override {
    root = dir / "root";
    fs::create_directories(root / "a" / "b");
    write_text_file(root / "a" / "b" / "file", "inside");
    write_text_file(dir / "outside", "outside");
  }
  SysResult<File> open(std::string_view relative, OpenIntent intent = OpenIntent::read) {
    return GetParam()(root, relative, intent);
  }
  testkit::TempDir dir;
  fs::path root;
};

TEST_P(OpenBeneathTest, ReadsAFileBeneathTheRoot) {
  auto file = open("a/b/file");
  ASSERT_TRUE(file) << kind_of(file);
  EXPECT_EQ(read_through(*file), "inside");
}

TEST_P(OpenBeneathTest, RefusesPathsThatCouldLeaveTheRoot) {
  // Several of these would stay inside the root, such as "a/./b/file". They are refused all the
  // same, because the rule looks at the form of each component and not at where the path ends up.
  for (const char* relative : {"../outside", "a/../../outside", "/etc/passwd", "a/../b", "a//b/file", "./a/b/file",
                               "a/b/file/", "", "a/./b/file"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(kind_of(open(relative)), "outside_root");
  }
  // The length is given because the text holds a zero byte: 8 characters, the zero and the "x"
  // make 10. Passed on as a C string, it would end early and open the real "a/b/file".
  EXPECT_EQ(kind_of(open(std::string_view("a/b/file\0x", 10))), "outside_root");
}

TEST_P(OpenBeneathTest, RefusesASymbolicLinkAtEveryStep) {
  // The same walk a/b/file with each component in turn replaced by a link to an equivalent
  // real entry: every one is refused, even a link that stays inside the root.
  fs::create_directories(root / "copy" / "b");
  write_text_file(root / "copy" / "b" / "file", "copy");
  struct Row {
    const char* relative;
    fs::path link;
    fs::path target;
  };
  // The first three rows put the link in the first, middle and last place of the path; the other
  // two lead out of the root and to nothing.
  const Row rows[] = {
      {"la/b/file", root / "la", root / "a"},
      {"a/lb/file", root / "a" / "lb", root / "a" / "b"},
      {"a/b/lfile", root / "a" / "b" / "lfile", root / "a" / "b" / "file"},
      {"a/b/out", root / "a" / "b" / "out", dir / "outside"},
      {"a/b/dangling", root / "a" / "b" / "dangling", root / "nowhere"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    fs::create_symlink(row.target, row.link);
    EXPECT_EQ(kind_of(open(row.relative)), "symlink");
    // Append carries O_CREAT, so following the dangling link would create its target, which the
    // check after the loop looks for.
    EXPECT_EQ(kind_of(open(row.relative, OpenIntent::append)), "symlink");
  }
  EXPECT_FALSE(fs::exists(root / "nowhere"));  // the dangling link's target was not created
  EXPECT_EQ(read_text_file(dir / "outside"), "outside");
}

// The rest of the path is valid, so the refusal can only come from the root itself. A missing root
// must stay distinct from a linked one.
TEST_P(OpenBeneathTest, RefusesARootThatIsALink) {
  fs::create_symlink(root, dir / "root-link");
  EXPECT_EQ(kind_of(GetParam()(dir / "root-link", "a/b/file", OpenIntent::read)), "symlink");
  EXPECT_EQ(kind_of(GetParam()(dir / "missing", "a/b/file", OpenIntent::read)), "not_found");
}

// "a/b/file/x" uses a file as a folder, which counts as not found just like a missing name. "a/b"
// does exist, so it is reported by its type instead.
TEST_P(OpenBeneathTest, FileAsAParentAndMissingEntriesAreNotFound) {
  for (const char* relative : {"a/b/file/x", "a/missing/file", "a/b/missing"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(kind_of(open(relative)), "not_found");
  }
  EXPECT_EQ(kind_of(open("a/b")), "is_directory");
}

TEST_P(OpenBeneathTest, IntentsCreateWriteAndAppend) {
  // Nothing is masked, so the 0600 checks below see the modes the intents themselves set.
  ScopedUmask open_umask(0);
  EXPECT_EQ(kind_of(open("a/b/file", OpenIntent::create_new_write)), "already_exists");
  EXPECT_EQ(kind_of(open("a/b/missing", OpenIntent::write_existing)), "not_found");

  auto created = open("a/b/new", OpenIntent::create_new_write);
  ASSERT_TRUE(created) << kind_of(created);
  ASSERT_TRUE(created->write_all(std::string_view("12345")));
  created->close();
  EXPECT_EQ(mode_of(root / "a" / "b" / "new"), 0600u);

  auto rewrite = open("a/b/new", OpenIntent::write_existing);
  ASSERT_TRUE(rewrite);
  // Two bytes written over "12345" leave "ab345": write_existing starts at the beginning and keeps
  // whatever it does not overwrite.
  ASSERT_TRUE(rewrite->write_all(std::string_view("ab")));  // from the start, not truncated
  rewrite->close();
  EXPECT_EQ(read_text_file(root / "a" / "b" / "new"), "ab345");

  // The first pass creates the log and the second finds it, so both sides of append are covered
  // and the lines must add up.
  for (int i = 0; i < 2; ++i) {
    auto appended = open("a/log", OpenIntent::append);
    ASSERT_TRUE(appended);
    ASSERT_TRUE(appended->write_all(std::string_view("x\n")));
  }
  EXPECT_EQ(read_text_file(root / "a" / "log"), "x\nx\n");
  EXPECT_EQ(mode_of(root / "a" / "log"), 0600u);
}

// Where the kernel lacks openat2, open_beneath falls back to the walk, and the first set of cases
// then exercises the same code as the second.
INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneathTest,
                         ::testing::Values(&open_beneath, &platform_detail::open_beneath_by_walk),
                         [](const ::testing::TestParamInfo<OpenBeneath>& param) {
                           // The names go by position, so they must keep the order of the
                           // functions listed above.
                           return param.index == 0 ? std::string("openat2") : std::string("walk");
                         });

}  // namespace
}  // namespace varn
