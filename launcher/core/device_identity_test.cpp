#include "core/device_identity.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protected_secrets.hpp"
#include "platform/user_secret_storage.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::read_text_file;
using testkit::TempDir;
using testkit::write_text_file;

constexpr std::string_view kMachineId = "6f9619ff8b86d011b42d00c04fc964ff";

std::function<SysResult<std::string>()> machine_id(std::string text) {
  return [text] { return SysResult<std::string>(text); };
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(secrets()); }
  fs::path secrets() const { return dir / "data" / "secrets"; }
  fs::path device_file() const { return secrets() / "device.bin"; }
  std::string fingerprint(std::string id = std::string(kMachineId)) {
    auto registration = compute_device_registration(secrets(), machine_id(std::move(id)));
    EXPECT_TRUE(registration.has_value()) << registration.error();
    return registration ? registration->fingerprint : std::string();
  }
  void store_secret(const std::vector<std::uint8_t>& secret) {
    ASSERT_TRUE(protected_secret_write(secrets(), "device", secret).has_value());
  }

  TempDir dir;
};

TEST_F(DeviceIdentityTest, TheFirstCallMakesTheSecretAndLaterCallsReuseIt) {
  auto first = compute_device_registration(secrets(), machine_id(std::string(kMachineId)));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->name, "Linux Launcher");
  EXPECT_EQ(first->os, "Linux x64");
  EXPECT_EQ(first->fingerprint.size(), 64u);
  EXPECT_EQ(first->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto secret = protected_secret_read(secrets(), "device");
  ASSERT_TRUE(secret.has_value() && secret->has_value());
  EXPECT_EQ((*secret)->size(), 32u);
  const std::string stored = read_text_file(device_file());

  EXPECT_EQ(fingerprint(), first->fingerprint);
  EXPECT_EQ(read_text_file(device_file()), stored);  // not rewritten

  // A new installation (the secret removed) is a new device.
  fs::remove(device_file());
  EXPECT_NE(fingerprint(), first->fingerprint);
  EXPECT_TRUE(fs::exists(device_file()));
}

TEST_F(DeviceIdentityTest, KnownAnswersHashTheStoredSecretAndTheMachineIdAsStored) {
  // A secret of another length than 32 is used unchanged and never replaced.
  store_secret({1, 2, 3, 4, 5});
  // Computed independently: SHA-256 of the label, a zero byte, the secret and the id text
  // (checked with both python3 hashlib and openssl dgst).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "10633a397cd63d1ee29219d4955a60f3e1c7d664e5f7a4e6b0650d500cac956b"},
      {"6f9619ff8b86d011b42d00c04fc964ff", "4564d2d0213acec12f9e60f21eb98e68c4840a626c6df1c04e2b09709e0d1cf7"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fingerprint(id), expected);
  }
  auto secret = protected_secret_read(secrets(), "device");
  ASSERT_TRUE(secret.has_value() && secret->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*secret)->view().begin(), (*secret)->view().end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(DeviceIdentityTest, EveryTextFormOfOneIdGivesItsOwnFingerprint) {
  store_secret({9, 9, 9});
  std::set<std::string> seen;
  for (const std::string id : {"6f9619ff8b86d011b42d00c04fc964ff", "6F9619FF8B86D011B42D00C04FC964FF",
                               "6f9619ff-8b86-d011-b42d-00c04fc964ff", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
                               "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"}) {
    SCOPED_TRACE(id);
    seen.insert(fingerprint(id));
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(DeviceIdentityTest, AMachineIdThatIsMissingOrNoUuidIsDeviceIdUnavailable) {
  constexpr std::string_view kUnreadable = "Не удалось получить Linux installation fingerprint.";
  constexpr std::string_view kMalformed = "Linux fingerprint имеет неверный формат.";
  struct Case {
    std::string name;
    std::function<SysResult<std::string>()> source;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"no machine id file", [] { return SysResult<std::string>(sys_fail(SysErrorKind::not_found)); }, kUnreadable},
      {"longer than the cap", machine_id(std::string(128, 'a')), kUnreadable},
      {"not a uuid", machine_id("not-a-uuid"), kMalformed},
      {"empty", machine_id(""), kMalformed},
      {"33 digits", machine_id(std::string(kMachineId) + "0"), kMalformed},
      {"a trailing line feed left in", machine_id(std::string(kMachineId) + "\n"), kMalformed},
      {"braces around the plain form", machine_id("{" + std::string(kMachineId) + "}"), kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = compute_device_registration(secrets(), c.source);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "DEVICE_ID_UNAVAILABLE");
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().recoverable);
  }
}

TEST_F(DeviceIdentityTest, AStoredSecretThatCannotBeReadIsNeverReplaced) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a directory at the name", [&] { fs::create_directory(device_file()); }, "SECURE_STORAGE_INVALID"},
      {"a link at the name", [&] { fs::create_symlink(dir / "nowhere", device_file()); }, "PATH_REPARSE_POINT"},
  };
  // The key exists: these files fail for what they are, not for a key that is gone.
  ASSERT_TRUE(compute_device_registration(secrets(), machine_id(std::string(kMachineId))).has_value());
  fs::remove(device_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto status_before = fs::symlink_status(device_file()).type();
    const std::string content_before = fs::is_regular_file(device_file()) ? read_text_file(device_file()) : "";
    for (int call = 0; call < 2; ++call) {  // every later call fails the same way
      const auto result = compute_device_registration(secrets(), machine_id(std::string(kMachineId)));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.expected);
    }
    EXPECT_EQ(fs::symlink_status(device_file()).type(), status_before);
    if (fs::is_regular_file(device_file())) {
      EXPECT_EQ(read_text_file(device_file()), content_before);
    }
    fs::remove_all(device_file());
  }
}

// Without the key the stored device secret can never be opened again; rather than fail every
// sign-in from now on, the installation becomes a new device, as on a fresh profile.
// Sealed under another key (a keyring switched, another machine's folder restored) or damaged:
// no key will ever open it, so it is made anew instead of failing every sign-in for good. The
// other secrets keep their refusal.
TEST_F(DeviceIdentityTest, ARecordTheKeyInForceCannotOpenIsMadeAnew) {
  const std::string before = fingerprint();
  const std::string good = read_text_file(device_file());
  ASSERT_TRUE(protected_secret_write(secrets(), "session", std::vector<std::uint8_t>{'s'}).has_value());
  // Another data folder's key, in effect: the same record format, sealed under another key.
  TempDir other;
  fs::create_directories(other / "secrets");
  ASSERT_TRUE(protected_secret_write(other / "secrets", "device", std::vector<std::uint8_t>(32, 7)).has_value());
  const std::string foreign = read_text_file(other / "secrets" / "device.bin");
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  struct Row {
    const char* what;
    std::string content;
  };
  const Row rows[] = {{"sealed under another key", foreign}, {"one byte flipped", flipped}, {"not a blob", "not a blob"}};
  std::set<std::string> seen{before};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text_file(device_file(), row.content);
    const std::string made = fingerprint();
    EXPECT_TRUE(seen.insert(made).second) << "a new device each time";
    EXPECT_NE(read_text_file(device_file()), row.content);
    EXPECT_EQ(fingerprint(), made);  // stored: the next call keeps it
    // Only the device record: the session sealed under another key still refuses.
    write_text_file(secrets() / "session.bin", row.content);
    auto session = protected_secret_read(secrets(), "session");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().code, "SECURE_STORAGE_FAILED");
    EXPECT_EQ(read_text_file(secrets() / "session.bin"), row.content);
  }
}

TEST_F(DeviceIdentityTest, AKeyThatIsGoneGivesANewDeviceInsteadOfFailingForGood) {
  const std::string before = fingerprint();
  ASSERT_FALSE(before.empty());
  fs::remove(protected_secret_key_folder(secrets()) / kUserSecretKeyFileName);

  auto after = compute_device_registration(secrets(), machine_id(std::string(kMachineId)));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_NE(after->fingerprint, before);
  EXPECT_EQ(fingerprint(), after->fingerprint);  // and it stays that device
  auto secret = protected_secret_read(secrets(), "device");
  ASSERT_TRUE(secret.has_value() && secret->has_value());
  EXPECT_EQ((*secret)->size(), 32u);
}

TEST(DeviceRegistrationJson, HasExactlyThreeMembersInOrder) {
  const DeviceRegistration registration{std::string(64, 'a'), "Linux Launcher", "Linux x64"};
  EXPECT_EQ(serialize_device_registration(registration).dump(),
            "{\"fingerprint\":\"" + std::string(64, 'a') + "\",\"name\":\"Linux Launcher\",\"os\":\"Linux x64\"}");
}

}  // namespace
}  // namespace varn
