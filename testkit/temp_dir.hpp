#pragma once
// A fresh folder per test, removed with everything in it afterwards.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varn::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores it afterwards. Only
// while no other thread runs: a fixture's environment belongs in a ScopedEnvironment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Several variables at once, for a fixture that sets them as its first member: before it
// starts any thread, and restored (last first) after every thread it started has ended. The
// environment is not safe to change while another thread may read it (a getenv in GIO, in a
// pool job) runs.
using EnvironmentValues = std::vector<std::pair<std::string, std::optional<std::string>>>;
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const EnvironmentValues& values);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::deque<ScopedEnv> set_;
};

void write_text_file(const std::filesystem::path& path, std::string_view text);
std::string read_text_file(const std::filesystem::path& path);

}  // namespace varn::testkit
