#include "platform/join_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

// What the launch names its socket: the prefix and a lower-case UUID, 50 bytes.
const std::string kName = "Varnolet.Join.6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Connects as the game would, with a path that must fit in the address as it is.
bool connects(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A socket file with nobody listening: what a killed launcher leaves in its folder.
void leave_socket_at(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  ASSERT_LT(text.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, text.data(), text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

// A folder inside `base` whose own path is exactly `length` bytes long.
fs::path folder_of_length(const fs::path& base, std::size_t length) {
  fs::path folder = base;
  while (folder.string().size() < length) {
    const std::size_t left = length - folder.string().size() - 1;
    folder /= std::string(std::min<std::size_t>(left, 60), 'd');
  }
  fs::create_directories(folder);
  return folder;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

enum class Place { runtime, tmpdir, tmp };

struct PlacementCase {
  std::string name;
  std::optional<std::size_t> runtime_length;  // none: XDG_RUNTIME_DIR unset; 0: names a missing folder
  std::optional<bool> tmpdir_exists;          // none: TMPDIR unset
  Place expected;
};
void PrintTo(const PlacementCase& row, std::ostream* out) { *out << row.name; }

class JoinSocketPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(JoinSocketPlacement, TheSocketGoesWhereItsWholePathFitsAndTheGameCanConnect) {
  const PlacementCase& row = GetParam();
  testkit::TempDir runtime_base;
  testkit::TempDir tmpdir_base;
  std::optional<std::string> runtime;
  if (row.runtime_length) {
    runtime = *row.runtime_length == 0 ? (runtime_base / "missing").string()
                                       : folder_of_length(runtime_base.path(), *row.runtime_length).string();
  }
  std::optional<std::string> tmpdir;
  if (row.tmpdir_exists) tmpdir = *row.tmpdir_exists ? tmpdir_base.path().string() : (tmpdir_base / "missing").string();
  testkit::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);
  testkit::ScopedEnv tmpdir_env("TMPDIR", tmpdir);

  auto socket = create_join_socket(kName);
  ASSERT_TRUE(socket.has_value());
  const std::string path = socket->path();
  const fs::path folder = socket->folder();
  const fs::path expected_parent = row.expected == Place::runtime  ? fs::path(*runtime)
                                   : row.expected == Place::tmpdir ? tmpdir_base.path()
                                                                   : fs::path("/tmp");
  EXPECT_EQ(folder.parent_path(), expected_parent);
  EXPECT_EQ(fs::path(path), folder / kName);
  EXPECT_LE(path.size(), 107u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(connects(path));

  socket->close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JoinSocketPlacement,
    ::testing::Values(
        // 35 + "/varnolet-join-XXXXXX/" + 50 is 107 bytes: the longest path an address holds.
        PlacementCase{"LongestRuntimeFolderThatFits", 35, std::nullopt, Place::runtime},
        PlacementCase{"RuntimeFolderOneByteTooDeep", 36, std::nullopt, Place::tmp},
        PlacementCase{"DeepRuntimeFolderUsesTmpdir", 150, true, Place::tmpdir},
        PlacementCase{"DeepRuntimeFolderWithoutTmpdir", 150, std::nullopt, Place::tmp},
        PlacementCase{"MissingRuntimeFolder", 0, std::nullopt, Place::tmp},
        PlacementCase{"NoRuntimeFolderAndAMissingTmpdir", std::nullopt, false, Place::tmp}),
    [](const ::testing::TestParamInfo<PlacementCase>& row) { return row.param.name; });

TEST(StaleJoinFolders, OnlyUnusedPrivateFoldersOfOursGoAndNoLinkIsFollowed) {
  testkit::TempDir runtime;
  testkit::TempDir elsewhere;
  testkit::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  testkit::ScopedEnv tmpdir_env("TMPDIR", runtime.path().string());

  // Left by a launcher that was killed: the folder, its socket file, nobody listening.
  const fs::path left = runtime / "varnolet-join-Aa1Bb2";
  fs::create_directory(left);
  fs::permissions(left, fs::perms::owner_all);
  leave_socket_at(left / kName);
  // In use by a live socket of this process.
  auto live = create_join_socket(kName);
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->folder().parent_path(), runtime.path());
  // A link by our name to a folder of ours with a socket in it.
  const fs::path target = elsewhere / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all);
  leave_socket_at(target / kName);
  fs::create_directory_symlink(target, runtime / "varnolet-join-Cc3Dd4");
  // A folder by our name that holds something else besides a socket.
  const fs::path other_content = runtime / "varnolet-join-Ee5Ff6";
  fs::create_directory(other_content);
  fs::permissions(other_content, fs::perms::owner_all);
  std::ofstream(other_content / "notes.txt") << "kept";
  // Open to others: not one of ours, whatever its name.
  const fs::path open_folder = runtime / "varnolet-join-Gg7Hh8";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  leave_socket_at(open_folder / kName);
  // Made by an earlier release, which took no lock: its socket is still listening.
  const fs::path unlocked_live = runtime / "varnolet-join-Kk1Ll2";
  fs::create_directory(unlocked_live);
  fs::permissions(unlocked_live, fs::perms::owner_all);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = (unlocked_live / kName).string();
    std::memcpy(address.sun_path, text.data(), text.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
  }
  // Names that are not ours.
  const fs::path longer = runtime / "varnolet-join-Ii9Jj0K";
  fs::create_directory(longer);
  fs::permissions(longer, fs::perms::owner_all);
  leave_socket_at(longer / kName);

  EXPECT_GE(remove_stale_join_folders(), 1u);

  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_TRUE(connects(live->path())) << "the live socket was touched";
  EXPECT_TRUE(fs::is_symlink(runtime / "varnolet-join-Cc3Dd4"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(target / kName))) << "the link was followed";
  EXPECT_TRUE(fs::exists(other_content / "notes.txt"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(open_folder / kName)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(longer / kName)));
  EXPECT_TRUE(connects((unlocked_live / kName).string())) << "a socket still listening was removed";
  ::close(listening);

  // Closed, the live socket takes its folder with it.
  const fs::path live_folder = live->folder();
  live->close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(live_folder)));
}

}  // namespace
}  // namespace varn
