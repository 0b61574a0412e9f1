// The protection key kept by a real GNOME Keyring on a private session bus, and the key file
// where no keyring answers.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protected_secrets.hpp"
#include "testkit/private_keyring.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::PrivateKeyring;
using testkit::PrivateSessionBus;
using testkit::read_text_file;
using testkit::ScopedEnv;
using testkit::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string describe(const Result<std::optional<SecretBytes>>& result) {
  if (!result) return result.error().code;
  if (!*result) return "none";
  const auto view = (*result)->view();
  return "value:" + std::string(view.begin(), view.end());
}

std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class KeyringKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(secrets()); }
  fs::path data() const { return dir / "data"; }
  fs::path secrets() const { return data() / "secrets"; }
  fs::path keys() const { return data() / "keys"; }
  fs::path note() const { return secrets() / ".varn-key-in-keyring"; }
  void write(std::string_view label, std::string_view text) {
    ASSERT_TRUE(protected_secret_write(secrets(), label, bytes_of(text)).has_value());
  }
  std::string read(std::string_view label) { return describe(protected_secret_read(secrets(), label)); }

  TempDir dir;
};

TEST_F(KeyringKeyTest, TheKeyringKeepsTheKeyAndTheDataFolderHoldsNone) {
  PrivateKeyring keyring;
  write("session", R"({"refresh_token":"r1"})");
  write("device", "device secret");
  EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring);
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  EXPECT_EQ(keyring.launcher_key_items(), 1);
  EXPECT_TRUE(fs::exists(note()));

  EXPECT_EQ(read("session"), R"(value:{"refresh_token":"r1"})");
  EXPECT_EQ(read("device"), "value:device secret");
}

TEST_F(KeyringKeyTest, AnExistingKeyFileIsMovedIntoTheKeyringAndNobodyIsSignedOut) {
  // Written where no Secret Service answers: the key file of earlier versions.
  write("session", "signed in");
  write("device", "device secret");
  ASSERT_EQ(files_under(keys()), std::vector<std::string>{"user.key"});
  EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::key_file);

  PrivateKeyring keyring;
  ASSERT_TRUE(protected_secret_settle_key_store(secrets()).has_value());
  EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring);
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  EXPECT_EQ(keyring.launcher_key_items(), 1);
  EXPECT_EQ(read("session"), "value:signed in");
  EXPECT_EQ(read("device"), "value:device secret");
}

TEST_F(KeyringKeyTest, ALockedKeyringRefusesAndNothingIsDeletedOrMadeAgain) {
  PrivateKeyring keyring;
  write("session", "signed in");
  const std::string sealed = read_text_file(secrets() / "session.bin");
  keyring.lock_default_collection();
  // Unlocking would need the user at a prompt; the store never asks for one.
  EXPECT_TRUE(keyring.unlock_needs_prompt());

  EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");
  auto refused = protected_secret_write(secrets(), "device", bytes_of("new device secret"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SECURE_STORAGE_FAILED");
  EXPECT_EQ(refused.error().message,
            "Linux secret storage не смог защитить или открыть credential текущего пользователя.");
  EXPECT_EQ(protected_secret_settle_key_store(secrets()).error().code, "SECURE_STORAGE_FAILED");

  EXPECT_EQ(read_text_file(secrets() / "session.bin"), sealed);
  EXPECT_FALSE(fs::exists(secrets() / "device.bin"));
  EXPECT_FALSE(fs::exists(secrets() / ".varn-key-replaced"));
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  EXPECT_EQ(keyring.launcher_key_items(), 1);
}

TEST_F(KeyringKeyTest, AKeyringThatIsGoneOnceItHeldTheKeyRefusesInsteadOfMakingAKeyFile) {
  PrivateKeyring keyring;
  write("session", "signed in");
  const std::string sealed = read_text_file(secrets() / "session.bin");
  keyring.stop_daemon();

  EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  EXPECT_EQ(read_text_file(secrets() / "session.bin"), sealed);
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
}

// A socket that takes connections and never says a word: a hung session bus.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentBus() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(KeyringKeyTest, WithoutASecretServiceTheKeyFileServesWithItsChecks) {
  struct Row {
    const char* what;
    std::function<std::optional<std::string>(TempDir&, std::optional<PrivateSessionBus>&, std::optional<SilentBus>&)> bus;
  };
  const std::vector<Row> rows = {
      {"no session bus at all", [](TempDir&, auto&, auto&) { return std::optional<std::string>{}; }},
      {"a session bus without a keyring",
       [](TempDir&, std::optional<PrivateSessionBus>& bus, auto&) {
         bus.emplace();
         return std::optional<std::string>(bus->address());
       }},
      {"a session bus that never answers",
       [](TempDir& where, auto&, std::optional<SilentBus>& silent) {
         silent.emplace(where / "silent");
         return std::optional<std::string>("unix:path=" + (where / "silent").string());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir where;
    std::optional<PrivateSessionBus> bus;
    std::optional<SilentBus> silent;
    const auto address = row.bus(where, bus, silent);
    ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", address ? *address : std::string("disabled:"));
    const fs::path folder_secrets = where / "data" / "secrets";
    fs::create_directories(folder_secrets);
    ASSERT_TRUE(protected_secret_write(folder_secrets, "session", bytes_of("signed in")).has_value());
    EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::key_file);
    EXPECT_EQ(files_under(where / "data" / "keys"), std::vector<std::string>{"user.key"});
    EXPECT_FALSE(fs::exists(folder_secrets / ".varn-key-in-keyring"));
    EXPECT_EQ(describe(protected_secret_read(folder_secrets, "session")), "value:signed in");
    // The owner and mode checks still hold for the key file.
    fs::permissions(where / "data" / "keys" / "user.key", fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(describe(protected_secret_read(folder_secrets, "session")), "SECURE_STORAGE_FAILED");
  }
}

}  // namespace
}  // namespace varn
