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

std::string outcome(const Status& status) { return status ? "ok" : status.error().code; }

TEST(OpenInBrowser, RefusesEveryOtherSchemeWithoutStartingAnything) {
  // With nothing on PATH, an attempt to start the browser would report BROWSER_UNAVAILABLE.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  for (const std::string url : {"http://example.com/", "mailto:player@example.com", "file:///etc/passwd",
                                "https", "httpsx://example.com/", "HTTPS://example.com/", ""}) {
    SCOPED_TRACE(url);
    const auto result = open_in_browser(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "URL_FORBIDDEN");
    EXPECT_EQ(result.error().message, "Разрешено открывать только HTTPS-страницы.");
    EXPECT_FALSE(result.error().recoverable);
  }
}

TEST(OpenInBrowser, AMissingOpenerIsARecoverableBrowserUnavailable) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  const auto parsed = parse_url("HTTPS://Example.com/pay");  // parsing lower-cases the scheme
  ASSERT_TRUE(parsed.has_value());
  const auto result = open_in_browser(parsed->href());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "BROWSER_UNAVAILABLE");
  EXPECT_EQ(result.error().message, "Не удалось открыть браузер. Откройте страницу вручную.");
  EXPECT_TRUE(result.error().recoverable);
}

TEST(OpenInBrowser, HandsTheUrlToTheOpenerAsItsOnlyArgument) {
  TempDir bin;
  const fs::path record = bin / "record";
  // Shell syntax in the URL would run (and create "pwned") if the URL went through a shell.
  const std::string url = "https://example.com/a?q=1&r=$(touch%20pwned);x'y#frag";
  write_text_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record.string() +
                                        ".part'\nexec /bin/mv '" + record.string() + ".part' '" + record.string() +
                                        "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string());
  ASSERT_EQ(outcome(open_in_browser(url)), "ok");
  // The opener runs on its own; wait for its record (bounded, so a broken opener fails the
  // test rather than hanging it).
  for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record)) << "the fake opener never ran";
  EXPECT_EQ(read_text_file(record), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(AtomicReplaceFile, ReplacesOrFailsWithTheSourceInPlace) {
  TempDir dir;
  write_text_file(dir / "destination", "old");
  write_text_file(dir / "source", "new");
  ASSERT_EQ(outcome(atomic_replace_file(dir / "source", dir / "destination")), "ok");
  EXPECT_EQ(read_text_file(dir / "destination"), "new");
  EXPECT_FALSE(fs::exists(dir / "source"));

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
  EXPECT_EQ(outcome(atomic_replace_file(dir / "gone", dir / "destination")), "ATOMIC_REPLACE_FAILED");
}

TEST(AtomicReplaceFile, RefusesToCopyAcrossFileSystems) {
  TempDir dir;
  struct stat here {}, shm {};
  if (stat(dir.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  const fs::path other = fs::path("/dev/shm") / ("varnolet-test-" + dir.path().filename().string());
  write_text_file(dir / "source", "new");
  EXPECT_EQ(outcome(atomic_replace_file(dir / "source", other)), "ATOMIC_REPLACE_FAILED");
  EXPECT_EQ(read_text_file(dir / "source"), "new");
  EXPECT_FALSE(fs::exists(other));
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
