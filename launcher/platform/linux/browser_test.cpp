#include "platform/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/test_support.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using platform_test::kind_of;
using testkit::ScopedEnv;

// Waits for something the opener does in the background. The limit only keeps a broken run
// from hanging; nothing here measures speed.
template <class Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in `xdg-open` first on PATH: it records its pid, argument count, arguments and where
// its standard streams point, then waits until the test lets it end.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin());
    testkit::write_text_file(bin() / "xdg-open",
                             "#!/bin/sh\n"
                             "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n"
                             "{ echo $$; echo $#; for a in \"$@\"; do echo \"$a\"; done;\n"
                             "  echo \"$s0\"; echo \"$s1\"; echo \"$s2\"; } > \"$VARN_TEST_RECORD.part\"\n"
                             "mv \"$VARN_TEST_RECORD.part\" \"$VARN_TEST_RECORD\"\n"
                             "i=0; while [ ! -e \"$VARN_TEST_RELEASE\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }
  fs::path bin() const { return dir / "bin"; }
  fs::path record() const { return dir / "record"; }
  fs::path release() const { return dir / "release"; }

  testkit::TempDir dir;
  ScopedEnv path_{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv record_{"VARN_TEST_RECORD", (dir / "record").string()};
  ScopedEnv release_{"VARN_TEST_RELEASE", (dir / "release").string()};
};

Url parsed(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : Url{};
}

TEST_F(BrowserTest, PassesTheAddressAsTheOnlyArgumentWithoutAShell) {
  // The query keeps "$", "(", ";" and "|" as they are; quotes and spaces come out escaped.
  const std::string url = "https://example.test/pay?a=1&b=$(touch%20pwned);c=%27x%27%20%22y%22|z";
  ASSERT_EQ(parsed("https://example.test/pay?a=1&b=$(touch pwned);c='x' \"y\"|z").href(), url);
  ASSERT_TRUE(open_in_system_browser(parsed("https://example.test/pay?a=1&b=$(touch pwned);c='x' \"y\"|z")));
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  const std::vector<std::string> lines = lines_of(testkit::read_text_file(record()));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], url);
  for (int stream = 3; stream < 6; ++stream) EXPECT_EQ(lines[static_cast<std::size_t>(stream)], "/dev/null");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // The call returned while the opener still runs; once it ends it is reaped, not left a zombie.
  const fs::path process = "/proc/" + lines[0];
  EXPECT_TRUE(fs::exists(process));
  testkit::write_text_file(release(), "");
  EXPECT_TRUE(eventually([&] { return !fs::exists(process); }));
}

TEST_F(BrowserTest, RefusesHandMadeValuesThatAreNotOneClearArgument) {
  // The parser never yields these; a value put together by hand could.
  auto with_path = [](std::string path) {
    Url url = *parse_url("https://x.test/");
    url.path = std::move(path);
    return url;
  };
  Url option = *parse_url("https://x.test/");
  option.scheme = "--help";
  const std::vector<std::pair<std::string, Url>> cases = {
      {"reads as an option", option},
      {"a line break", with_path("/\nsecond")},
      {"a NUL", with_path(std::string("/\0x", 3))},
      {"a control character", with_path("/\x1b[2J")},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kind_of(open_in_system_browser(url)), "invalid_data");
  }
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(BrowserTest, AMissingOpenerIsAnError) {
  fs::remove(bin() / "xdg-open");
  ScopedEnv only_our_bin("PATH", bin().string());
  EXPECT_FALSE(open_in_system_browser(parsed("https://example.test/")));
}

}  // namespace
}  // namespace varn
