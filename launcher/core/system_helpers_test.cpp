/*
 * Runs the system wrappers against the real operating system: real files, real free space and a
 * real child process for the browser. PATH is the one thing the browser tests control: they point
 * it at a temporary folder that is either empty or holds a recording script, so the opener found
 * there decides the outcome. Failures are compared by error code, and mostly by message and
 * recoverable flag too, so rewording a message in the wrappers means changing it here as well.
 */
#include "core/system_helpers.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/url.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::read_text_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_text_file;

// Folds a status into one string, so a failed comparison prints the error code that came back
// instead of a bare false.
std::string outcome(const Status& status) { return status ? "ok" : status.error().code; }

// A text that does not parse fails the test here, but the helper still has to return something, so
// it hands back an empty Url. That has no https scheme, so open_in_browser refuses it and nothing
// is started.
Url parsed_url(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : Url{};
}

TEST(OpenInBrowser, RefusesEveryOtherSchemeWithoutStartingAnything) {
  // With nothing on PATH, an attempt to start the browser would report BROWSER_UNAVAILABLE.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  // "httpsx" is here to catch a prefix comparison: it begins with "https" but is not equal to it.
  for (const std::string url : {"http://example.com/", "mailto:player@example.com", "file:///etc/passwd",
                                "httpsx://example.com/", "javascript:alert(1)", "wss://example.com/"}) {
    SCOPED_TRACE(url);
    const auto result = open_in_browser(parsed_url(url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "URL_FORBIDDEN");
    EXPECT_EQ(result.error().message, "Разрешено открывать только HTTPS-страницы.");
    EXPECT_FALSE(result.error().recoverable);
  }
  // A URL value that never came from the parser (no scheme at all) is refused the same way.
  EXPECT_EQ(outcome(open_in_browser(Url{})), "URL_FORBIDDEN");
}

// The scheme check passes here, so the error can only come from the failed start. Unlike
// URL_FORBIDDEN it is recoverable.
TEST(OpenInBrowser, AMissingOpenerIsARecoverableBrowserUnavailable) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  const auto result = open_in_browser(parsed_url("HTTPS://Example.com/pay"));  // parsing lower-cases the scheme
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "BROWSER_UNAVAILABLE");
  EXPECT_EQ(result.error().message, "Не удалось открыть браузер. Откройте страницу вручную.");
  EXPECT_TRUE(result.error().recoverable);
}

// A stand-in opener on PATH that writes its argument count and arguments to `record`.
struct RecordingOpener {
  RecordingOpener() {
    // The script writes to a ".part" name and then renames it, so the waiting test never reads a
    // half-written record. It calls /bin/mv by its full path because PATH holds nothing but this
    // folder.
    write_text_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() +
                                          ".part'\nexec /bin/mv '" + record.string() + ".part' '" + record.string() +
                                          "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  // The opener runs on its own; wait for its record (bounded, so a broken opener fails the
  // test rather than hanging it).
  std::string wait_for_record() const {
    // At most 3000 waits of 10 ms, about 30 seconds in all. After that the placeholder text below
    // makes the comparison fail with a readable reason.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(record) ? read_text_file(record) : "<the fake opener never ran>";
  }
  // The order of these members matters: `record` and `path` are both built from `bin`. All three
  // are ready before the constructor body runs, which is why it can use `bin` and `record`.
  TempDir bin;
  fs::path record = bin / "record";
  ScopedEnv path{"PATH", bin.path().string()};
};

TEST(OpenInBrowser, HandsTheSerialisationToTheOpenerAsItsOnlyArgument) {
  struct Case {
    std::string name;
    std::string input;
    std::string opened;
  };
  const std::vector<Case> cases = {
      // Shell syntax would run (and create "pwned") if the URL went through a shell.
      {"shell syntax stays inside the one argument", "https://example.com/a?q=1&r=$(touch%20pwned);x'y#frag",
       "https://example.com/a?q=1&r=$(touch%20pwned);x%27y#frag"},
      {"what opens is the normalised form, not the text given", "HTTPS://Example.COM:443/a b/../c?x=1 2",
       "https://example.com/c?x=1%202"},
      {"an international host opens in its ASCII form", "https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOpener opener;
    ASSERT_EQ(outcome(open_in_browser(parsed_url(c.input))), "ok");
    EXPECT_EQ(opener.wait_for_record(), "1\n" + c.opened + "\n");
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(AtomicReplaceFile, ReplacesOrFailsWithTheSourceInPlace) {
  TempDir dir;
  write_text_file(dir / "destination", "old");
  write_text_file(dir / "source", "new");
  ASSERT_EQ(outcome(atomic_replace_file(dir / "source", dir / "destination")), "ok");
  EXPECT_EQ(read_text_file(dir / "destination"), "new");
  EXPECT_FALSE(fs::exists(dir / "source"));

  // The first replacement moved the source away, so it has to be written again. This one file then
  // serves both failing cases, which works only because a failed replacement leaves it in place.
  write_text_file(dir / "source", "again");
  fs::create_directory(dir / "busy");
  write_text_file(dir / "busy" / "inside", "x");
  const std::vector<std::pair<std::string, fs::path>> failing = {
      {"a non-empty folder as destination", dir / "busy"},
      {"a destination in a missing folder", dir / "missing" / "destination"},
  };
  for (const auto& [name, destination] : failing) {
    SCOPED_TRACE(name);
    const auto result = atomic_replace_file(dir / "source", destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "ATOMIC_REPLACE_FAILED");
    EXPECT_EQ(result.error().message, "Linux не смог атомарно заменить проверенный файл.");
    EXPECT_FALSE(result.error().recoverable);
    EXPECT_EQ(read_text_file(dir / "source"), "again");
  }
  // Here the destination is valid and the source is what is missing; the error code is the same.
  EXPECT_EQ(outcome(atomic_replace_file(dir / "gone", dir / "destination")), "ATOMIC_REPLACE_FAILED");
}

// A rename cannot cross file systems, while a copy could. Success here would therefore mean that
// the replacement had fallen back to copying, which is not a single step.
TEST(AtomicReplaceFile, RefusesToCopyAcrossFileSystems) {
  TempDir dir;
  struct stat here {}, shm {};
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  // The name borrows the temporary folder's own name, so that runs side by side do not meet in the
  // shared /dev/shm.
  const fs::path other = fs::path("/dev/shm") / ("varnolet-test-" + dir.path().filename().string());
  write_text_file(dir / "source", "new");
  EXPECT_EQ(outcome(atomic_replace_file(dir / "source", other)), "ATOMIC_REPLACE_FAILED");
  EXPECT_EQ(read_text_file(dir / "source"), "new");
  EXPECT_FALSE(fs::exists(other));
  // Cleans up if the replacement wrongly succeeded, since this path lies outside `dir`; removing a
  // missing file is not an error. The checks above are EXPECT, not ASSERT, so that a failure still
  // gets this far.
  fs::remove(other);
}

TEST(AvailableDiskSpace, MeasuresAnExistingPathAndRefusesAMissingOne) {
  TempDir dir;
  auto bytes = available_disk_space(dir.path());
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_GT(*bytes, 0u);
  const auto missing = available_disk_space(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "DISK_SPACE_UNAVAILABLE");
  EXPECT_EQ(missing.error().message, "Не удалось проверить свободное место.");
  EXPECT_FALSE(missing.error().recoverable);
}

TEST(VerifyAuthenticode, FailsClosedForEveryFile) {
  TempDir dir;
  write_text_file(dir / "component.dll", "MZ");
  // The verdict must not depend on the arguments: the wrapper looks at neither the file nor the
  // publisher.
  for (const std::string publisher : {"Varnolet", ""}) {
    SCOPED_TRACE(publisher);
    const auto result = verify_authenticode(dir / "component.dll", publisher);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "CODE_SIGNATURE_INVALID");
    EXPECT_EQ(result.error().message,
              "Подпись компонента, publisher или cached revocation verification не прошли Linux trust policy.");
    EXPECT_FALSE(result.error().recoverable);
  }
}

}  // namespace
}  // namespace varn
