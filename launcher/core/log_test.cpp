/*
 * Tests how a log line is formatted and how the process-wide logger keeps logs/launcher.log and
 * its two older copies. The Logger tests run their bodies in forked children, which hand the
 * outcome back as an exit status. A body usually arranges files in a temporary folder, calls
 * init_logger, writes, and reads the files back, with without_time stripping the clock's part. The
 * rotation tests start from a file of known size, so one line of chosen length lands on either
 * side of the limit; that file must stand before init_logger opens it.
 */
#include "core/log.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "testkit/temp_dir.hpp"

// Allocation failure on demand, for the one thread that asks: the only way a writer can end
// abnormally while it holds the logger's lock. Everything else goes to malloc as usual.
namespace {
// While this is true, an allocation through operator new on the thread throws, the test's own
// strings included. It must be set right before the call under test and cleared right after,
// before a check or a file read needs memory.
thread_local bool t_fail_allocations = false;
}

void* operator new(std::size_t size) {
  if (t_fail_allocations) throw std::bad_alloc();
  // malloc may return null for zero bytes, but operator new has to return a usable pointer or
  // throw, so a request for 0 asks for 1. Otherwise an empty request could look like exhausted
  // memory.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::read_text_file;
using testkit::TempDir;
using testkit::write_text_file;

// 576 bytes below kLogRotateBytes: a line of 576 bytes fills the file exactly to the limit and one
// of 577 passes it.
constexpr std::uint64_t kPrefilledBytes = 1048000;

// The logger is set once per process, so every case that sets one runs in a child process of
// its own: the cases hold in any order and in one run of the whole suite.
template <class Body>
void in_child_process(Body&& body) {
  // Text still buffered at the fork would be copied into the child and printed twice, once by each
  // process.
  std::fflush(stdout);
  std::fflush(stderr);
  // The child starts as a copy of the parent, which itself must not call init_logger: otherwise
  // the children would inherit a logger already set.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing may unwind out of here, or the child would go on to run the other tests.
    try {
      body();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "exception: " << error.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception";
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Turns the child's failed checks into its exit status, since the parent cannot see its gtest
    // results. A failed ASSERT inside body returns from body alone and still ends here. _Exit runs
    // no exit handlers and need not flush streams, hence the two flushes above.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are shown above";
}

// Splits at line feeds and marks an unfinished last line: "a\nb" gives "a" and "b<no line feed>",
// so a torn write cannot pass for a whole line. A trailing line feed adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "<seconds> " removed; the seconds must be digits only.
std::string without_time(const std::string& line) {
  const std::size_t space = line.find(' ');
  // find_first_not_of gives the first non-digit, which must be the space itself: "12 INFO" gives 2
  // for both, "1x INFO" gives 1 against 2. A space at 0 means no seconds at all. The returned text
  // carries the line, so a failed comparison shows it.
  if (space == 0 || space == std::string::npos ||
      line.find_first_not_of("0123456789") != space) {
    return "<no time in: " + line + ">";
  }
  return line.substr(space + 1);
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A message that passes the redaction and gives a line of exactly `line_bytes` bytes with
// level "INFO" and target "launch" at the current time.
std::string message_for_line_of(std::size_t line_bytes, char letter = 'x') {
  // The bytes around the message: with a ten-digit time they are 26, line feed included, so a
  // 576-byte line needs 550 bytes of message. line_bytes must exceed this frame, as back() below
  // needs a character, and must leave the message at 1,024 bytes or less, or the formatter's cut
  // would shorten the line.
  const std::size_t frame = format_log_line(now_seconds(), LogLevel::info, LogTarget::launch, "").size();
  // Alternates the letter with a space, so no run of letters gets long enough to form a keyword or
  // a long token.
  std::string message;
  while (message.size() + frame < line_bytes) message += (message.size() % 2 == 0) ? letter : ' ';
  if (message.back() == ' ') message.back() = letter;
  return message;
}

// Fills launcher.log with 10,480 lines of 100 bytes. Called before init_logger, so the logger
// starts out with these bytes counted.
void prefill(const fs::path& logs) {
  fs::create_directories(logs);
  std::string text;
  while (text.size() < kPrefilledBytes) text += std::string(99, 'p') + "\n";
  text.resize(kPrefilledBytes);
  write_text_file(logs / "launcher.log", text);
}

// A folder at `path` that no rename can replace and no open can take as a file.
void make_non_empty_folder(const fs::path& path) {
  fs::create_directories(path);
  // An empty folder could still be replaced by renaming another folder onto it; a file inside
  // rules that out.
  write_text_file(path / "inside", "x");
}

std::uint64_t size_of_file(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // A missing file reads as 0, the same as an empty one, so a test that must tell them apart also
  // asks fs::exists.
  return error ? 0 : size;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// How many of this process's descriptors are open on `path`.
int descriptors_open_on(const fs::path& path) {
  int count = 0;
  // On Linux each entry here is a link to what one open descriptor refers to. An entry that cannot
  // be read yields an empty path and is not counted, rather than throwing.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST(FormatLogLine, ProcessesOnlyTheMessage) {
  const std::string kept_4096 = [] {
    std::string text;
    while (text.size() < 4096) text += "abc ";
    return text;
  }();
  std::string cyrillic;
  while (cyrillic.size() < 1100) cyrillic += "ж";

  struct Case {
    const char* shows;
    std::uint64_t seconds;
    LogLevel level;
    LogTarget target;
    std::string message;
    std::string expected;
  };
  // The steps show in their order: line breaks become spaces, the message is judged at full
  // length, and what passes is cut to 1,024 bytes. So 4,097 bytes are omitted, not cut. "ж" takes
  // two bytes: after a leading "a", byte 1,024 falls inside a character and the cut moves back to
  // 1 + 1,022 bytes, while Cyrillic alone divides evenly at 512 characters.
  const std::vector<Case> cases = {
      {"the pieces in order", 1700000000, LogLevel::info, LogTarget::startup, "Varnolet 0.1.1 linux/x86_64",
       "1700000000 INFO [startup] Varnolet 0.1.1 linux/x86_64\n"},
      {"time zero", 0, LogLevel::info, LogTarget::launch, "m", "0 INFO [launch] m\n"},
      {"the largest time", UINT64_MAX, LogLevel::info, LogTarget::launch, "m", "18446744073709551615 INFO [launch] m\n"},
      {"CR and LF each become one space, before the redaction", 1, LogLevel::info, LogTarget::launch, "a\r\nb", "1 INFO [launch] a  b\n"},
      {"a tab stays", 1, LogLevel::info, LogTarget::launch, "a\tb", "1 INFO [launch] a\tb\n"},
      {"another control character redacts", 1, LogLevel::info, LogTarget::launch, "a\x07", "1 INFO [launch] [REDACTED]\n"},
      {"a keyword redacts the message", 1, LogLevel::error, LogTarget::error, "PASSWORD_INVALID: x", "1 ERROR [error] [REDACTED]\n"},
      {"an empty message", 1, LogLevel::info, LogTarget::launch, "", "1 INFO [launch] \n"},
      {"4,097 bytes are omitted", 1, LogLevel::info, LogTarget::launch, kept_4096 + "a", "1 INFO [launch] [OVERSIZED LINE OMITTED]\n"},
      {"4,097 bytes with line breaks are omitted too", 1, LogLevel::info, LogTarget::launch, "\r\n" + kept_4096.substr(1) + "a\n",
       "1 INFO [launch] [OVERSIZED LINE OMITTED]\n"},
      {"4,096 bytes that pass are cut to 1,024", 1, LogLevel::info, LogTarget::launch, kept_4096,
       "1 INFO [launch] " + kept_4096.substr(0, 1024) + "\n"},
      {"exactly 1,024 bytes are kept whole", 1, LogLevel::info, LogTarget::launch, kept_4096.substr(0, 1024),
       "1 INFO [launch] " + kept_4096.substr(0, 1024) + "\n"},
      {"the cut moves back to the start of a character", 1, LogLevel::info, LogTarget::launch, "a" + cyrillic,
       "1 INFO [launch] a" + cyrillic.substr(0, 1022) + "\n"},
      {"a cut that falls on a character boundary stays", 1, LogLevel::info, LogTarget::launch, cyrillic,
       "1 INFO [launch] " + cyrillic.substr(0, 1024) + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(c.seconds, c.level, c.target, c.message), c.expected) << c.shows;
  }
}

// Whether the log's writer can be called with these as its level and target.
template <class Level, class Target>
constexpr bool writes_with = requires(Level level, Target target) { write_log(level, target, std::string_view()); };
// Gives the negative checks below their meaning: if no arguments at all fitted write_log, those
// would pass for nothing.
static_assert(writes_with<LogLevel, LogTarget>);
static_assert(!writes_with<const char*, const char*>, "a level or target given as text could be any text");
static_assert(!writes_with<std::string_view, LogTarget> && !writes_with<LogLevel, std::string_view>);
static_assert(!writes_with<int, int>, "only the types' own values");

// Each level and target is written by its own name, and those names are all a line can carry.
TEST(FormatLogLine, EveryLevelAndTargetIsWrittenByItsName) {
  const struct {
    LogLevel level;
    const char* name;
  } levels[] = {{LogLevel::info, "INFO"}, {LogLevel::error, "ERROR"}};
  const struct {
    LogTarget target;
    const char* name;
  } targets[] = {{LogTarget::startup, "startup"},
                 {LogTarget::launch, "launch"},
                 {LogTarget::error, "error"},
                 {LogTarget::update, "update"}};
  for (const auto& level : levels) {
    EXPECT_EQ(log_level_name(level.level), level.name);
    for (const auto& target : targets) {
      EXPECT_EQ(log_target_name(target.target), target.name);
      EXPECT_EQ(format_log_line(7, level.level, target.target, "m"),
                std::string("7 ") + level.name + " [" + target.name + "] m\n");
    }
  }
}

// The log's four entries, written the way their writers write them, are the whole file; a value
// cast to a level or target it is not writes nothing.
TEST(Logger, HoldsTheEntriesOfItsWritersAndNothingElse) {
  in_child_process([] {
    TempDir dir;
    init_logger(dir.path());
    write_log(LogLevel::info, LogTarget::startup, "Varnolet 0.1.1 linux/x86_64");
    (void)launcher_error_recoverable("API_ERROR", "m");
    // The ERROR entry in the expected list comes from creating the error above, which logs itself;
    // this call adds a separate launch entry.
    write_log(LogLevel::info, LogTarget::launch, "failed API_ERROR m");
    write_log(LogLevel::info, LogTarget::update, "installed 0.1.2 (sequence 3)");
    // 2 and 4 must name no level and no target. If an enumerator ever takes one of these values,
    // the cast gives a real one and an extra line appears in the file.
    write_log(static_cast<LogLevel>(2), LogTarget::launch, "no such level");
    write_log(LogLevel::info, static_cast<LogTarget>(4), "no such target");
    std::vector<std::string> actual;
    for (const std::string& line : lines_of(read_text_file(dir / "logs" / "launcher.log"))) {
      actual.push_back(without_time(line));
    }
    const std::vector<std::string> expected = {
        "INFO [startup] Varnolet 0.1.1 linux/x86_64",
        "ERROR [error] API_ERROR (retryable): m",
        "INFO [launch] failed API_ERROR m",
        "INFO [update] installed 0.1.2 (sequence 3)",
    };
    EXPECT_EQ(actual, expected);
  });
}

TEST(Logger, WithoutInitThereIsNoDirectoryAndWritesAreLost) {
  in_child_process([] {
    TempDir dir;
    write_log(LogLevel::info, LogTarget::launch, "lost");
    EXPECT_EQ(log_directory(), std::nullopt);
    init_logger(dir.path());
    write_log(LogLevel::info, LogTarget::launch, "kept");
    EXPECT_EQ(log_directory(), dir / "logs");
    const std::vector<std::string> lines = lines_of(read_text_file(dir / "logs" / "launcher.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(without_time(lines[0]), "INFO [launch] kept");
  });
}

TEST(Logger, FailedInitLeavesNoLogger) {
  struct Case {
    const char* shows;
    fs::path (*arrange)(const fs::path& root);  // returns the data folder
  };
  // Each row blocks another step: making the logs folder, making a parent of the data folder, and
  // opening the file. The lambdas capture nothing, as arrange is a plain function pointer.
  const Case cases[] = {
      {"a file where the logs folder belongs",
       [](const fs::path& root) {
         write_text_file(root / "logs", "x");
         return root;
       }},
      {"a file where a parent of the data folder belongs",
       [](const fs::path& root) {
         write_text_file(root / "above", "x");
         return root / "above" / "data";
       }},
      {"a folder where launcher.log belongs",
       [](const fs::path& root) {
         fs::create_directories(root / "logs" / "launcher.log");
         return root;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    in_child_process([&] {
      TempDir dir;
      init_logger(c.arrange(dir.path()));
      write_log(LogLevel::info, LogTarget::launch, "lost");
      EXPECT_EQ(log_directory(), std::nullopt);
    });
  }
}

TEST(Logger, CreatesPrivateFolderAndFileAndAppendsToExistingContent) {
  in_child_process([] {
    TempDir dir;
    const fs::path data = dir / "deep" / "data";
    fs::create_directories(data / "logs");
    fs::permissions(data / "logs", fs::perms::owner_all);
    write_text_file(data / "logs" / "launcher.log", "older line\n");

    const std::uint64_t before = now_seconds();
    init_logger(data);
    write_log(LogLevel::info, LogTarget::startup, "Varnolet 0.1.1 linux/x86_64");
    const std::uint64_t after = now_seconds();

    const std::vector<std::string> lines = lines_of(read_text_file(data / "logs" / "launcher.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "older line");
    EXPECT_EQ(without_time(lines[1]), "INFO [startup] Varnolet 0.1.1 linux/x86_64");
    const std::uint64_t seconds = std::stoull(lines[1]);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
  });
  in_child_process([] {
    TempDir dir;
    ::umask(0);  // the modes must not depend on the umask
    // Neither a nor b exists yet, so the call creates the whole chain. The umask belongs to the
    // process, so clearing it in a child leaves the other tests alone.
    init_logger(dir / "a" / "b");
    EXPECT_EQ(mode_of(dir / "a" / "b" / "logs"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b" / "logs" / "launcher.log"), 0600u);
  });
}

TEST(Logger, SecondInitKeepsTheFirstLoggerAndClosesItsFile) {
  in_child_process([] {
    TempDir dir;
    init_logger(dir / "first");
    init_logger(dir / "second");
    EXPECT_EQ(log_directory(), dir / "first" / "logs");
    // The second call still creates its file, then gives it up. The count of 0 below shows that
    // its descriptor is closed, and the count of 1 that the first logger still has its own open.
    EXPECT_TRUE(fs::exists(dir / "second" / "logs" / "launcher.log"));
    EXPECT_EQ(descriptors_open_on(dir / "second" / "logs" / "launcher.log"), 0);
    EXPECT_EQ(descriptors_open_on(dir / "first" / "logs" / "launcher.log"), 1);
    write_log(LogLevel::info, LogTarget::launch, "m");
    EXPECT_EQ(lines_of(read_text_file(dir / "first" / "logs" / "launcher.log")).size(), 1u);
    EXPECT_EQ(size_of_file(dir / "second" / "logs" / "launcher.log"), 0u);
  });
}

TEST(Logger, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  struct Case {
    std::size_t line_bytes;
    bool rotates;
  };
  // 1,048,000 + 576 = 1,048,576, exactly kLogRotateBytes, and the file may be that full. With 577
  // the old content moves to launcher.1.log before the write, so the line is not split and starts
  // the new file.
  for (const Case c : {Case{576, false}, Case{577, true}}) {
    SCOPED_TRACE(c.line_bytes);
    in_child_process([&] {
      TempDir dir;
      const fs::path logs = dir / "logs";
      prefill(logs);
      const std::string old_content = read_text_file(logs / "launcher.log");
      init_logger(dir.path());
      const std::string message = message_for_line_of(c.line_bytes);
      write_log(LogLevel::info, LogTarget::launch, message);

      const std::string current = read_text_file(logs / "launcher.log");
      if (c.rotates) {
        EXPECT_EQ(read_text_file(logs / "launcher.1.log"), old_content);
        EXPECT_FALSE(fs::exists(logs / "launcher.2.log"));
        ASSERT_EQ(current.size(), c.line_bytes);
        EXPECT_EQ(without_time(current), "INFO [launch] " + message + "\n");
      } else {
        EXPECT_FALSE(fs::exists(logs / "launcher.1.log"));
        ASSERT_EQ(current.size(), kLogRotateBytes);
        EXPECT_EQ(current.substr(0, old_content.size()), old_content);
        EXPECT_EQ(without_time(current.substr(old_content.size())), "INFO [launch] " + message + "\n");
      }
    });
  }
}

TEST(Logger, KeepsTwoOlderCopiesAcrossRotations) {
  in_child_process([] {
    TempDir dir;
    const fs::path logs = dir / "logs";
    prefill(logs);
    const std::string prefilled = read_text_file(logs / "launcher.log");
    init_logger(dir.path());

    // Writes 1,000-byte lines of one letter until launcher.log shrinks, i.e. was rotated.
    const auto write_until_rotation = [&](char letter) {
      const std::string message = message_for_line_of(1000, letter);
      // A full file takes 1,048 of these lines, so 2,000 tries are enough for a rotation, and a
      // logger that does not rotate fails here instead of looping forever.
      for (int i = 0; i < 2000; ++i) {
        const std::uint64_t before = size_of_file(logs / "launcher.log");
        write_log(LogLevel::info, LogTarget::launch, message);
        if (size_of_file(logs / "launcher.log") < before) return;
      }
      ADD_FAILURE() << "no rotation for " << letter;
    };
    // The message letters of a file's lines, each run of one letter shown once.
    const auto letters_in = [&](const fs::path& file) {
      std::string letters;
      for (const std::string& line : lines_of(read_text_file(file))) {
        const char letter = without_time(line).substr(std::string_view("INFO [launch] ").size(), 1)[0];
        if (letters.empty() || letters.back() != letter) letters += letter;
      }
      return letters;
    };

    write_until_rotation('a');  // the first rotation: there was no launcher.1.log
    EXPECT_EQ(read_text_file(logs / "launcher.1.log"), prefilled);
    EXPECT_FALSE(fs::exists(logs / "launcher.2.log"));
    EXPECT_EQ(letters_in(logs / "launcher.log"), "a") << "the line that rotated starts the new file";
    write_until_rotation('b');
    EXPECT_EQ(read_text_file(logs / "launcher.2.log"), prefilled);
    // Counted from the new file's start: 1,048 lines of 1,000 bytes fit, the 1,049th rotated.
    EXPECT_EQ(lines_of(read_text_file(logs / "launcher.1.log")).size(), 1048u);
    write_until_rotation('c');  // the third: the prefilled copy is gone
    // A file begins with the line that caused the rotation before it. The a line opened a file
    // that b filled, one b opened the next, filled by c, and the last c opened the current one:
    // ab, bc, c.
    EXPECT_EQ(letters_in(logs / "launcher.2.log"), "ab");
    EXPECT_EQ(letters_in(logs / "launcher.1.log"), "bc");
    EXPECT_EQ(letters_in(logs / "launcher.log"), "c");
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 3);
  });
}

TEST(Logger, WhenLauncherLogCannotBeRenamedEveryLineTriesTheRotationAndAppends) {
  in_child_process([] {
    TempDir dir;
    const fs::path logs = dir / "logs";
    prefill(logs);
    // Non-empty folders at both older names: neither rename can replace them.
    make_non_empty_folder(logs / "launcher.1.log");
    // Both names must be blocked. With launcher.2.log free, the folder at launcher.1.log could be
    // moved there, and launcher.log could then be renamed.
    make_non_empty_folder(logs / "launcher.2.log");
    init_logger(dir.path());

    const std::string message = message_for_line_of(577);
    for (int i = 0; i < 3; ++i) write_log(LogLevel::info, LogTarget::launch, message);
    // Each line is over the limit and still written: 1,048,000 + 1,731 = 1,049,731 bytes. A failed
    // rename costs no line, at the price of a file past the limit.
    EXPECT_EQ(size_of_file(logs / "launcher.log"), kPrefilledBytes + 3 * 577);

    // Over the limit, the next line reopens launcher.log by name: moved away, a new one is made.
    fs::rename(logs / "launcher.log", logs / "moved.log");
    write_log(LogLevel::info, LogTarget::launch, "short");
    EXPECT_EQ(without_time(read_text_file(logs / "launcher.log")), "INFO [launch] short\n");
    EXPECT_EQ(size_of_file(logs / "moved.log"), kPrefilledBytes + 3 * 577);
  });
}

TEST(Logger, WhenReopeningFailsTheLineIsDroppedAndTheOldFileAndCountStay) {
  in_child_process([] {
    TempDir dir;
    const fs::path logs = dir / "logs";
    prefill(logs);
    init_logger(dir.path());
    // The open handle follows the file; at its name a folder now stands that neither rename
    // moves (launcher.1.log is a file, launcher.2.log a non-empty folder) and that cannot be
    // opened as a file.
    fs::rename(logs / "launcher.log", logs / "held.log");
    make_non_empty_folder(logs / "launcher.log");
    write_text_file(logs / "launcher.1.log", "older\n");
    make_non_empty_folder(logs / "launcher.2.log");

    write_log(LogLevel::info, LogTarget::launch, message_for_line_of(577, 'd'));  // dropped
    EXPECT_EQ(size_of_file(logs / "held.log"), kPrefilledBytes);
    write_log(LogLevel::info, LogTarget::launch, "small");  // fits under the limit: the old handle takes it
    const std::uint64_t held_size = size_of_file(logs / "held.log");
    EXPECT_GT(held_size, kPrefilledBytes);

    fs::remove_all(logs / "launcher.log");
    fs::remove_all(logs / "launcher.2.log");
    const std::string message = message_for_line_of(577, 'e');
    // The count stands at 1,048,000 + 31 after "small", so 577 more passes the limit. Had the
    // failed reopening reset it, this line would be appended to held.log. With the folders gone,
    // launcher.1.log moves to launcher.2.log and a new launcher.log is made by name.
    write_log(LogLevel::info, LogTarget::launch, message);  // the kept count is still near the limit: it rotates
    EXPECT_EQ(without_time(read_text_file(logs / "launcher.log")), "INFO [launch] " + message + "\n");
    EXPECT_EQ(read_text_file(logs / "launcher.2.log"), "older\n");
    EXPECT_EQ(size_of_file(logs / "held.log"), held_size);
    const std::string held = read_text_file(logs / "held.log");
    EXPECT_EQ(without_time(held.substr(kPrefilledBytes)), "INFO [launch] small\n");
  });
}

TEST(Logger, ConcurrentWritersNeverInterleaveOrLoseLinesAcrossARotation) {
  in_child_process([] {
    TempDir dir;
    const fs::path logs = dir / "logs";
    // Room for about a third of the lines, so the rotation comes while every writer runs.
    fs::create_directories(logs);
    // A line is about 244 bytes, so 3,200 of them take some 780,000. The 250,000 free bytes hold
    // about 1,000 lines, and the rest, about 530,000 bytes, fits in the new file without a second
    // rotation. Line feeds as filler are easy to tell from real lines.
    write_text_file(logs / "launcher.log", std::string(kLogRotateBytes - 250000, '\n'));
    init_logger(dir.path());

    constexpr int kThreads = 8;
    constexpr int kLinesEach = 400;
    const std::string padding(200, '.');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &padding] {
        for (int n = 0; n < kLinesEach; ++n) {
          write_log(LogLevel::info, LogTarget::launch, "writer " + std::to_string(t) + " line " + std::to_string(n) + " " + padding);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();

    EXPECT_FALSE(fs::exists(logs / "launcher.2.log")) << "one rotation only";
    const std::string older = read_text_file(logs / "launcher.1.log");
    const std::size_t prefill_end = older.find_first_not_of('\n');
    ASSERT_NE(prefill_end, std::string::npos);
    ASSERT_EQ(prefill_end, kLogRotateBytes - 250000);
    std::vector<std::string> lines = lines_of(older.substr(prefill_end));
    // The older file comes first, so the joined list is in the order of writing and each writer's
    // numbering can be followed across the rotation.
    for (std::string& line : lines_of(read_text_file(logs / "launcher.log"))) lines.push_back(std::move(line));

    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      int t = -1;
      int n = -1;
      ASSERT_EQ(std::sscanf(without_time(line).c_str(), "INFO [launch] writer %d line %d", &t, &n), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(without_time(line), "INFO [launch] writer " + std::to_string(t) + " line " + std::to_string(n) + " " + padding);
      // With the total of 3,200 checked above, counting up from 0 for each writer shows that no
      // line is missing, doubled or out of order.
      EXPECT_EQ(n, next[t]++) << "each writer's lines keep their order";
    }
  });
}

TEST(Logger, AFailedWriteIsNotCounted) {
  in_child_process([] {
    TempDir dir;
    const fs::path logs = dir / "logs";
    prefill(logs);
    init_logger(dir.path());
    // Writes past 100 bytes beyond the prefilled file fail (EFBIG instead of the signal).
    ::signal(SIGXFSZ, SIG_IGN);
    // A lowered hard limit cannot be raised again without privilege, and both it and the ignored
    // signal belong to the process, so they are confined to the child.
    const rlimit limit{kPrefilledBytes + 100, kPrefilledBytes + 100};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

    write_log(LogLevel::info, LogTarget::launch, message_for_line_of(200));  // only its first 100 bytes land
    EXPECT_EQ(size_of_file(logs / "launcher.log"), kPrefilledBytes + 100);
    // Counted 1,048,000 + 500 fits; had the failed line been counted it would rotate.
    write_log(LogLevel::info, LogTarget::launch, message_for_line_of(500));
    // 1,048,000 + 200 + 500 would be 1,048,700, past 1,048,576; even counting just the 100 bytes
    // that landed would give 1,048,600 and rotate. That launcher.1.log is absent shows neither was
    // counted.
    EXPECT_FALSE(fs::exists(logs / "launcher.1.log"));
  });
}

TEST(Logger, AWriterFailingUnderTheLockStopsTheLog) {
  in_child_process([] {
    TempDir dir;
    init_logger(dir.path());
    write_log(LogLevel::info, LogTarget::launch, "before");
    t_fail_allocations = true;
    write_log(LogLevel::info, LogTarget::launch, "fails while formatting");  // must not throw to its caller
    t_fail_allocations = false;
    // The failure under the lock ends the log from then on: this write is dropped although memory
    // is back, and log_directory reports no logger.
    write_log(LogLevel::info, LogTarget::launch, "after");
    EXPECT_EQ(log_directory(), std::nullopt);
    const std::vector<std::string> lines = lines_of(read_text_file(dir / "logs" / "launcher.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(without_time(lines[0]), "INFO [launch] before");
  });
}

TEST(Logger, ErrorsAreLoggedWhenCreated) {
  in_child_process([] {
    TempDir dir;
    (void)launcher_error_new("EARLY", "before the log is open");
    init_logger(dir.path());
    (void)launcher_error_new("AUTH_REQUIRED", "Войдите снова.");
    (void)launcher_error_recoverable("AUTH_REQUIRED", "Войдите снова.");
    (void)launcher_error_new("AUTH_REQUIRED_NOW", "m");
    (void)launcher_error_new("auth_required", "m");
    (void)launcher_error_new("INVALID_CREDENTIALS", "m");
    (void)launcher_error_new("X", "see the fingerprint");
    const LauncherError kept = launcher_error_new("PASSWORD_INVALID", "Неверный пароль.");
    EXPECT_EQ(kept.code, "PASSWORD_INVALID") << "the record keeps the full texts";
    (void)invalid_response_error();
    (void)network_error(true);

    // The EARLY error is not here, as no logger was set then. The three [REDACTED] lines come from
    // "credential", "fingerprint" and "password" in a code or a message; both are judged as one
    // text, so a keyword in either hides both, while level and target remain.
    const std::vector<std::string> expected = {
        "ERROR [error] AUTH_REQUIRED (retryable): Войдите снова.",
        "ERROR [error] AUTH_REQUIRED_NOW: m",
        "ERROR [error] auth_required: m",
        "ERROR [error] [REDACTED]",
        "ERROR [error] [REDACTED]",
        "ERROR [error] [REDACTED]",
        "ERROR [error] INVALID_RESPONSE: Ответ не соответствует ожидаемому формату.",
        "ERROR [error] NETWORK_TIMEOUT (retryable): Время ожидания безопасного соединения истекло.",
    };
    std::vector<std::string> actual;
    for (const std::string& line : lines_of(read_text_file(dir / "logs" / "launcher.log"))) {
      actual.push_back(without_time(line));
    }
    EXPECT_EQ(actual, expected);
  });
}

}  // namespace
}  // namespace varn
