#pragma once
// A GNOME Keyring of a test's own: a session bus started for it (no service files, so nothing
// else is started on it) and `gnome-keyring-daemon` on that bus with an unlocked login
// collection as the default one. This process's DBUS_SESSION_BUS_ADDRESS points at it for the
// object's life; both processes are stopped and the address restored afterwards.
//
// One keyring per test process: GLib keeps the first session bus a process reaches for the
// rest of its life, so a second keyring would never be asked. ctest runs each case in its own
// process; a second PrivateKeyring in one process fails the test rather than mislead it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
  // Whether unlocking the default collection would have to ask the user (a prompt object
  // comes back); the prompt is never shown.
  bool unlock_needs_prompt();
  // Stops the keyring daemon; the bus stays, with nobody owning the Secret Service's name.
  void stop_daemon();

 private:
  PrivateSessionBus bus_;
  pid_t daemon_ = -1;
};

}  // namespace varn::testkit
