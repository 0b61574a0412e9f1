/*
 * Tests the system facts in two ways: the parsing functions get tables of made-up files and texts
 * with exact expected results, while the functions that ask the real system are checked only for
 * what must hold on the machine running them. Failures are compared by kind, so a test can tell a
 * missing id from an unreadable or overlong one. Rows carry a description that appears in the
 * trace when they fail.
 */
#include "platform/system_info.hpp"

#include <sys/utsname.h>

#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/test_support.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using platform_test::kind_of;

TEST(SystemInfoTest, TotalMemoryIsKnown) {
  auto memory = total_physical_memory_bytes();
  ASSERT_TRUE(memory.has_value());
  // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB: a loose lower bound, since the true size
  // differs between machines.
  EXPECT_GT(*memory, std::uint64_t{64} << 20);
}

TEST(SystemInfoTest, MachineIdFromTheFirstFileThatHasOne) {
  testkit::TempDir dir;
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Sits exactly on the limit. With a line feed added it must still pass, because the line feed is
  // removed before measuring; with one more letter it must fail. That failing row also has a
  // usable second file, which shows that too_large ends the search.
  const std::string longest(kMachineIdMaxLength, 'a');
  struct Row {
    const char* what;
    std::optional<std::string> first;  // none: the file does not exist
    std::optional<std::string> second;
    std::string expected_kind;
    std::string expected_id;
  };
  const Row rows[] = {
      {"one trailing line feed removed", id + "\n", std::nullopt, "ok", id},
      {"no line feed", id, std::nullopt, "ok", id},
      {"only one line feed removed", id + "\n\n", std::nullopt, "ok", id + "\n"},
      {"longest accepted", longest + "\n", std::nullopt, "ok", longest},
      {"one too long", longest + "a\n", "fallback\n", "too_large", ""},
      {"first missing", std::nullopt, id + "\n", "ok", id},
      {"first empty", "", id + "\n", "ok", id},
      {"first only a line feed", "\n", id, "ok", id},
      {"both missing", std::nullopt, std::nullopt, "not_found", ""},
      {"both empty", "", "", "not_found", ""},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a numbered folder of its own, so a file written for an earlier row cannot be
    // found where this one expects none.
    const fs::path folder = dir / std::to_string(index++);
    fs::create_directory(folder);
    // The order in the array is the order of preference.
    const std::array<fs::path, 2> files = {folder / "machine-id", folder / "dbus-machine-id"};
    if (row.first) testkit::write_text_file(files[0], *row.first);
    if (row.second) testkit::write_text_file(files[1], *row.second);
    auto read = read_machine_id_from(files);
    EXPECT_EQ(kind_of(read), row.expected_kind);
    if (read) {
      EXPECT_EQ(*read, row.expected_id);
    }
  }
}

TEST(SystemInfoTest, MachineIdUnreadableFirstFileIsAnErrorNotAFallback) {
  testkit::TempDir dir;
  // A directory in place of the first file exists but cannot be read as one. The second file holds
  // a good id, so a wrong fallback would show up as "ok".
  fs::create_directory(dir / "machine-id");
  testkit::write_text_file(dir / "second", "0123456789abcdef0123456789abcdef\n");
  const std::array<fs::path, 2> files = {dir / "machine-id", dir / "second"};
  EXPECT_EQ(kind_of(read_machine_id_from(files)), "is_directory");
}

TEST(SystemInfoTest, OsVersionTextFromOsRelease) {
  const std::string kernel = "6.1.0-18-amd64";
  // 63 characters is the longest value accepted. The row that adds an x makes 64, and the name is
  // then left out whole, not cut.
  const std::string id63(63, 'x');
  struct Row {
    const char* what;
    std::string os_release;
    std::optional<std::string> kernel;
    std::optional<std::string> expected;
  };
  // In the row with the escaped quote the file text is "deb\"ian" in quotes: unquoting succeeds
  // and gives deb"ian, and the character check then refuses it. In the non-ASCII row the literal
  // is split after \xa9, because the b that follows is a hex digit and would be read as part of
  // the escape. A refused ID also drops a good VERSION_ID, as the unclosed quote row shows.
  const Row rows[] = {
      {"plain and quoted values", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n", kernel,
       "Linux debian 12 (kernel 6.1.0-18-amd64)"},
      {"single quotes", "ID='fedora'\nVERSION_ID='40'\n", kernel, "Linux fedora 40 (kernel 6.1.0-18-amd64)"},
      {"carriage returns and comments", "# comment\r\nID=ubuntu\r\nVERSION_ID=\"22.04\"\r\n", kernel,
       "Linux ubuntu 22.04 (kernel 6.1.0-18-amd64)"},
      {"the last assignment wins", "ID=first\nID=second\nVERSION_ID=1\n", kernel, "Linux second 1 (kernel 6.1.0-18-amd64)"},
      {"keys are matched whole", "ID=arch\nBUILD_ID=rolling\nVARIANT_ID=x\n", kernel, "Linux arch (kernel 6.1.0-18-amd64)"},
      {"without VERSION_ID", "ID=arch\n", kernel, "Linux arch (kernel 6.1.0-18-amd64)"},
      {"unusable VERSION_ID is dropped whole", "ID=debian\nVERSION_ID=\"12/sid\"\n", kernel,
       "Linux debian (kernel 6.1.0-18-amd64)"},
      {"empty VERSION_ID", "ID=debian\nVERSION_ID=\n", kernel, "Linux debian (kernel 6.1.0-18-amd64)"},
      {"a version without ID names nothing", "VERSION_ID=12\n", kernel, "Linux (kernel 6.1.0-18-amd64)"},
      {"no os-release at all", "", kernel, "Linux (kernel 6.1.0-18-amd64)"},
      {"ID of 63 characters", "ID=" + id63 + "\n", kernel, "Linux " + id63 + " (kernel 6.1.0-18-amd64)"},
      {"ID of 64 characters", "ID=" + id63 + "x\n", kernel, "Linux (kernel 6.1.0-18-amd64)"},
      {"non-ASCII ID", "ID=d\xc3\xa9""bian\n", kernel, "Linux (kernel 6.1.0-18-amd64)"},
      {"unclosed quote", "ID=\"debian\nVERSION_ID=12\n", kernel, "Linux (kernel 6.1.0-18-amd64)"},
      {"escaped quote is a refused character", "ID=\"deb\\\"ian\"\n", kernel, "Linux (kernel 6.1.0-18-amd64)"},
      {"spaces, dots, underscores, hyphens", "ID=\"my os_1.0-x\"\nVERSION_ID=1\n", kernel,
       "Linux my os_1.0-x 1 (kernel 6.1.0-18-amd64)"},
      {"unknown kernel", "ID=debian\nVERSION_ID=12\n", std::nullopt, std::nullopt},
      {"empty kernel release", "ID=debian\n", std::string(), std::nullopt},
      {"kernel release with a plus", "ID=debian\n", std::string("6.1.0+"), std::nullopt},
      {"kernel release of 64 characters", "ID=debian\n", std::string(64, '1'), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Stays empty for an unknown kernel, which is a different input from an empty release, though
    // both must give no text. The view points into the row, which outlives the call.
    std::optional<std::string_view> release;
    if (row.kernel) release = *row.kernel;
    EXPECT_EQ(os_version_text_from(row.os_release, release), row.expected);
  }
}

TEST(SystemInfoTest, OsVersionTextNamesThisKernel) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // With empty os-release text only the kernel release can be refused, so this shows whether the
  // running kernel has a usable one. A release such as "6.1.0+" does not, and the test is skipped.
  auto expected_tail = os_version_text_from("", std::string_view(names.release));
  if (!expected_tail) GTEST_SKIP() << "this kernel's release \"" << names.release << "\" is not a usable value";
  auto text = os_version_text();
  ASSERT_TRUE(text.has_value());
  // Only the start and the end are compared, as the distribution part between them depends on the
  // machine. rfind with position 0 can match only at the very beginning.
  EXPECT_EQ(text->rfind("Linux ", 0), 0u);
  EXPECT_TRUE(text->ends_with(" (kernel " + std::string(names.release) + ")")) << *text;
}

}  // namespace
}  // namespace varn
