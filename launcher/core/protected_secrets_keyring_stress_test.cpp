// A real GNOME Keyring asked for the protection key over and over, as thousands of starts do,
// while other programs are busy on it: the daemon must never die (GNOME Keyring 42 aborts on a
// new client whose first message is OpenSession; a dead daemon comes back locked, and every
// program on the desktop asks for the password again).
//
// VARN_KEYRING_STRESS_LOOKS and VARN_KEYRING_STRESS_STARTS set the counts (the defaults keep
// the suite cheap on a loaded machine; 2000 each is the full run).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protected_secrets.hpp"
#include "testkit/killable_child.hpp"
#include "testkit/private_keyring.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::KillableChild;
using testkit::PrivateKeyring;
using testkit::TempDir;

int count_from(const char* variable, int fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  const int parsed = std::atoi(value);
  return parsed > 0 ? parsed : fallback;
}

class KeyringStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(secrets());
    const std::string text = "signed in";
    ASSERT_TRUE(protected_secret_write(secrets(), "session", std::vector<std::uint8_t>(text.begin(), text.end())));
    ASSERT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring);
    for (int i = 0; i < 3; ++i) {
      others.push_back(std::make_unique<KillableChild>(VARN_KEYRING_CLIENT, std::vector<std::string>{"busy"}));
      ASSERT_TRUE(others.back()->started());
      ASSERT_EQ(others.back()->next_line(std::chrono::seconds(20)), std::optional<std::string>("busy"));
    }
  }
  fs::path secrets() const { return dir / "data" / "secrets"; }

  TempDir dir;
  PrivateKeyring keyring;  // before the programs busy on it, so it outlives them
  std::vector<std::unique_ptr<KillableChild>> others;
};

TEST_F(KeyringStressTest, ManyLooksInOneProcessNeverKillTheDaemon) {
  const int looks = count_from("VARN_KEYRING_STRESS_LOOKS", 1000);
  for (int i = 0; i < looks; ++i) {
    auto settled = protected_secret_settle_key_store(secrets());
    ASSERT_TRUE(settled.has_value() || keyring.daemon_alive()) << "the keyring daemon died at look " << i;
    ASSERT_TRUE(settled.has_value()) << "look " << i << ": " << settled.error();
    ASSERT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring) << "look " << i;
    if (i % 50 == 0) {
      ASSERT_TRUE(keyring.daemon_alive()) << "the keyring daemon died before look " << i;
    }
  }
  EXPECT_TRUE(keyring.daemon_alive());
  auto session = protected_secret_read(secrets(), "session");
  ASSERT_TRUE(session.has_value() && session->has_value());
}

// A look gives up once the keyring has not answered within its time limit (5 s). Under TSan on
// two loaded cores, with three other programs busy on the daemon, one start can take that long
// with the daemon well: such a start is tried again. One that fails sooner than the limit, or on
// every try, fails the test.
constexpr auto kLookTimeLimit = std::chrono::seconds(5);
constexpr int kTriesOfAStartThatRanOut = 3;

TEST_F(KeyringStressTest, ManyStartsAsSeparateProcessesNeverKillTheDaemon) {
  const int starts = count_from("VARN_KEYRING_STRESS_STARTS", 200);
  for (int i = 0; i < starts; ++i) {
    for (int attempt = 1;; ++attempt) {
      const auto began = std::chrono::steady_clock::now();
      KillableChild start(VARN_KEYRING_CLIENT, {"look", secrets().string()});
      ASSERT_TRUE(start.started());
      const int status = start.wait_for_exit();
      const auto took = std::chrono::steady_clock::now() - began;
      ASSERT_TRUE(keyring.daemon_alive()) << "the keyring daemon died at start " << i;
      if (status == 0) break;
      ASSERT_TRUE(took >= kLookTimeLimit && attempt < kTriesOfAStartThatRanOut)
          << "start " << i << ", try " << attempt << ", after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
          << " ms: " << (start.lines().empty() ? "" : start.lines().front());
    }
  }
}

}  // namespace
}  // namespace varn
