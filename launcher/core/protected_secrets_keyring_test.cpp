// The protection key kept by a real GNOME Keyring on a private session bus, and the key file
// where no keyring answers.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include <gtest/gtest.h>

#include "core/protected_secrets.hpp"
#include "testkit/killable_child.hpp"
#include "testkit/private_keyring.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/xtest_display.hpp"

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
  // The key id the note carries, or "" without one.
  std::string noted_key_id() {
    if (!fs::exists(note())) return "";
    const std::string text = read_text_file(note());
    const std::size_t at = text.find("key-id: ");
    return at == std::string::npos ? "" : text.substr(at + 8, 32);
  }
  std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::directory_iterator(folder)) all[entry.path().filename().string()] = read_text_file(entry.path());
    return all;
  }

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

// Locked after the start fetched the key: nothing changes until the next start, which refuses
// and keeps everything as it is.
TEST_F(KeyringKeyTest, ALockedKeyringChangesNothingUntilTheNextStartWhichRefusesAndKeepsAll) {
  PrivateKeyring keyring;
  write("session", "signed in");
  const std::string sealed = read_text_file(secrets() / "session.bin");
  keyring.lock_default_collection();
  // Unlocking needs the user at a prompt; this bus has no prompter, so the next start's prompt
  // fails as a dismissed one does.
  EXPECT_TRUE(keyring.unlock_needs_prompt());
  EXPECT_EQ(read("session"), "value:signed in");
  write("device", "device secret");

  // The next start.
  EXPECT_EQ(protected_secret_settle_key_store(secrets()).error().code, "SECURE_STORAGE_FAILED");
  EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");
  auto refused = protected_secret_write(secrets(), "revisions", bytes_of("new record"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SECURE_STORAGE_FAILED");
  EXPECT_EQ(refused.error().message,
            "Linux secret storage не смог защитить или открыть credential текущего пользователя.");

  EXPECT_EQ(read_text_file(secrets() / "session.bin"), sealed);
  EXPECT_FALSE(fs::exists(secrets() / "revisions.bin"));
  EXPECT_FALSE(fs::exists(secrets() / ".varn-key-replaced"));
  EXPECT_TRUE(fs::exists(note()));
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  EXPECT_EQ(keyring.launcher_key_items(), 1);
}

TEST_F(KeyringKeyTest, AKeyringGoneAfterTheStartChangesNothingAndTheNextStartMakesNoKeyFile) {
  PrivateKeyring keyring;
  write("session", "signed in");
  const std::string sealed = read_text_file(secrets() / "session.bin");
  keyring.stop_daemon();
  EXPECT_EQ(read("session"), "value:signed in");

  for (const char* bus : {"the bus without its keyring", "no bus at all"}) {
    SCOPED_TRACE(bus);
    std::optional<ScopedEnv> no_bus;
    if (std::string_view(bus) == "no bus at all") no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    EXPECT_EQ(protected_secret_settle_key_store(secrets()).error().code, "SECURE_STORAGE_FAILED");
    EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");
    EXPECT_FALSE(protected_secret_write(secrets(), "device", bytes_of("x")));
    EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
    EXPECT_EQ(read_text_file(secrets() / "session.bin"), sealed);
  }
}

// A key file from before and a keyring locked at start (auto-login, another login password):
// the file stays the store, checks and all, and the first start that finds the keyring open
// moves it.
TEST_F(KeyringKeyTest, ALockedKeyringLeavesTheKeyFileTheStoreUntilAStartFindsItOpen) {
  write("session", "signed in");
  const std::string key = read_text_file(keys() / "user.key");
  PrivateKeyring keyring;
  keyring.lock_default_collection();

  ASSERT_TRUE(protected_secret_settle_key_store(secrets()).has_value());
  EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::key_file);
  EXPECT_EQ(read("session"), "value:signed in");
  write("device", "device secret");  // a new sign-in's writes go through too
  EXPECT_EQ(read("device"), "value:device secret");
  EXPECT_EQ(read_text_file(keys() / "user.key"), key);
  EXPECT_FALSE(fs::exists(note()));
  EXPECT_EQ(keyring.launcher_key_items(), 0);
  fs::permissions(keys() / "user.key", fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");  // the file's checks still hold
  fs::permissions(keys() / "user.key", fs::perms::group_read, fs::perm_options::remove);

  keyring.unlock_default_collection();
  EXPECT_EQ(read("session"), "value:signed in");  // still the file: this process looked once
  EXPECT_EQ(keyring.launcher_key_items(), 0);
  ASSERT_TRUE(protected_secret_settle_key_store(secrets()).has_value());  // the next start
  EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring);
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(note()));
  EXPECT_EQ(keyring.launcher_key_items(), 1);
  EXPECT_EQ(read("session"), "value:signed in");
  EXPECT_EQ(read("device"), "value:device secret");
}

// The note left out (an earlier version stopped between storing the key and writing it): the
// start that finds the key writes it, so a later start without the keyring refuses instead of
// making a new key and removing every secret.
TEST_F(KeyringKeyTest, AKeyFoundInTheKeyringWithoutTheNoteWritesItAgain) {
  PrivateKeyring keyring;
  write("session", "signed in");
  fs::remove(note());
  ASSERT_TRUE(protected_secret_settle_key_store(secrets()).has_value());
  EXPECT_TRUE(fs::exists(note()));

  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  EXPECT_EQ(protected_secret_settle_key_store(secrets()).error().code, "SECURE_STORAGE_FAILED");
  EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(secrets() / "session.bin"));
}

// A service that answers "no item" while a collection is locked, and one that never answers a
// search: neither is a lost key. With the note and no key file the start refuses and removes
// nothing; with a key file the file serves.
TEST_F(KeyringKeyTest, NoItemWhileACollectionIsLockedOrNoAnswerIsNotALostKey) {
  using testkit::FakeSecretService;
  write("session", "signed in");
  write("device", "device secret");
  const std::string key = read_text_file(keys() / "user.key");
  struct Row {
    const char* what;
    FakeSecretService::Behaviour behaviour;
    bool key_file;  // else the keyring would hold the key: the note, no file
    const char* session;
  };
  const Row rows[] = {
      {"locked items hidden, the note, no key file", FakeSecretService::Behaviour::hides_locked_items, false,
       "SECURE_STORAGE_FAILED"},
      {"locked items hidden, a key file", FakeSecretService::Behaviour::hides_locked_items, true, "value:signed in"},
      {"no answer to a search, a key file", FakeSecretService::Behaviour::never_answers_search, true,
       "value:signed in"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.key_file) {
      fs::remove(note());
      testkit::write_text_file(keys() / "user.key", key);
      fs::permissions(keys() / "user.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    } else {
      testkit::write_text_file(note(), "kept in the keyring\n");
      fs::remove(keys() / "user.key");
    }
    FakeSecretService service(row.behaviour);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());
    const auto settled = protected_secret_settle_key_store(secrets());
    EXPECT_EQ(settled ? std::string("ok") : settled.error().code, row.key_file ? "ok" : "SECURE_STORAGE_FAILED");
    EXPECT_EQ(read("session"), row.session);
    EXPECT_EQ(read("device"), row.key_file ? "value:device secret" : "SECURE_STORAGE_FAILED");
    EXPECT_GE(service.searches(), 1);
    EXPECT_TRUE(fs::exists(secrets() / "session.bin"));
    EXPECT_TRUE(fs::exists(secrets() / "device.bin"));
    EXPECT_FALSE(fs::exists(secrets() / ".varn-key-replaced"));
    EXPECT_EQ(fs::exists(note()), !row.key_file);
    EXPECT_EQ(files_under(keys()), row.key_file ? std::vector<std::string>{"user.key"} : std::vector<std::string>{});
  }
}

// A start of the launcher as a process of its own: the look, then the session read (written as a
// sign-in does where there is none); "ok" or the first error's code.
std::string start_and_sign_in(const fs::path& secrets) {
  testkit::KillableChild start(VARN_KEYRING_CLIENT, {"sign-in", secrets.string()});
  if (!start.started()) return "not started";
  start.wait_for_exit();
  return start.lines().empty() ? "no answer" : start.lines().front();
}

// "The launcher" killed at each step of storing the key in the keyring, then started without a
// keyring, then with it: no start loses a key, makes a second one or removes a secret, and none
// refuses for want of a key nothing was sealed with. A first key cut short guards nothing: the
// start without a keyring makes a key file, and the next start with it moves that key in (the
// item of the cut-short store stays, unused: another data folder could be using it).
TEST_F(KeyringKeyTest, AKillAtAnyStepOfStoringTheKeyLosesNothing) {
  struct Row {
    const char* job;   // the first key made in the keyring, or a key file moved there
    const char* step;  // where the kill falls
    bool bus;          // the start without a keyring has a session bus (with no Secret Service on it)
    const char* without_keyring;  // what that start says
    bool file_after;   // whether it leaves a key file
    int items;         // the launcher's items in the keyring at the end
  };
  const Row rows[] = {
      {"first-key", "keyring_note_written", false, "ok", true, 1},
      {"first-key", "keyring_key_stored", true, "ok", true, 2},
      {"first-key", "keyring_key_checked", false, "ok", true, 2},
      {"first-key", "keyring_key_checked", true, "ok", true, 2},
      {"move", "keyring_note_written", true, "ok", true, 1},
      {"move", "keyring_key_stored", false, "ok", true, 1},
      {"move", "keyring_key_checked", true, "ok", true, 1},
      {"move", "key_file_removed", false, "SECURE_STORAGE_FAILED", false, 1},
      {"move", "key_file_removed", true, "SECURE_STORAGE_FAILED", false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.job) + " killed at " + row.step + (row.bus ? ", a bus without a keyring" : ", no bus"));
    TempDir where;
    const fs::path folder = where / "data" / "secrets";
    const fs::path key_folder = where / "data" / "keys";
    fs::create_directories(folder);
    const bool move = std::string_view(row.job) == "move";
    if (move) {
      ASSERT_TRUE(protected_secret_write(folder, "session", bytes_of("signed in")).has_value());  // no keyring yet
    }

    PrivateKeyring keyring;
    {
      testkit::KillableChild launcher(VARN_KEY_STEPS, {folder.string(), row.job, row.step});
      ASSERT_TRUE(launcher.started());
      bool stopped = false;
      while (auto line = launcher.next_line(std::chrono::seconds(20))) {
        if (*line == std::string("stopped ") + row.step) {
          stopped = true;
          break;
        }
      }
      ASSERT_TRUE(stopped) << "never reached the step";
      launcher.kill_now();
    }
    EXPECT_TRUE(fs::exists(folder / ".varn-key-in-keyring"));  // the note always comes first

    {
      SCOPED_TRACE("a start without a keyring");
      std::optional<PrivateSessionBus> bus;
      std::optional<ScopedEnv> no_bus;
      if (row.bus) {
        bus.emplace();
      } else {
        no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
      }
      EXPECT_EQ(start_and_sign_in(folder), row.without_keyring);
      EXPECT_EQ(files_under(key_folder), row.file_after ? std::vector<std::string>{"user.key"} : std::vector<std::string>{});
      // A note is left only where it still guards something: a move's, over the session.
      EXPECT_EQ(fs::exists(folder / ".varn-key-in-keyring"), move);
    }
    {
      SCOPED_TRACE("a start with the keyring");
      EXPECT_EQ(start_and_sign_in(folder), "ok");
      ASSERT_TRUE(protected_secret_settle_key_store(folder).has_value());
      EXPECT_EQ(describe(protected_secret_read(folder, "session")), "value:signed in");
      EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring);
      EXPECT_EQ(files_under(key_folder), std::vector<std::string>{});
      EXPECT_EQ(keyring.launcher_key_items(), row.items);
      EXPECT_FALSE(fs::exists(folder / ".varn-key-replaced"));
      EXPECT_EQ(files_under(folder), (std::vector<std::string>{".varn-key-in-keyring", "session.bin"}));
    }
  }
}

// The key in keyring A; a start with another Secret Service (another desktop session, a reset
// login keyring: unlocked, without the item) keeps every file and refuses; back on A the session
// is there; the data folder moved, it is found by its id and the session is still there.
TEST_F(KeyringKeyTest, AKeyringWithoutTheNotedKeyIsNotHereAndTheOneThatHoldsItRestoresTheSession) {
  PrivateKeyring keyring_a;
  write("session", "signed in");
  write("device", "device secret");
  const std::string id = noted_key_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(keyring_a.launcher_key_ids(), std::vector<std::string>{id});  // the note and the item agree
  const auto before = contents(secrets());
  {
    PrivateKeyring keyring_b;
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE("a start with keyring B, #" + std::to_string(start));
      const auto settled = protected_secret_settle_key_store(secrets());
      ASSERT_FALSE(settled.has_value());
      EXPECT_EQ(settled.error().code, "SECURE_STORAGE_FAILED");
      EXPECT_EQ(read("session"), "SECURE_STORAGE_FAILED");
      EXPECT_EQ(read("device"), "SECURE_STORAGE_FAILED");
      EXPECT_FALSE(protected_secret_write(secrets(), "revisions", bytes_of("r")).has_value());
      EXPECT_EQ(contents(secrets()), before);
      EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
      EXPECT_EQ(keyring_b.launcher_key_items(), 0);
    }
  }
  ASSERT_TRUE(protected_secret_settle_key_store(secrets()).has_value());  // back on A
  EXPECT_EQ(read("session"), "value:signed in");
  EXPECT_EQ(read("device"), "value:device secret");

  const fs::path moved = dir / "moved" / "data";
  fs::create_directories(moved.parent_path());
  fs::rename(data(), moved);
  const fs::path moved_secrets = moved / "secrets";
  ASSERT_TRUE(protected_secret_settle_key_store(moved_secrets).has_value());
  EXPECT_EQ(describe(protected_secret_read(moved_secrets, "session")), "value:signed in");
  EXPECT_EQ(describe(protected_secret_read(moved_secrets, "device")), "value:device secret");
  EXPECT_EQ(keyring_a.launcher_key_items(), 1);
  EXPECT_FALSE(fs::exists(moved / "keys" / "user.key"));
}

// An item filed by the key folder alone (an earlier version's, or one whose id an adoption cut
// short never added), under a note of an earlier version (no id) or one that already names the
// id: the start finds it by the folder and records the key's id in the item and the note, so a
// later move of the data folder keeps the key. Each start is a process of its own.
TEST_F(KeyringKeyTest, AnItemFiledByTheFolderAloneIsFoundAndGetsTheId) {
  PrivateKeyring keyring;
  write("session", "signed in");
  const std::string id = noted_key_id();
  ASSERT_EQ(id.size(), 32u);
  const std::string old_note = "The protected secrets key is kept in the desktop keyring.\n";
  for (const bool note_has_id : {false, true}) {
    SCOPED_TRACE(note_has_id ? "the note names the id" : "a note of an earlier version");
    testkit::write_text_file(note(), note_has_id ? old_note + "key-id: " + id + "\n" : old_note);
    keyring.file_items_by_folder(keys().string());
    ASSERT_EQ(keyring.launcher_key_ids(), std::vector<std::string>{""});

    EXPECT_EQ(start_and_sign_in(secrets()), "ok");
    EXPECT_EQ(noted_key_id(), id);
    EXPECT_EQ(keyring.launcher_key_ids(), std::vector<std::string>{id});
    EXPECT_EQ(keyring.launcher_key_items(), 1);
    EXPECT_EQ(files_under(keys()), std::vector<std::string>{});
  }
}

// The first store of a fresh profile stopped after its note, and the keyring locked since (or
// refusing the item): nothing was sealed under that key, so the profile takes a key file, as
// where no keyring answers, instead of refusing for as long as the keyring stays locked.
TEST_F(KeyringKeyTest, AFreshProfileWhoseFirstStoreMetALockedKeyringTakesAKeyFile) {
  PrivateKeyring keyring;
  testkit::write_text_file(note(), "The protected secrets key is kept in the desktop keyring.\n"
                                   "key-id: 0123456789abcdef0123456789abcdef\n");
  keyring.lock_default_collection();
  ASSERT_TRUE(protected_secret_settle_key_store(secrets()).has_value());
  write("session", "signed in");
  EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::key_file);
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{"user.key"});
  EXPECT_FALSE(fs::exists(note()));
  EXPECT_EQ(read("session"), "value:signed in");
  EXPECT_EQ(keyring.launcher_key_items(), 0);
}

// The key only in a keyring locked at start (an automatic login, "lock keyring"): the start asks
// the desktop's own prompter to unlock it, and waits while the user answers (longer than any
// exchange's time limit). Dismissed, the start refuses with SECURE_STORAGE_FAILED's message and
// keeps everything; the next action that needs the key asks again.
TEST_F(KeyringKeyTest, ALockedKeyringIsUnlockedThroughTheDesktopsPromptWhenTheKeyIsNeeded) {
  PrivateKeyring keyring;
  write("session", "signed in");
  const auto before = contents(secrets());
  keyring.lock_default_collection();
  testkit::XtestDisplay display;
  ASSERT_FALSE(display.name().empty());

  keyring.ensure_prompter(display.name());
  auto start = std::async(std::launch::async, [&] { return protected_secret_settle_key_store(secrets()); });
  ASSERT_TRUE(display.wait_for_window(std::chrono::seconds(30))) << "no prompt was shown";
  display.press("Escape");
  ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto dismissed = start.get();
  ASSERT_FALSE(dismissed.has_value());
  EXPECT_EQ(dismissed.error().code, "SECURE_STORAGE_FAILED");
  EXPECT_EQ(dismissed.error().message,
            "Linux secret storage не смог защитить или открыть credential текущего пользователя.");
  EXPECT_EQ(contents(secrets()), before);
  EXPECT_EQ(files_under(keys()), std::vector<std::string>{});

  keyring.ensure_prompter(display.name());
  auto sign_in = std::async(std::launch::async, [&] { return read("session"); });
  ASSERT_TRUE(display.wait_for_window(std::chrono::seconds(30))) << "the next action did not ask again";
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the user takes a while
  EXPECT_EQ(sign_in.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  display.type(PrivateKeyring::password());
  display.press("Return");
  ASSERT_EQ(sign_in.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(sign_in.get(), "value:signed in");
  EXPECT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring);
  EXPECT_FALSE(keyring.unlock_needs_prompt());
  EXPECT_EQ(contents(secrets()), before);
}

// Runs `work` on a thread of its own that nobody joins: a wait that never ends fails the test
// instead of hanging it in a future's destructor. `work` must hold copies of what it uses.
template <class Work>
auto detached(Work work) {
  using Value = decltype(work());
  auto promise = std::make_shared<std::promise<Value>>();
  auto future = promise->get_future();
  std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
  return future;
}

// The daemon killed (or ended) while its unlock prompt is on screen sends no answer: the start's
// look, a device read and a session write asked meanwhile all end within moments, refused, with
// nothing changed; the next action asks again and, with a daemon back, gets the key.
TEST_F(KeyringKeyTest, ADaemonGoneUnderItsUnlockPromptEndsEveryWait) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    testkit::XtestDisplay display;  // each its own, so the window waited for is this prompt
    ASSERT_FALSE(display.name().empty());
    TempDir where;
    const fs::path folder = where / "data" / "secrets";
    fs::create_directories(folder);
    PrivateKeyring keyring;
    ASSERT_TRUE(protected_secret_write(folder, "session", bytes_of("signed in")).has_value());
    ASSERT_TRUE(protected_secret_write(folder, "device", bytes_of("device secret")).has_value());
    const auto before = contents(folder);
    keyring.lock_default_collection();
    keyring.ensure_prompter(display.name());

    auto start = detached([folder] { return protected_secret_settle_key_store(folder); });
    ASSERT_TRUE(display.wait_for_window(std::chrono::seconds(30))) << "no prompt was shown";
    auto device = detached([folder] { return describe(protected_secret_read(folder, "device")); });
    auto session = detached([folder] {
      auto written = protected_secret_write(folder, "session", bytes_of("signed in again"));
      return written ? std::string("ok") : written.error().code;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both queued behind the look
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    keyring.kill_daemon(signal);

    const auto answered_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ASSERT_EQ(start.wait_until(answered_by), std::future_status::ready) << "the look still waits";
    ASSERT_EQ(device.wait_until(answered_by), std::future_status::ready) << "the device read still waits";
    ASSERT_EQ(session.wait_until(answered_by), std::future_status::ready) << "the session write still waits";
    const auto settled = start.get();
    EXPECT_EQ(settled ? std::string("ok") : settled.error().code, "SECURE_STORAGE_FAILED");
    EXPECT_EQ(device.get(), "SECURE_STORAGE_FAILED");
    EXPECT_EQ(session.get(), "SECURE_STORAGE_FAILED");
    EXPECT_EQ(contents(folder), before);
    EXPECT_EQ(files_under(where / "data" / "keys"), std::vector<std::string>{});

    keyring.restart_daemon();  // unlocked by the login, as at the next login
    EXPECT_EQ(describe(protected_secret_read(folder, "session")), "value:signed in");
    EXPECT_EQ(contents(folder), before);
  }
}

// A service that never answers Unlock: the call has the exchanges' time limit, not D-Bus's 25 s,
// and a read asked meanwhile takes the same answer.
TEST_F(KeyringKeyTest, AnUnlockNeverAnsweredEndsAtTheTimeLimit) {
  using testkit::FakeSecretService;
  write("session", "signed in");
  fs::remove(keys() / "user.key");
  testkit::write_text_file(note(), "The protected secrets key is kept in the desktop keyring.\n");
  const auto before = contents(secrets());
  FakeSecretService service(FakeSecretService::Behaviour::never_answers_unlock);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());

  const auto asked = std::chrono::steady_clock::now();
  auto start = detached([folder = secrets()] { return protected_secret_settle_key_store(folder); });
  while (service.unlocks() == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service.unlocks(), 1);
  auto session = detached([folder = secrets()] { return describe(protected_secret_read(folder, "session")); });
  // Well past the 5 s limit and well short of D-Bus's own 25 s.
  const auto answered_by = asked + std::chrono::seconds(15);
  ASSERT_EQ(start.wait_until(answered_by), std::future_status::ready) << "Unlock held the start";
  ASSERT_EQ(session.wait_until(answered_by), std::future_status::ready) << "the read still waits";
  const auto settled = start.get();
  EXPECT_EQ(settled ? std::string("ok") : settled.error().code, "SECURE_STORAGE_FAILED");
  EXPECT_EQ(session.get(), "SECURE_STORAGE_FAILED");
  EXPECT_EQ(contents(secrets()), before);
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
