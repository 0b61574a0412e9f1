#pragma once
// A GNOME Keyring of a test's own: a session bus started for it (no service files, so nothing
// else is started on it) and `gnome-keyring-daemon` on that bus with an unlocked login
// collection as the default one. This process's DBUS_SESSION_BUS_ADDRESS points at it for the
// object's life; both processes are stopped and the address restored afterwards.
//
// One after another in one process is fine: each look of the launcher's code drops everything
// it holds of GDBus's shared session bus (the next look connects afresh, to the bus the
// variable names then) and never uses libsecret's shared service.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace varn::testkit {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The environment a child on this bus gets (HOME, XDG_* folders beneath the test's own).
  std::string environment_line(std::string_view name) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::optional<ScopedEnv> bus_env_;
};

struct BusConnection;

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& address() const { return bus_.address(); }

  // Items whose attributes name the launcher and the protected-secrets key, locked or not.
  int launcher_key_items();
  // Locks the default collection as the desktop's "lock keyring" does; no prompt is involved.
  void lock_default_collection();
  // Unlocks it with the login password, as the desktop does at login; no prompt is involved.
  void unlock_default_collection();
  // Whether unlocking the default collection would have to ask the user (a prompt object
  // comes back); the prompt is never shown.
  bool unlock_needs_prompt();
  // Stops the keyring daemon; the bus stays, with nobody owning the Secret Service's name.
  void stop_daemon();
  // Sends the daemon `signal` alone and waits until it is gone, as when it crashes or the
  // session ends it.
  void kill_daemon(int signal);
  // Starts the daemon again on the same bus and files, unlocked by the login password.
  void restart_daemon();
  // Whether the daemon started for this keyring still runs (nothing on the bus restarts it).
  bool daemon_alive();
  // The `key-id` attribute of each launcher key item, in no particular order.
  std::vector<std::string> launcher_key_ids();
  // The desktop's prompter (`gcr-prompter`) on this bus, showing its dialogs on `display`:
  // started unless it runs (it ends by itself when idle), ready once it owns its bus name.
  void ensure_prompter(const std::string& display);
  // Files every launcher key item as an earlier version did: by the key folder, no key id.
  void file_items_by_folder(const std::string& key_folder);
  // The login password, as the user types it into the prompt.
  static std::string_view password();

 private:
  PrivateSessionBus bus_;
  // Started ready to serve the kit's calls on connection(): the daemon keeps a record of each
  // caller, and a caller's first calls may come before it.
  void start_daemon();
  // The kit's one connection to the bus, for every call of its own: the daemon's record of it
  // outlives each call (a connection per call would be a new caller each time).
  BusConnection& connection();
  std::unique_ptr<BusConnection> connection_;

  pid_t daemon_ = -1;
  pid_t prompter_ = -1;
};

// A Secret Service of the test's own on a private bus, for what GNOME Keyring never does: one
// locked collection whose items a search leaves out, as some services do, one that never
// answers a search, or one that never answers an Unlock. It holds no items; it agrees a
// transfer session but never hands out a secret.
class FakeSecretService {
 public:
  enum class Behaviour { hides_locked_items, never_answers_search, never_answers_unlock };
  explicit FakeSecretService(Behaviour behaviour);
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  const std::string& address() const { return bus_.address(); }
  int searches() const;  // SearchItems calls received
  int unlocks() const;   // Unlock calls received

  struct State;

 private:
  PrivateSessionBus bus_;
  State* state_ = nullptr;
};

}  // namespace varn::testkit
