/*
 * Gives a test its own D-Bus session bus and a Secret Service on it, so the desktop's keyring
 * stays out of the way. PrivateSessionBus starts dbus-daemon and learns its address.
 * PrivateKeyring runs a real gnome-keyring-daemon there, waits until it serves requests, then
 * inspects, locks and unlocks it over one kept connection. FakeSecretService claims the same bus
 * name from a GLib main loop on its own thread, and can leave chosen calls unanswered. Child
 * processes are started by spawn with an explicit environment, and trouble is reported as a gtest
 * failure, not an exception.
 */
#include "testkit/private_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varn::testkit {

// One connection to a test's bus, for the test kit's own calls.
struct BusConnection {
  // Null when connecting failed; call then returns null at once, so callers need only check the
  // reply.
  GDBusConnection* raw = nullptr;
  explicit BusConnection(const std::string& address) {
    GError* error = nullptr;
    // Opened by address, this connection belongs to the object alone, unlike the shared one from
    // g_bus_get, so the destructor can close it without cutting off other users. The message-bus
    // flag makes GLib do the Hello exchange that gives it a unique name.
    raw = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) {
      ADD_FAILURE() << "test bus: " << error->message;
      g_error_free(error);
    }
    // With exit-on-close set, the loss of the bus would end the whole test process.
    if (raw) g_dbus_connection_set_exit_on_close(raw, FALSE);
  }
  ~BusConnection() {
    if (raw) {
      g_dbus_connection_close_sync(raw, nullptr, nullptr);
      g_object_unref(raw);
    }
  }
  // The reply, or none on an error (described in `why` when given).
  GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                 GVariant* parameters, std::string* why = nullptr) {
    if (!raw) return nullptr;
    GError* error = nullptr;
    // The no-auto-start flag keeps the bus from launching a service just to answer, and 5000 ms
    // bounds the wait. The caller owns the reply and must unref it.
    GVariant* reply = g_dbus_connection_call_sync(raw, destination, path, interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (error) {
      if (why) *why = error->message;
      g_error_free(error);
    }
    return reply;
  }
};

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// gnome-keyring makes no login collection for an empty password on --unlock.
constexpr std::string_view kLoginPassword = "varnolet-test";

// Starts `argv` with exactly `env`, its standard input from `input_fd` (or /dev/null) and its
// standard output into `output_fd` (or /dev/null). Everything is built before the fork.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int input_fd, int output_fd) {
  // The arrays borrow the strings' own storage, which stays valid until execve. The const_cast
  // only satisfies the signature; nothing writes through these pointers.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The parent gets the child's pid, or -1 when the fork failed, which the stopping code treats as
  // no process. Linux ties the parent-death signal set below to the forking thread, so call this
  // from a thread that outlives the child.
  pid_t child = ::fork();
  if (child != 0) return child;
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(input_fd >= 0 ? input_fd : null_fd, 0);
  ::dup2(output_fd >= 0 ? output_fd : null_fd, 1);
  ::dup2(null_fd, 2);
  ::setpgid(0, 0);  // its own group, so the stop reaches whatever it forked
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // and gone with a test that dies without cleaning up
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Asks the process and its group to end, then forces them. The pid is signalled on its own as well
// because the group does not exist until the child has run setpgid. Setting the caller's pid to -1
// makes a second call do nothing and keeps a reused pid from being signalled.
void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int status = 0;
  // 200 tries 10 ms apart give the process about two seconds before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // anything of its group left behind
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Returns the object path behind the "default" alias. "/" is the Secret Service's way of saying no
// object, and a failed call gives the same value, so a caller that polls handles both alike.
std::string default_collection(BusConnection& bus) {
  GVariant* reply = bus.call(kSecretsName, kSecretsPath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"));
  if (!reply) return "/";
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // The "&o" format lends a pointer into the reply, so the path is copied before the unref.
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  // These folders back the variables that environment_line hands out. "run" is narrowed to its
  // owner below, as the XDG rules ask of a runtime directory.
  for (const char* sub : {"home", "run", "data", "config", "cache"}) fs::create_directories(dir_ / sub);
  ::chmod((dir_ / "run").c_str(), 0700);
  const fs::path config = dir_ / "bus.conf";
  // The policy lets clients own names freely, which the keyring daemon, the prompter and the fake
  // service need in order to claim theirs.
  write_text_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:path=" +
                              (dir_ / "bus").string() +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>\n");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // The daemon prints its address on descriptor 1, which is the pipe's write end. --nofork keeps
  // pid_ the daemon itself, so stopping that pid stops the bus.
  pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nosyslog",
                "--print-address=1"},
               {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string()}, -1, out[1]);
  ::close(out[1]);
  // The parent's write end is closed by now, so a daemon that dies early gives end of file and an
  // empty line instead of a read that never returns.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line.empty()) {
    ADD_FAILURE() << "dbus-daemon printed no address";
    return;
  }
  // Stays empty on the failure paths above; PrivateKeyring and FakeSecretService check for that
  // and start nothing.
  address_ = line;
  bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
  // Undone in the reverse order of the constructor: the environment entry goes first, then the bus
  // it points to.
  bus_env_.reset();
  stop_process(pid_);
}

// Yields a "NAME=value" entry for a child's environment. A name that matches none of the
// comparisons falls through to the bus address line, so callers must pass only names handled here.
std::string PrivateSessionBus::environment_line(std::string_view name) const {
  const std::string key(name);
  if (key == "HOME") return "HOME=" + (dir_ / "home").string();
  if (key == "XDG_RUNTIME_DIR") return "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
  if (key == "XDG_DATA_HOME") return "XDG_DATA_HOME=" + (dir_ / "data").string();
  if (key == "XDG_CONFIG_HOME") return "XDG_CONFIG_HOME=" + (dir_ / "config").string();
  if (key == "XDG_CACHE_HOME") return "XDG_CACHE_HOME=" + (dir_ / "cache").string();
  return "DBUS_SESSION_BUS_ADDRESS=" + address_;
}

PrivateKeyring::PrivateKeyring() { start_daemon(); }

void PrivateKeyring::restart_daemon() {
  // The bus and its folders stay, so the new daemon starts on the same data home as the old one.
  stop_daemon();
  start_daemon();
}

// Ends the daemon with a signal of the test's choice. The waitpid below has no time limit, so the
// signal must be one that ends the process.
void PrivateKeyring::kill_daemon(int signal) {
  if (daemon_ <= 0) return;
  ::kill(daemon_, signal);
  int status = 0;
  ::waitpid(daemon_, &status, 0);
  ::kill(-daemon_, SIGKILL);  // anything of its group left behind
  daemon_ = -1;
}

// Starts the daemon with its login password on standard input and returns once it can serve this
// object's connection. Without a bus address it does nothing.
void PrivateKeyring::start_daemon() {
  if (bus_.address().empty()) return;
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                           "DBUS_SESSION_BUS_ADDRESS"}) {
    env.push_back(bus_.environment_line(name));
  }
  int in[2];
  // Because of close-on-exec the daemon does not inherit the write end. Closing the parent's copy
  // after the password is then a real end of input, which --unlock reads up to.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  daemon_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0], -1);
  ::close(in[0]);
  // Thirteen bytes fit in the pipe's buffer, so this write does not wait for the daemon to read.
  if (::write(in[1], kLoginPassword.data(), kLoginPassword.size()) < 0) ADD_FAILURE() << "password";
  ::close(in[1]);
  // Ready once the login collection is the default one.
  BusConnection& bus = connection();
  // One 20-second deadline covers both waits below, the one for the collection and the one for the
  // first search.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (default_collection(bus) == "/") {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gnome-keyring-daemon made no default collection";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // And once it serves this connection's searches, which a default collection does not say:
  // ReadAlias needs nothing of the caller, but every other Service method needs the record the
  // daemon keeps of each caller (with its PKCS#11 session). The daemon makes that record from an
  // idle callback that its message filter queues for a caller's message; until it has run for a
  // new caller, or while the session cannot be opened, the method's handler declines and the
  // generated skeleton answers "UnknownMethod: Method SearchItems is not implemented on
  // interface org.freedesktop.Secret.Service". The record lasts as long as this connection, so
  // the kit's later calls, all on it, find it there. Each try waits for the daemon's own answer.
  for (std::string why;;) {
    // Only the success of the call matters here; the items found are thrown away.
    if (GVariant* reply = bus.call(kSecretsName, kSecretsPath, kServiceInterface, "SearchItems",
                                   g_variant_new_parsed("({'application': 'net.varnolet.testkit-ready'},)"), &why)) {
      g_variant_unref(reply);
      return;
    }
    // GDBus puts the remote error's name into the message, so the text tells a daemon that is not
    // ready yet from a real refusal, which ends the wait at once.
    if (why.find("org.freedesktop.DBus.Error.UnknownMethod") == std::string::npos) {
      ADD_FAILURE() << "gnome-keyring-daemon refused a search: " << why;
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gnome-keyring-daemon served no search of this connection: " << why;
      return;
    }
  }
}

BusConnection& PrivateKeyring::connection() {
  // Opened on first use and then kept, even across a daemon restart, since it is attached to the
  // bus and not to the daemon. A failed attempt is kept too, and its calls return null.
  if (!connection_) connection_ = std::make_unique<BusConnection>(bus_.address());
  return *connection_;
}

PrivateKeyring::~PrivateKeyring() {
  // Both children are stopped while the bus still runs: bus_ is a member, so it is destroyed after
  // this body.
  stop_process(prompter_);
  stop_daemon();
}

std::string_view PrivateKeyring::password() { return kLoginPassword; }

// Makes sure that a password prompter is on the bus, showing its windows on `display`. One that
// already owns the name is left running, whatever display it was started with.
void PrivateKeyring::ensure_prompter(const std::string& display) {
  constexpr const char* kPrompterName = "org.gnome.keyring.SystemPrompter";
  BusConnection& bus = connection();
  // Asks the bus daemon itself, so the check does not start a prompter. A failed call counts as
  // not owned.
  auto owned = [&] {
    GVariant* reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", kPrompterName));
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has != FALSE;
  };
  if (owned()) return;
  // A prompter started earlier that no longer holds the name is ended and reaped first, or its pid
  // would be overwritten and lost.
  stop_process(prompter_);
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                           "DBUS_SESSION_BUS_ADDRESS"}) {
    env.push_back(bus_.environment_line(name));
  }
  prompter_ = spawn({"/usr/libexec/gcr-prompter"}, env, -1, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!owned()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gcr-prompter did not take its bus name";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Rewrites the attributes of the launcher's key items so that each carries the given folder.
// SearchItems returns unlocked items first and locked ones second, and only the unlocked list is
// walked.
void PrivateKeyring::file_items_by_folder(const std::string& key_folder) {
  BusConnection& bus = connection();
  GVariantBuilder query;
  g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&query, "{ss}", "application", "net.varnolet.launcher");
  g_variant_builder_add(&query, "{ss}", "purpose", "protected-secrets-key");
  GVariant* reply = bus.call(kSecretsName, kSecretsPath, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &query));
  // ASSERT leaves only this function, so a test that must not go on has to check for a fatal
  // failure itself.
  ASSERT_NE(reply, nullptr) << "SearchItems";
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(unlocked); ++i) {
    const gchar* item = nullptr;
    g_variant_get_child(unlocked, i, "&o", &item);
    // Set replaces the whole attribute table. The two attributes that searches match on are
    // therefore written again, or later searches would miss the item; others such as key-id are
    // not carried over.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "application", "net.varnolet.launcher");
    g_variant_builder_add(&attributes, "{ss}", "purpose", "protected-secrets-key");
    g_variant_builder_add(&attributes, "{ss}", "key-folder", key_folder.c_str());
    std::string why;
    GVariant* set = bus.call(kSecretsName, item, "org.freedesktop.DBus.Properties", "Set",
                             g_variant_new("(ssv)", "org.freedesktop.Secret.Item", "Attributes",
                                           g_variant_builder_end(&attributes)),
                             &why);
    EXPECT_NE(set, nullptr) << "Set Attributes: " << why;
    if (set) g_variant_unref(set);
  }
  // Released after the loop, because the item paths above are borrowed from this list.
  g_variant_unref(unlocked);
  g_variant_unref(reply);
}

// Lists the key-id attribute of each launcher key item, unlocked ones first, then locked ones. It
// returns an empty list, with a test failure, when the search itself fails.
std::vector<std::string> PrivateKeyring::launcher_key_ids() {
  std::vector<std::string> ids;
  BusConnection& bus = connection();
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "application", "net.varnolet.launcher");
  g_variant_builder_add(&attributes, "{ss}", "purpose", "protected-secrets-key");
  GVariant* reply =
      bus.call(kSecretsName, kSecretsPath, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &attributes));
  if (!reply) {
    ADD_FAILURE() << "SearchItems";
    return ids;
  }
  GVariant* lists[] = {g_variant_get_child_value(reply, 0), g_variant_get_child_value(reply, 1)};
  for (GVariant* list : lists) {
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      const gchar* item = nullptr;
      g_variant_get_child(list, i, "&o", &item);
      GVariant* value = bus.call(kSecretsName, item, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"));
      // An item whose attributes cannot be read is skipped, so the result can be shorter than the
      // count from launcher_key_items.
      if (!value) continue;
      GVariant* table = nullptr;
      // Properties.Get wraps its value in a variant; "(v)" takes that layer off and leaves the
      // attribute table.
      g_variant_get(value, "(v)", &table);
      const gchar* id = nullptr;
      // An item without a key-id still adds an empty string, so it stays visible in the length of
      // the result. One item with the id "k1" and one without give two entries.
      ids.push_back(g_variant_lookup(table, "key-id", "&s", &id) ? std::string(id) : std::string());
      g_variant_unref(table);
      g_variant_unref(value);
    }
    g_variant_unref(list);
  }
  g_variant_unref(reply);
  return ids;
}

void PrivateKeyring::stop_daemon() { stop_process(daemon_); }

// Checks without blocking: waitpid with WNOHANG returns 0 while the child runs. When the daemon
// has ended, this call also reaps it, so daemon_ is cleared to keep a later stop from signalling a
// reused pid.
bool PrivateKeyring::daemon_alive() {
  if (daemon_ <= 0) return false;
  int status = 0;
  if (::waitpid(daemon_, &status, WNOHANG) != daemon_) return true;
  daemon_ = -1;
  return false;
}

// Counts the launcher's key items whether or not they are locked. A failed search gives -1, which
// cannot be mistaken for an empty keyring.
int PrivateKeyring::launcher_key_items() {
  BusConnection& bus = connection();
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "application", "net.varnolet.launcher");
  g_variant_builder_add(&attributes, "{ss}", "purpose", "protected-secrets-key");
  std::string why;
  GVariant* reply =
      bus.call(kSecretsName, kSecretsPath, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &attributes), &why);
  if (!reply) {
    ADD_FAILURE() << "SearchItems: " << why;
    return -1;
  }
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(reply, "(aoao)", &unlocked, &locked);
  // The reply holds two lists, so one unlocked and two locked items make 3.
  const int count = static_cast<int>(g_variant_iter_n_children(unlocked) + g_variant_iter_n_children(locked));
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(reply);
  return count;
}

void PrivateKeyring::lock_default_collection() {
  BusConnection& bus = connection();
  const std::string collection = default_collection(bus);
  // The "^ao" format below reads a null-terminated array of C strings, hence the closing nullptr.
  const gchar* paths[] = {collection.c_str(), nullptr};
  std::string why;
  GVariant* reply = bus.call(kSecretsName, kSecretsPath, kServiceInterface, "Lock",
                             g_variant_new("(^ao)", paths), &why);
  ASSERT_NE(reply, nullptr) << "Lock: " << why;
  const gchar* prompt = nullptr;
  GVariantIter* done = nullptr;
  g_variant_get(reply, "(ao&o)", &done, &prompt);
  // A lock that took effect at once names the collection in `done` and gives "/" as the prompt.
  // Any other prompt path would mean that the service is still waiting for the user.
  EXPECT_EQ(g_variant_iter_n_children(done), 1u) << "the collection was not locked at once";
  EXPECT_STREQ(prompt, "/");
  g_variant_iter_free(done);
  g_variant_unref(reply);
}

// Opens the default collection again with the password it was created with, so that no dialog
// appears. The call needs a session first, because a Secret Service secret is always tied to one.
void PrivateKeyring::unlock_default_collection() {
  BusConnection& bus = connection();
  const std::string collection = default_collection(bus);
  std::string why;
  GVariant* opened = bus.call(kSecretsName, kSecretsPath, kServiceInterface, "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")), &why);
  ASSERT_NE(opened, nullptr) << "OpenSession: " << why;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  g_variant_unref(output);
  // Both arrays are floating references, which the g_variant_new call below takes over, so they
  // need no unref. They fill the value and parameters fields of the secret; a plain session has no
  // parameters to give.
  GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kLoginPassword.data(), kLoginPassword.size(), 1);
  GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  // gnome-keyring's own way in for the desktop's login, which takes the password without a prompt.
  GVariant* reply = bus.call(kSecretsName, kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "UnlockWithMasterPassword",
                             g_variant_new("(o(o@ay@ays))", collection.c_str(), session, none, password, "text/plain"),
                             &why);
  // `session` points into this reply, so it is released only after the unlock call has used it,
  // and before the ASSERT, which may return.
  g_variant_unref(opened);
  ASSERT_NE(reply, nullptr) << "UnlockWithMasterPassword: " << why;
  g_variant_unref(reply);
}

// Tells whether the service would ask the user before unlocking. The prompt it offers is never
// started, so asking does not open the collection.
bool PrivateKeyring::unlock_needs_prompt() {
  BusConnection& bus = connection();
  const std::string collection = default_collection(bus);
  const gchar* paths[] = {collection.c_str(), nullptr};
  std::string why;
  GVariant* reply = bus.call(kSecretsName, kSecretsPath, kServiceInterface, "Unlock",
                             g_variant_new("(^ao)", paths), &why);
  if (!reply) {
    ADD_FAILURE() << "Unlock: " << why;
    return false;
  }
  const gchar* prompt = nullptr;
  GVariantIter* done = nullptr;
  g_variant_get(reply, "(ao&o)", &done, &prompt);
  // A locked collection gives an empty `done` and a prompt path, so true; an open one is listed in
  // `done` with "/" as the prompt, so false. This is worked out before the unref, since `prompt`
  // is borrowed from the reply.
  const bool needs = g_variant_iter_n_children(done) == 0 && std::string_view(prompt) != "/";
  g_variant_iter_free(done);
  g_variant_unref(reply);
  return needs;
}

// --- the fake Secret Service ------------------------------------------------------------------

namespace {

constexpr const char* kFakeCollection = "/org/freedesktop/secrets/collection/login";
// The order of the interfaces matters: the service thread registers the first one at the service
// path and the second at the collection path, by index. GDBus also checks incoming calls against
// these signatures before fake_method sees them.
constexpr const char* kFakeIntrospection = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
    <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/></method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Unlock"><arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <property name="Locked" type="b" access="read"/>
    <property name="Items" type="ao" access="read"/>
  </interface>
</node>)";

}  // namespace

// Shared by the test's thread and the service thread. The GLib pointers are written by the service
// thread before it sets `ready`, so the other side may read them only after seeing that flag.
struct FakeSecretService::State {
  FakeSecretService::Behaviour behaviour;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = nullptr;
  // Touched by the service thread alone, in the handler and after the loop, so it needs no lock.
  std::vector<GDBusMethodInvocation*> unanswered;
  std::atomic<int> searches{0};
  std::atomic<int> unlocks{0};
  std::atomic<bool> ready{false};
  std::thread thread;
};

namespace {

// Answers the calls of the fake service on the service thread. The behaviour decides which calls
// stay without a reply; names it does not handle get an UnknownMethod error.
void fake_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeSecretService::State*>(data);
  const std::string_view name(method);
  if (name == "OpenSession") {
    // The generator itself as the public value: a valid one, and no secret ever crosses.
    const guint8 two = 2;
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(vo)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &two, 1, 1),
                                  "/org/freedesktop/secrets/session/s1"));
  } else if (name == "SearchItems") {
    // Counted before the behaviour is looked at, so a search that is never answered still shows in
    // searches().
    state->searches.fetch_add(1);
    // Returning without a reply leaves the client waiting until its own time limit, while this
    // thread goes on serving other calls.
    if (state->behaviour == FakeSecretService::Behaviour::never_answers_search) {
      state->unanswered.push_back(invocation);  // answered by nobody; freed with the service
      g_object_ref(invocation);
      return;
    }
    // Empty unlocked and locked lists: the service is there but holds no item.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@ao)", g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0)));
  } else if (name == "Unlock" && state->behaviour == FakeSecretService::Behaviour::never_answers_unlock) {
    // Reached only with never_answers_unlock. Under another behaviour Unlock ends in the
    // UnknownMethod branch and this count stays at zero.
    state->unlocks.fetch_add(1);
    state->unanswered.push_back(invocation);
    g_object_ref(invocation);
  } else if (name == "GetSecrets") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_new_array(G_VARIANT_TYPE("{o(oayays)}"), nullptr, 0)));
  } else if (name == "ReadAlias") {
    // The alias asked for is not looked at, so every alias leads to the one fake collection.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kFakeCollection));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* fake_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property,
                        GError** error, gpointer) {
  if (std::string_view(interface) == "org.freedesktop.Secret.Service" && std::string_view(property) == "Collections") {
    const gchar* paths[] = {kFakeCollection, nullptr};
    return g_variant_new_objv(paths, -1);
  }
  // Always locked, which gives a client that checks a reason to call Unlock.
  if (std::string_view(property) == "Locked") return g_variant_new_boolean(TRUE);
  if (std::string_view(property) == "Items") return g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0);
  // GDBus requires the error to be set whenever a property getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", property);
  return nullptr;
}

const GDBusInterfaceVTable kFakeVTable = {fake_method, fake_property, nullptr, {}};

}  // namespace

// Starts the service thread and waits up to ten seconds for it to come up. Without a bus address
// no thread is started, and the destructor allows for that.
FakeSecretService::FakeSecretService(Behaviour behaviour) : state_(new State) {
  state_->behaviour = behaviour;
  if (bus_.address().empty()) return;
  state_->thread = std::thread([state = state_, address = bus_.address()] {
    state->context = g_main_context_new();
    // Made the thread's default before anything is registered, because GDBus delivers method calls
    // to the context that is current at registration.
    g_main_context_push_thread_default(state->context);
    state->loop = g_main_loop_new(state->context, FALSE);
    GError* error = nullptr;
    state->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (state->connection) {
      g_dbus_connection_set_exit_on_close(state->connection, FALSE);
      state->info = g_dbus_node_info_new_for_xml(kFakeIntrospection, &error);
      g_dbus_connection_register_object(state->connection, kSecretsPath, state->info->interfaces[0], &kFakeVTable, state,
                                        nullptr, &error);
      g_dbus_connection_register_object(state->connection, kFakeCollection, state->info->interfaces[1], &kFakeVTable,
                                        state, nullptr, &error);
      // The name is requested after both objects are registered, so a client that finds the name
      // also finds something behind it.
      GVariant* owned = g_dbus_connection_call_sync(state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kSecretsName, 0u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (owned) g_variant_unref(owned);
    }
    if (error) g_error_free(error);
    // Set even when connecting failed, so the constructor does not sit out its time limit and the
    // destructor's wait can end. Success is judged separately, by the connection pointer.
    state->ready.store(true);
    g_main_loop_run(state->loop);
    // The loop has ended, so no handler can add to this list any more.
    for (GDBusMethodInvocation* invocation : state->unanswered) g_object_unref(invocation);
    if (state->connection) {
      g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
      g_object_unref(state->connection);
    }
    if (state->info) g_dbus_node_info_unref(state->info);
    g_main_context_pop_thread_default(state->context);
    g_main_loop_unref(state->loop);
    g_main_context_unref(state->context);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state_->ready.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The order of the two tests matters: `connection` is read only once `ready` is known to be set.
  if (!state_->ready.load() || state_->connection == nullptr) ADD_FAILURE() << "the fake Secret Service did not start";
}

FakeSecretService::~FakeSecretService() {
  // The wait below has no time limit, because until `ready` is set there may be no loop or context
  // to stop.
  if (state_->thread.joinable()) {
    while (!state_->ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    GMainLoop* loop = state_->loop;
    // The quit is queued on the context and runs inside the loop. A direct g_main_loop_quit
    // between `ready` and g_main_loop_run would be lost, and the join would then never return.
    g_main_context_invoke(state_->context, [](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    }, loop);
    state_->thread.join();
  }
  // The thread holds this plain pointer, so the state may be deleted only after the join.
  delete state_;
}

int FakeSecretService::searches() const { return state_->searches.load(); }
int FakeSecretService::unlocks() const { return state_->unlocks.load(); }

}  // namespace varn::testkit
