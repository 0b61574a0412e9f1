#include "platform/user_secret_storage.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/linux/file_handle.hpp"

namespace varn {
namespace {

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
static_assert(kKeyBytes == 32);
static_assert(kUserSecretNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kUserSecretTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The owner and mode tests that every load repeats: a file or folder someone else could have
// written is no place for a key.
SysStatus check_owner_and_mode(const struct stat& st, mode_t forbidden_bits) {
  if (st.st_uid != ::geteuid()) return sys_fail(SysErrorKind::insecure);
  if ((st.st_mode & forbidden_bits) != 0) return sys_fail(SysErrorKind::insecure);
  return {};
}

SysResult<UniqueFd> open_key_folder(const std::filesystem::path& folder, bool create) {
  if (create) {
    auto made = varn::create_directories(folder);
    if (!made) return std::unexpected(made.error());
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return sys_fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return sys_fail(SysErrorKind::not_directory, ENOTDIR);
  auto safe = check_owner_and_mode(st, S_IWGRP | S_IWOTH);
  if (!safe) return std::unexpected(safe.error());
  return fd;
}

SysResult<SecretBytes> load_key(int folder_fd) {
  UniqueFd fd(::openat(folder_fd, std::string(kUserSecretKeyFileName).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return sys_fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return sys_fail(SysErrorKind::other);
  auto safe = check_owner_and_mode(st, S_IRWXG | S_IRWXO);
  if (!safe) return std::unexpected(safe.error());
  if (st.st_size != static_cast<off_t>(kKeyBytes)) return sys_fail(SysErrorKind::invalid_data);

  SecretBytes key(kKeyBytes);
  std::size_t used = 0;
  while (used < kKeyBytes) {
    ssize_t got = ::read(fd.get(), key.data() + used, kKeyBytes - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys_fail_errno(errno);
    }
    if (got == 0) return sys_fail(SysErrorKind::invalid_data);  // shrank while we read it
    used += static_cast<std::size_t>(got);
  }
  return key;
}

std::string temporary_key_name() {
  std::array<unsigned char, 12> random{};
  randombytes_buf(random.data(), random.size());
  std::array<char, 2 * 12 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  return ".user.key." + std::string(hex.data()) + ".tmp";
}

// Writes a fresh key under a private temporary name and links it into place: link(2) fails
// when the name exists, so of two processes starting at once exactly one key wins and the
// loser reads it. `already_exists` tells the caller to load the winner's key.
SysResult<SecretBytes> create_key(int folder_fd) {
  SecretBytes key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  const std::string temporary = temporary_key_name();
  {
    UniqueFd fd(::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid()) return sys_fail_errno(errno);
    File file = FileHandleAccess::adopt(fd.release());
    SysStatus written = file.write_all(key.view());
    if (written) written = file.sync();
    if (written) written = file.close();
    if (!written) {
      ::unlinkat(folder_fd, temporary.c_str(), 0);
      return std::unexpected(written.error());
    }
  }
  int linked = ::linkat(folder_fd, temporary.c_str(), folder_fd, std::string(kUserSecretKeyFileName).c_str(), 0);
  int link_failure = errno;
  ::unlinkat(folder_fd, temporary.c_str(), 0);
  if (linked != 0) return sys_fail_errno(link_failure);
  if (::fsync(folder_fd) != 0) return sys_fail_errno(errno);
  return key;
}

SysResult<SecretBytes> obtain_file_key(const std::filesystem::path& key_folder, bool create) {
  auto folder = open_key_folder(key_folder, create);
  if (!folder) return std::unexpected(folder.error());
  auto key = load_key(folder->get());
  if (key || !create || key.error().kind != SysErrorKind::not_found) return key;
  auto made = create_key(folder->get());
  if (!made && made.error().kind == SysErrorKind::already_exists) return load_key(folder->get());
  return made;
}

// --- the key held for the process -----------------------------------------------------------

// A key the keyring handed over, kept for the rest of the process: libsodium's guarded
// allocation (locked in memory, left out of core dumps, between guard pages), readable only
// while in use and wiped when freed. Used only under the cache's lock.
class LockedKey {
 public:
  static std::unique_ptr<LockedKey> copy_of(const SecretBytes& key) {
    auto* bytes = static_cast<std::uint8_t*>(sodium_malloc(kKeyBytes));
    if (bytes == nullptr) return nullptr;
    std::memcpy(bytes, key.data(), kKeyBytes);
    sodium_mprotect_noaccess(bytes);
    return std::unique_ptr<LockedKey>(new LockedKey(bytes));
  }
  ~LockedKey() {
    sodium_mprotect_readwrite(bytes_);
    sodium_free(bytes_);  // wipes it
  }
  LockedKey(const LockedKey&) = delete;
  LockedKey& operator=(const LockedKey&) = delete;

  template <class Use>
  void use(Use&& use) const {
    sodium_mprotect_readonly(bytes_);
    use(static_cast<const std::uint8_t*>(bytes_));
    sodium_mprotect_noaccess(bytes_);
  }

 private:
  explicit LockedKey(std::uint8_t* bytes) : bytes_(bytes) {}
  std::uint8_t* bytes_;
};

// What the look of this process found for each key folder: the keyring's key, or that the key
// file serves. A refusal is not kept: the next use asks again.
struct KeyDecision {
  std::unique_ptr<LockedKey> keyring_key;  // none: the key file serves
};

struct KeyCache {
  std::mutex mutex;
  std::map<std::string, KeyDecision> decisions;  // static: destroyed, and so wiped, at exit
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

std::atomic<UserKeyStore> g_key_store{UserKeyStore::undetermined};
std::atomic<UserKeyStepObserver> g_step_observer{nullptr};

void step(UserKeyStep reached) {
  if (UserKeyStepObserver observer = g_step_observer.load()) observer(reached);
}

// One keyring exchange at a time in this process: a start-up move of the key file and a first
// read racing each other could otherwise see "no item, no file" in between and make a new key.
// A caller that waited behind a look takes that look's refusal instead of asking again: the
// session restore queued behind the start's look must not show a second unlock prompt.
struct ExchangeGate {
  std::mutex mutex;                     // held for the whole of a look
  std::atomic<std::uint64_t> looks{0};  // looks finished so far
  std::optional<SysError> refusal;      // how the last one ended, when it refused; under `mutex`
};

ExchangeGate& exchange_gate() {
  static ExchangeGate gate;
  return gate;
}

// --- the desktop's keyring ------------------------------------------------------------------

// Long enough for the bus to start the keyring daemon on first use; a bus that hangs cannot
// hold a pool thread longer than this. An unlock prompt has no limit: the user is answering it.
constexpr auto kKeyringTimeLimit = std::chrono::seconds(5);
constexpr const char* kApplicationId = "net.varnolet.launcher";
constexpr const char* kKeyPurpose = "protected-secrets-key";
constexpr const char* kKeyItemLabel = "Varnolet launcher: protected secrets key";
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr std::string_view kKeyIdContext = "varnolet protected secrets key id v1";

// Items are found by their attributes alone (the schema name is stored for other keyring tools,
// never matched: items stored without it are found too). A look with a note finds the item by
// `key-id` alone; `key-folder` (what earlier versions filed the item under) serves only a look
// with no id to go by.
const SecretSchema kKeySchema = {
    "net.varnolet.launcher.ProtectedSecretsKey",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"key-folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

template <class T>
struct GObjectUnref {
  void operator()(T* object) const noexcept { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GHashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, GHashTableUnref>;

struct ItemListFree {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The id the note and the keyring item share: a hash of the key, so it names the key without
// telling anything of it, and a key file's key has one too.
std::string key_id_of(const SecretBytes& key) {
  std::array<unsigned char, 16> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kKeyIdContext.data()), kKeyIdContext.size());
  crypto_generichash_update(&state, key.data(), key.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  sodium_memzero(&state, sizeof state);
  std::array<char, 2 * 16 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data());
}

// Cancels every call made with `get()` once the time limit passes. The blocking calls wait on
// a main loop of their own, so a timer on ours would never fire; a thread of its own does.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
    });
  }
  ~CancelAfter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watchdog_.join();
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  GCancellable* get() const noexcept { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watchdog_;
};

// What a failed exchange means: no Secret Service at all (`unsupported`), none in time
// (`timed_out`), or one that answered and refused (`access_denied`).
SysError keyring_error(const GError* error) {
  if (error == nullptr) return SysError{SysErrorKind::access_denied};
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return SysError{SysErrorKind::timed_out};
  }
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
       error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE || error->code == G_DBUS_ERROR_DISCONNECTED ||
       (error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error->code <= G_DBUS_ERROR_SPAWN_FAILED))) {
    return SysError{SysErrorKind::unsupported};
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return SysError{SysErrorKind::unsupported};
  return SysError{SysErrorKind::access_denied, error->code};
}

// The session bus as the environment names it. Never autolaunched: a bus started just for us
// would hold no keyring the login unlocked.
std::optional<std::string> session_bus_address() {
  if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named != nullptr && *named != '\0') return named;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  g_autofree gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  return std::string("unix:path=") + escaped;
}

// What a search of the keyring found.
struct KeyringSearch {
  std::optional<SecretBytes> key;
  GObjectPtr<SecretItem> item;     // the item that holds `key`
  bool by_id = false;              // found by the id: the item carries it
  ItemList locked_items;           // items that match but are locked, or whose secret is withheld
};

// Where the key is looked for: by its id, or (a note of an earlier version, or none) by the
// attributes earlier versions filed it under.
struct ItemQuery {
  std::optional<std::string> key_id;
  std::string legacy_key_folder;
};

// One look at the Secret Service through libsecret, with a service object of its own (never
// libsecret's shared one) that is released at the end. libsecret's service object asks for the
// service's properties before it opens a session, as GNOME Keyring needs of a new client. It
// talks over GDBus's shared session bus, which lives while anyone holds it: a look drops all it
// holds, so after a bus restart the next look connects afresh; and that bus never ends the
// process when it closes.
class Keyring {
 public:
  // `unsupported` when no Secret Service answers on the session bus.
  static SysResult<std::unique_ptr<Keyring>> open() {
    // Asked first, so GDBus never autolaunches a bus: one started just for us would hold no
    // keyring the login unlocked.
    const std::optional<std::string> address = session_bus_address();
    if (!address) return sys_fail(SysErrorKind::unsupported);
    auto keyring = std::unique_ptr<Keyring>(new Keyring());
    // GDBus hands out its shared bus for as long as anyone holds it, whatever the environment
    // names now. Where the address changed since the last look (only ever a test's private
    // buses), the last look's bus is given a moment to go, so this look connects to the new one.
    if (*address != last_bus_address()) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (GObject* held = static_cast<GObject*>(g_weak_ref_get(&last_bus()))) {
        g_object_unref(held);
        if (std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    GError* raw = nullptr;
    // A bus that went away stays GDBus's shared one, closed, until its last holder lets go (a
    // worker thread may still hold it for a moment).
    for (int attempt = 0;; ++attempt) {
      keyring->bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, keyring->deadline(), &raw));
      GErrorPtr error(raw);
      raw = nullptr;
      if (!keyring->bus_) {
        SysError failed = keyring_error(error.get());
        if (failed.kind != SysErrorKind::timed_out) failed.kind = SysErrorKind::unsupported;
        return std::unexpected(failed);
      }
      g_dbus_connection_set_exit_on_close(keyring->bus_.get(), FALSE);
      if (!g_dbus_connection_is_closed(keyring->bus_.get())) break;
      keyring->bus_.reset();
      if (attempt == 50) return sys_fail(SysErrorKind::unsupported);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    last_bus_address() = *address;
    g_weak_ref_set(&last_bus(), keyring->bus_.get());
    keyring->service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, kSecretsName, SECRET_SERVICE_NONE,
                                                     keyring->deadline(), &raw));
    GErrorPtr error(raw);
    if (!keyring->service_) return std::unexpected(keyring_error(error.get()));
    // Every call on the service, Unlock included, gives up after the time limit (D-Bus's own is
    // 25 s); the wait for the user's answer to a prompt is no call on it.
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(keyring->service_.get()),
                                     static_cast<gint>(std::chrono::milliseconds(kKeyringTimeLimit).count()));
    // Nobody owns the name, and the bus could not start anyone for it: no Secret Service.
    g_autofree gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(keyring->service_.get()));
    if (owner == nullptr) return sys_fail(SysErrorKind::unsupported);
    return keyring;
  }

  ~Keyring() {
    service_.reset();
    bus_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The key the query names, or what stands in the way: searched by the id, and where nothing
  // answers to it by the key folder (an item whose id was never added; a key of its id only).
  // Never asks for a prompt: a locked item is reported, and `unlock` shows the desktop's prompt
  // when the key is needed.
  SysResult<KeyringSearch> find_key(const ItemQuery& query) {
    if (query.key_id) {
      auto by_id = search(query, attributes_for_id(*query.key_id));
      if (!by_id || by_id->key || by_id->locked_items) {
        if (by_id) by_id->by_id = true;
        return by_id;
      }
    }
    return search(query, legacy_attributes(query.legacy_key_folder));
  }

  SysResult<KeyringSearch> search(const ItemQuery& query, Attributes attributes) {
    GError* raw = nullptr;
    ItemList items(secret_service_search_sync(service_.get(), &kKeySchema, attributes.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              deadline(), &raw));
    GErrorPtr error(raw);
    if (error) return std::unexpected(keyring_error(error.get()));
    KeyringSearch found;
    for (GList* at = items.get(); at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      SecretValuePtr value(secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
      if (!value) {
        found.locked_items.reset(g_list_prepend(found.locked_items.release(), g_object_ref(item)));
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      if (length != kKeyBytes) return sys_fail(SysErrorKind::invalid_data);
      SecretBytes key(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
      // An item filed under an id that is not its key's is not the key the note names.
      if (query.key_id && key_id_of(key) != *query.key_id) continue;
      found.key = std::move(key);
      found.item.reset(static_cast<SecretItem*>(g_object_ref(item)));
      return found;
    }
    return found;
  }

  // Whether any collection is locked: a service may leave the items of a locked collection out
  // of a search, so "no item" then proves nothing. Their list, for an unlock.
  SysResult<ItemList> locked_collections() {
    GError* raw = nullptr;
    if (!secret_service_load_collections_sync(service_.get(), deadline(), &raw)) {
      GErrorPtr error(raw);
      return std::unexpected(keyring_error(error.get()));
    }
    ItemList all(secret_service_get_collections(service_.get()));
    ItemList locked;
    for (GList* at = all.get(); at != nullptr; at = at->next) {
      if (secret_collection_get_locked(static_cast<SecretCollection*>(at->data))) {
        locked.reset(g_list_prepend(locked.release(), g_object_ref(at->data)));
      }
    }
    return locked;
  }

  // Asks the desktop to unlock `objects` through the Secret Service's own prompt, and waits for
  // the user's answer with no time limit, but never past the service leaving the bus: a daemon
  // killed under its prompt sends no answer, so its name losing its owner (or the bus closing)
  // ends the wait. The Unlock call itself has the exchanges' time limit.
  // Dismissed, refused, abandoned or unanswered: `access_denied`.
  //
  // Spoken over GDBus directly: libsecret's own prompt wait never finishes once cancelled (its
  // task is returned a null error), so a wait it holds could not be ended.
  SysStatus unlock(GList* objects) {
    g_autofree gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_.get()));
    if (owner == nullptr) return sys_fail(SysErrorKind::access_denied);
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (GList* at = objects; at != nullptr; at = at->next) {
      g_variant_builder_add(&paths, "o", g_dbus_proxy_get_object_path(G_DBUS_PROXY(at->data)));
    }

    // Everything below is dispatched on this look's own context, iterated here until the answer.
    struct Wait {
      GDBusConnection* bus = nullptr;
      std::string owner;
      GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
      int calls_pending = 0;
      bool done = false;
      bool unlocked = false;
      guint completed = 0;  // the prompt's Completed subscription
      std::optional<SysError> failed;

      void finish(bool ok) {
        if (done) return;
        done = true;
        unlocked = ok;
        g_cancellable_cancel(cancellable.get());
      }
      void call(const gchar* path, const gchar* interface, const gchar* method, GVariant* parameters,
                const GVariantType* reply_type, gint timeout_ms, GAsyncReadyCallback then) {
        ++calls_pending;
        g_dbus_connection_call(bus, owner.c_str(), path, interface, method, parameters, reply_type,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, cancellable.get(), then, this);
      }
      // The reply of a call while the wait goes on; none once it finished (an error finishes it).
      GVariant* reply(GObject* source, GAsyncResult* result) {
        --calls_pending;
        GError* raw = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        GErrorPtr error(raw);
        if (error && !done) {
          failed = keyring_error(error.get());
          finish(false);
        }
        if (value != nullptr && done) {
          g_variant_unref(value);
          value = nullptr;
        }
        return value;
      }

      static void on_vanished(GDBusConnection*, const gchar*, gpointer data) { static_cast<Wait*>(data)->finish(false); }
      static void on_unlock_reply(GObject* source, GAsyncResult* result, gpointer data) {
        auto* wait = static_cast<Wait*>(data);
        GVariant* value = wait->reply(source, result);
        if (value == nullptr) return;
        GVariantIter* unlocked_now = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(value, "(ao&o)", &unlocked_now, &prompt);
        const bool some = g_variant_iter_n_children(unlocked_now) > 0;
        g_variant_iter_free(unlocked_now);
        if (std::string_view(prompt) == "/") {
          wait->finish(some);
        } else {
          wait->completed = g_dbus_connection_signal_subscribe(wait->bus, wait->owner.c_str(), kPromptInterface,
                                                               "Completed", prompt, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               on_completed, wait, nullptr);
          // No limit: a service may answer Prompt only once its dialog closes, and that is the
          // user's answer. The service leaving the bus still ends it.
          wait->call(prompt, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr, G_MAXINT, on_prompt_reply);
        }
        g_variant_unref(value);
      }
      static void on_prompt_reply(GObject* source, GAsyncResult* result, gpointer data) {
        if (GVariant* value = static_cast<Wait*>(data)->reply(source, result)) g_variant_unref(value);
      }
      static void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
        gboolean dismissed = TRUE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
          GVariant* result = nullptr;
          g_variant_get(parameters, "(bv)", &dismissed, &result);
          if (result != nullptr) g_variant_unref(result);
        }
        static_cast<Wait*>(data)->finish(!dismissed);
      }
    } wait;
    wait.bus = bus_.get();
    wait.owner = owner;

    const guint watch = g_bus_watch_name_on_connection(bus_.get(), kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                       Wait::on_vanished, &wait, nullptr);
    wait.call(kSecretsPath, kServiceInterface, "Unlock", g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)"),
              static_cast<gint>(std::chrono::milliseconds(kKeyringTimeLimit).count()), Wait::on_unlock_reply);
    while (!wait.done) g_main_context_iteration(context_, TRUE);
    // Calls cut short answer (cancelled) on this context; none may outlive `wait`.
    while (wait.calls_pending > 0) g_main_context_iteration(context_, TRUE);
    if (wait.completed != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), wait.completed);
    g_bus_unwatch_name(watch);
    deadline_ = std::make_unique<CancelAfter>(kKeyringTimeLimit);  // the rest of the look has a limit again
    if (wait.unlocked) return {};
    SysError failed = wait.failed.value_or(SysError{SysErrorKind::access_denied});
    if (failed.kind == SysErrorKind::timed_out || failed.kind == SysErrorKind::unsupported) {
      failed.kind = SysErrorKind::access_denied;
    }
    return std::unexpected(failed);
  }

  // The default collection, when there is one and it is open: where the key can be stored.
  SysResult<GObjectPtr<SecretCollection>> open_default_collection() {
    GError* raw = nullptr;
    GObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline(), &raw));
    GErrorPtr error(raw);
    if (error) return std::unexpected(keyring_error(error.get()));
    if (collection && secret_collection_get_locked(collection.get())) collection.reset();
    return collection;
  }

  // Stores the key in `collection` under its id (replacing an item with the same attributes),
  // and reads it back.
  SysStatus store_key(SecretCollection* collection, const SecretBytes& key, const std::string& key_folder) {
    const std::string id = key_id_of(key);
    // The folder too, for a look that has no note to take the id from (the note lost).
    Attributes attributes = attributes_for_id(id);
    g_hash_table_insert(attributes.get(), g_strdup("key-folder"), g_strdup(key_folder.c_str()));
    SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                          "application/octet-stream"));
    GError* raw = nullptr;
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection, &kKeySchema, attributes.get(), kKeyItemLabel,
                                                        value.get(), SECRET_ITEM_CREATE_REPLACE, deadline(), &raw));
    GErrorPtr error(raw);
    if (!item) return std::unexpected(keyring_error(error.get()));
    step(UserKeyStep::keyring_key_stored);
    auto back = search(ItemQuery{id, {}}, attributes_for_id(id));
    if (!back) return std::unexpected(back.error());
    if (!back->key || sodium_memcmp(back->key->data(), key.data(), kKeyBytes) != 0) return sys_fail(SysErrorKind::invalid_data);
    step(UserKeyStep::keyring_key_checked);
    return {};
  }

  // Files an item of an earlier version under its key's id as well, so later looks find it by
  // the id alone (a moved data folder included). The attributes it had stay.
  SysStatus add_key_id(SecretItem* item, const std::string& id) {
    Attributes attributes(secret_item_get_attributes(item));
    g_hash_table_insert(attributes.get(), g_strdup("key-id"), g_strdup(id.c_str()));
    GError* raw = nullptr;
    const gboolean set = secret_item_set_attributes_sync(item, nullptr, attributes.get(), deadline(), &raw);
    GErrorPtr error(raw);
    if (!set) return std::unexpected(keyring_error(error.get()));
    return {};
  }

 private:
  Keyring() : context_(g_main_context_new()), deadline_(std::make_unique<CancelAfter>(kKeyringTimeLimit)) {
    // Whatever the proxies subscribe to is bound to this context, never to the window's loop.
    g_main_context_push_thread_default(context_);
  }

  GCancellable* deadline() const { return deadline_->get(); }

  // The bus the last look used and the address it was got for; looks run one at a time.
  static std::string& last_bus_address() {
    static std::string address;
    return address;
  }
  static GWeakRef& last_bus() {
    static GWeakRef bus;  // static storage: needs no init
    return bus;
  }

  // Our items' attributes: the application's and the purpose's, and the one that tells the item.
  static Attributes key_attributes(const char* name, const std::string& value) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("application"), g_strdup(kApplicationId));
    g_hash_table_insert(table.get(), g_strdup("purpose"), g_strdup(kKeyPurpose));
    g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.c_str()));
    return table;
  }
  static Attributes attributes_for_id(const std::string& id) { return key_attributes("key-id", id); }
  static Attributes legacy_attributes(const std::string& key_folder) { return key_attributes("key-folder", key_folder); }

  GMainContext* context_;
  std::unique_ptr<CancelAfter> deadline_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<SecretService> service_;
};

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The note beside the secrets: that the keyring was given the key, and which key (its id). An
// earlier version wrote the first line alone.
constexpr std::string_view kNoteText = "The protected secrets key is kept in the desktop keyring.\n";
constexpr std::string_view kNoteIdPrefix = "key-id: ";

struct KeyringNote {
  bool exists = false;
  std::optional<std::string> key_id;
};

KeyringNote read_keyring_note(const std::filesystem::path& note) {
  KeyringNote read;
  read.exists = entry_exists(note);
  if (!read.exists) return read;
  UniqueFd fd(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return read;
  std::array<char, 512> buffer{};
  ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got <= 0) return read;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  const std::size_t at = text.find(kNoteIdPrefix);
  if (at == std::string_view::npos) return read;
  std::string_view id = text.substr(at + kNoteIdPrefix.size());
  id = id.substr(0, id.find('\n'));
  if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos) read.key_id = std::string(id);
  return read;
}

// Written, and on the disk, before the keyring is given the key, and again whenever the key is
// found there without it (or under an older note): from then on a run that finds neither the
// keyring's item nor a key file refuses rather than make a key and lose every secret. Without
// an id (the item found could not be given one) it guards the same, and the item is found by
// its folder. Replaced whole (a temporary file renamed over it), so a kill leaves the old note
// or the new.
SysStatus write_keyring_note(const std::filesystem::path& note, const std::optional<std::string>& key_id) {
  const KeyringNote before = read_keyring_note(note);
  if (before.exists && before.key_id == key_id) return {};
  const std::filesystem::path temporary = note.parent_path() / (note.filename().string() + ".tmp");
  ::unlink(temporary.c_str());
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return sys_fail_errno(errno);
  File file = FileHandleAccess::adopt(fd.release());
  std::string text(kNoteText);
  if (key_id) text += std::string(kNoteIdPrefix) + *key_id + "\n";
  SysStatus written = file.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (written) written = file.sync();
  if (written) written = file.close();
  if (written && ::rename(temporary.c_str(), note.c_str()) != 0) written = sys_fail_errno(errno);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  return sync_folder(note.parent_path());
}

SysStatus remove_keyring_note(const std::filesystem::path& note) {
  if (::unlink(note.c_str()) != 0) return errno == ENOENT ? SysStatus{} : sys_fail_errno(errno);
  return sync_folder(note.parent_path());
}

// Removes a key file the keyring now holds, and syncs its folder so the removal is on the disk.
SysStatus remove_key_file(const std::filesystem::path& key_folder) {
  const std::filesystem::path file = key_folder / kUserSecretKeyFileName;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return sys_fail_errno(errno);
  step(UserKeyStep::key_file_removed);
  UniqueFd folder(::open(key_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return errno == ENOENT ? SysStatus{} : sys_fail_errno(errno);
  if (::fsync(folder.get()) != 0) return sys_fail_errno(errno);
  return {};
}

// The key file as it stands, checks and all; `not_found` when it or its folder is missing.
SysResult<SecretBytes> existing_file_key(const std::filesystem::path& key_folder) {
  auto key = obtain_file_key(key_folder, false);
  if (!key && key.error().kind == SysErrorKind::not_found) return key;
  if (!key && key.error().kind == SysErrorKind::not_directory) return sys_fail(SysErrorKind::not_found);
  return key;
}

// Gives the keyring `key`, the note (with the key's id) first. Errors leave the note: the
// keyring may hold the key.
SysStatus keep_in_keyring(Keyring& keyring, SecretCollection* collection, const UserKeyPlace& place,
                          const SecretBytes& key) {
  if (auto noted = write_keyring_note(place.keyring_note, key_id_of(key)); !noted) return noted;
  step(UserKeyStep::keyring_note_written);
  return keyring.store_key(collection, key, place.key_folder.string());
}

// Makes the key in a key file, for a profile the keyring cannot take it for; the note goes, as
// nothing was sealed under the key it names.
SysResult<std::unique_ptr<LockedKey>> make_file_key(const UserKeyPlace& place) {
  auto made = obtain_file_key(place.key_folder, true);
  if (!made) return std::unexpected(made.error());
  if (auto cleared = remove_keyring_note(place.keyring_note); !cleared) return std::unexpected(cleared.error());
  return std::unique_ptr<LockedKey>{};
}

bool note_guards(const UserKeyPlace& place) {
  return entry_exists(place.keyring_note) && (!place.holds_sealed_secrets || place.holds_sealed_secrets());
}

// The first look of this process at a place: the keyring's key (kept from now on), none when
// the key file serves, or why neither can be used now. Asks and carries out; what to do at each
// point is `decide_user_key`'s.
SysResult<std::unique_ptr<LockedKey>> look(const UserKeyPlace& place, bool create) {
  using Found = UserKeyFindings;
  Found found;
  found.create = create;
  auto file = existing_file_key(place.key_folder);
  found.file = file ? Found::File::usable
                    : (file.error().kind == SysErrorKind::not_found ? Found::File::missing : Found::File::unusable);
  const KeyringNote note = read_keyring_note(place.keyring_note);
  found.note = !note.exists ? Found::Note::none : (note.key_id ? Found::Note::with_id : Found::Note::without_id);
  found.sealed = note.exists && (!place.holds_sealed_secrets || place.holds_sealed_secrets());

  std::unique_ptr<Keyring> keyring;
  std::optional<SysError> why;  // the last exchange's failure, for a refusal that follows it
  KeyringSearch search;
  ItemList locked;  // what an unlock is asked for
  GObjectPtr<SecretCollection> collection;
  std::optional<SecretBytes> stored;
  auto out_of_reach = [&](const SysError& error) {
    why = error;
    found.keyring = Found::Keyring::out_of_reach;
  };
  auto keep = [](const SecretBytes& key) -> SysResult<std::unique_ptr<LockedKey>> {
    auto held = LockedKey::copy_of(key);
    if (!held) return sys_fail(SysErrorKind::other, ENOMEM);
    return held;
  };
  // The key file, while it exists, is the key; else the one the note names; else whatever was
  // filed under this key folder.
  ItemQuery query{std::nullopt, place.key_folder.string()};
  if (file) {
    query.key_id = key_id_of(*file);
  } else if (note.key_id) {
    query.key_id = note.key_id;
  }

  for (;;) {
    switch (decide_user_key(found)) {
      case UserKeyAction::open_keyring: {
        auto opened = Keyring::open();
        if (!opened) {
          out_of_reach(opened.error());
        } else {
          keyring = std::move(*opened);
          found.keyring = Found::Keyring::answers;
        }
        break;
      }
      case UserKeyAction::find_item: {
        auto result = keyring->find_key(query);
        if (!result) {
          out_of_reach(result.error());
          break;
        }
        search = std::move(*result);
        found.item = search.key ? (search.by_id ? Found::Item::by_id : Found::Item::by_folder)
                                : (search.locked_items ? Found::Item::locked : Found::Item::none);
        if (search.locked_items) found.locked_item_seen = true;
        break;
      }
      case UserKeyAction::list_locked_collections: {
        auto hidden = keyring->locked_collections();
        if (!hidden) {
          out_of_reach(hidden.error());
          break;
        }
        locked = std::move(*hidden);
        found.collection_locked = locked ? Found::Asked::yes : Found::Asked::no;
        break;
      }
      case UserKeyAction::open_default_collection: {
        auto opened = keyring->open_default_collection();
        if (!opened) {
          out_of_reach(opened.error());
          break;
        }
        collection = std::move(*opened);
        found.default_collection_open = collection ? Found::Asked::yes : Found::Asked::no;
        break;
      }
      case UserKeyAction::unlock_items:
      case UserKeyAction::unlock_collections: {
        ItemList to_unlock = std::move(search.locked_items);
        if (!to_unlock) to_unlock = std::move(locked);
        if (auto unlocked = keyring->unlock(to_unlock.get()); !unlocked) {
          why = unlocked.error();
          found.unlock = Found::Outcome::refused;
          break;
        }
        // Unlocked: everything is asked again.
        found.unlock = Found::Outcome::done;
        found.item = Found::Item::not_asked;
        found.collection_locked = Found::Asked::not_asked;
        break;
      }
      case UserKeyAction::store_file_key:
      case UserKeyAction::store_new_key: {
        SecretBytes key = file ? SecretBytes(file->view()) : SecretBytes(kKeyBytes);
        if (!file) randombytes_buf(key.data(), key.size());
        if (auto kept = keep_in_keyring(*keyring, collection.get(), place, key); !kept) {
          why = kept.error();
          // Refused (a prompt it met, a lock since): nothing was sealed under this key. Only a
          // store stopped short may have given the keyring the key.
          found.store = kept.error().kind == SysErrorKind::access_denied ? Found::Outcome::refused : Found::Outcome::failed;
          break;
        }
        stored = std::move(key);
        found.store = Found::Outcome::done;
        break;
      }
      case UserKeyAction::use_item: {
        // The item carries the id before the note names it: a note whose id no item carries
        // would be found by nothing but the folder.
        const std::string id = key_id_of(*search.key);
        const bool item_has_id = search.by_id || keyring->add_key_id(search.item.get(), id).has_value();
        if (item_has_id || !note.exists) {
          std::optional<std::string> noted_id;
          if (item_has_id) noted_id = id;
          if (auto noted = write_keyring_note(place.keyring_note, noted_id); !noted) return std::unexpected(noted.error());
        }
        if (file) {
          if (auto removed = remove_key_file(place.key_folder); !removed) return std::unexpected(removed.error());
        }
        return keep(*search.key);
      }
      case UserKeyAction::use_stored_key: {
        auto held = keep(*stored);
        // A file left over (its removal failed) is finished by the next look.
        if (held && file) (void)remove_key_file(place.key_folder);
        return held;
      }
      case UserKeyAction::use_key_file:
        return std::unique_ptr<LockedKey>{};
      case UserKeyAction::make_key_file:
        return make_file_key(place);
      case UserKeyAction::report_missing:
        return sys_fail(SysErrorKind::not_found);
      case UserKeyAction::refuse:
        return std::unexpected(why.value_or(SysError{SysErrorKind::access_denied}));
      case UserKeyAction::refuse_key_file:
        g_key_store.store(UserKeyStore::key_file);
        return std::unexpected(file.error());  // a bad key file stays as it is, refused
    }
  }
}

// Runs `use` with the key of `place`, made first when `create` and it exists nowhere.
template <class Use>
SysStatus with_key(const UserKeyPlace& place, bool create, Use&& use) {
  if (!sodium_ready()) return sys_fail(SysErrorKind::unsupported);
  const std::string name = place.key_folder.lexically_normal().string();
  KeyCache& cache = key_cache();
  auto decided = [&]() -> std::optional<bool> {  // true: the keyring's key was used
    std::lock_guard lock(cache.mutex);
    auto entry = cache.decisions.find(name);
    if (entry == cache.decisions.end()) return std::nullopt;
    if (!entry->second.keyring_key) return false;
    entry->second.keyring_key->use(use);
    return true;
  };
  std::optional<bool> used = decided();
  if (!used) {
    ExchangeGate& gate = exchange_gate();
    const std::uint64_t looks_before = gate.looks.load();
    std::lock_guard exchange(gate.mutex);
    used = decided();  // another thread may have looked meanwhile
    if (!used) {
      // A look that ended while this call waited, refused (a prompt dismissed, a keyring without
      // the key): its answer is this call's too.
      if (gate.looks.load() != looks_before && gate.refusal) return std::unexpected(*gate.refusal);
      g_key_store.store(UserKeyStore::secret_service);  // unless the look finds the key file at fault
      auto looked = look(place, create);
      gate.refusal.reset();
      if (!looked && (looked.error().kind == SysErrorKind::access_denied || looked.error().kind == SysErrorKind::timed_out)) {
        gate.refusal = looked.error();
      }
      gate.looks.fetch_add(1);
      if (!looked) return std::unexpected(looked.error());
      std::lock_guard lock(key_cache().mutex);
      KeyDecision& decision = cache.decisions[name];
      decision.keyring_key = std::move(*looked);
      if (decision.keyring_key) {
        g_key_store.store(UserKeyStore::secret_service);
        decision.keyring_key->use(use);
        return {};
      }
      used = false;
    }
  }
  if (*used) {
    g_key_store.store(UserKeyStore::secret_service);
    return {};
  }
  g_key_store.store(UserKeyStore::key_file);
  auto key = obtain_file_key(place.key_folder, create);
  if (!key) {
    // The key file went since the look, and the note says the keyring may hold the key: not
    // gone. The next use looks at the keyring again.
    if (key.error().kind == SysErrorKind::not_found && note_guards(place)) {
      std::lock_guard lock(cache.mutex);
      cache.decisions.erase(name);
      return sys_fail(SysErrorKind::access_denied);
    }
    return std::unexpected(key.error());
  }
  use(static_cast<const std::uint8_t*>(key->data()));
  return {};
}

void forget_user_key(const UserKeyPlace& place) {
  std::lock_guard lock(key_cache().mutex);
  key_cache().decisions.erase(place.key_folder.lexically_normal().string());
}

// Marks an `invalid_data` that is the blob's own (no system error number is negative).
constexpr int kSealFailed = -1;

// The version byte is bound into the authentication, so a blob relabelled with another
// version does not open.
std::string bound_associated_data(std::string_view associated_data) {
  std::string bound;
  bound.reserve(1 + associated_data.size());
  bound.push_back(static_cast<char>(kUserSecretBlobVersion));
  bound.append(associated_data);
  return bound;
}

}  // namespace

UserKeyAction decide_user_key(const UserKeyFindings& found) {
  using Found = UserKeyFindings;
  using Action = UserKeyAction;
  // A note guards only what was sealed: over nothing it names a key that nothing needs.
  const bool guarded = found.note != Found::Note::none && found.sealed;
  const bool missing = found.file == Found::File::missing;

  if (found.keyring == Found::Keyring::not_asked) return Action::open_keyring;
  if (found.keyring == Found::Keyring::out_of_reach) {
    if (found.file == Found::File::usable) return Action::use_key_file;
    if (found.file == Found::File::unusable) return Action::refuse_key_file;
    if (guarded || found.locked_item_seen) return Action::refuse;
    return found.create ? Action::make_key_file : Action::report_missing;
  }
  if (found.item == Found::Item::not_asked) return Action::find_item;
  if (found.item == Found::Item::by_id || found.item == Found::Item::by_folder) return Action::use_item;

  if (found.file == Found::File::usable) {
    // The key file serves while the keyring cannot take it; no prompt for it.
    if (found.item == Found::Item::locked) return Action::use_key_file;
    if (found.collection_locked == Found::Asked::not_asked) return Action::list_locked_collections;
    if (found.collection_locked == Found::Asked::yes) return Action::use_key_file;
    if (found.default_collection_open == Found::Asked::not_asked) return Action::open_default_collection;
    if (found.default_collection_open == Found::Asked::no) return Action::use_key_file;
    if (found.store == Found::Outcome::not_asked) return Action::store_file_key;
    return found.store == Found::Outcome::done ? Action::use_stored_key : Action::use_key_file;
  }
  if (!missing) return Action::refuse_key_file;

  // Only the keyring can hold the key: one locked is asked to unlock, once.
  if (found.unlock == Found::Outcome::refused) return Action::refuse;
  if (found.item == Found::Item::locked) {
    return found.unlock == Found::Outcome::not_asked ? Action::unlock_items : Action::refuse;
  }
  if (guarded) {
    if (found.unlock == Found::Outcome::not_asked) {
      if (found.collection_locked == Found::Asked::not_asked) return Action::list_locked_collections;
      if (found.collection_locked == Found::Asked::yes) return Action::unlock_collections;
    }
    // Every collection open and no item of the note's: this keyring is not the one that holds
    // the key (another desktop session, a reset login keyring). Not here is not lost.
    return Action::refuse;
  }
  if (!found.create) return Action::report_missing;
  if (found.default_collection_open == Found::Asked::not_asked) return Action::open_default_collection;
  if (found.default_collection_open == Found::Asked::no) return Action::make_key_file;
  switch (found.store) {
    case Found::Outcome::not_asked: return Action::store_new_key;
    case Found::Outcome::done: return Action::use_stored_key;
    case Found::Outcome::refused: return Action::make_key_file;
    case Found::Outcome::failed: break;
  }
  return Action::refuse;
}

UserKeyStore current_user_key_store() { return g_key_store.load(); }

void set_user_key_step_observer(UserKeyStepObserver observer) { g_step_observer.store(observer); }

SysResult<SecretBytes> protect_for_user(const UserKeyPlace& place, std::span<const std::uint8_t> plaintext,
                                        std::string_view associated_data) {
  const std::string ad = bound_associated_data(associated_data);
  SecretBytes blob(kUserSecretOverheadBytes + plaintext.size());
  blob.data()[0] = kUserSecretBlobVersion;
  std::uint8_t* nonce = blob.data() + 1;
  int sealed = -1;
  unsigned long long cipher_length = 0;
  auto used = with_key(place, true, [&](const std::uint8_t* key) {
    randombytes_buf(nonce, kUserSecretNonceBytes);
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(
        blob.data() + 1 + kUserSecretNonceBytes, &cipher_length, plaintext.data(), plaintext.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce, key);
  });
  if (!used) return std::unexpected(used.error());
  if (sealed != 0 || cipher_length != plaintext.size() + kUserSecretTagBytes) return sys_fail(SysErrorKind::other);
  return blob;
}

SysResult<SecretBytes> unprotect_for_user(const UserKeyPlace& place, std::span<const std::uint8_t> blob,
                                          std::string_view associated_data) {
  if (blob.size() < kUserSecretOverheadBytes || blob[0] != kUserSecretBlobVersion) {
    return sys_fail(SysErrorKind::invalid_data, kSealFailed);
  }
  const std::string ad = bound_associated_data(associated_data);
  const std::uint8_t* nonce = blob.data() + 1;
  const std::span<const std::uint8_t> cipher = blob.subspan(1 + kUserSecretNonceBytes);
  SecretBytes plaintext(cipher.size() - kUserSecretTagBytes);
  int opened = -1;
  unsigned long long plain_length = 0;
  auto used = with_key(place, false, [&](const std::uint8_t* key) {
    opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plaintext.data(), &plain_length, nullptr, cipher.data(), cipher.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce, key);
  });
  if (!used) return std::unexpected(used.error());
  if (opened != 0 || plain_length != plaintext.size()) return sys_fail(SysErrorKind::invalid_data, kSealFailed);
  return plaintext;
}

bool user_secret_seal_failed(const SysError& error) {
  return error.kind == SysErrorKind::invalid_data && error.code == kSealFailed;
}

SysResult<bool> user_key_exists(const UserKeyPlace& place) {
  auto used = with_key(place, false, [](const std::uint8_t*) {});
  if (used) return true;
  if (used.error().kind == SysErrorKind::not_found) return false;
  return std::unexpected(used.error());
}

SysResult<bool> settle_user_key_store(const UserKeyPlace& place) {
  forget_user_key(place);
  return user_key_exists(place);
}

SysStatus ensure_user_key(const UserKeyPlace& place) {
  return with_key(place, true, [](const std::uint8_t*) {});
}

UserKeyExposure find_user_key_exposure(const std::filesystem::path& key_folder) {
  struct stat st {};
  if (::lstat(key_folder.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid()) return UserKeyExposure::folder_owner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return UserKeyExposure::folder_mode;
  }
  const std::filesystem::path key_file = key_folder / kUserSecretKeyFileName;
  if (::lstat(key_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return UserKeyExposure::file_owner;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return UserKeyExposure::file_mode;
  }
  return UserKeyExposure::none;
}

bool user_key_file_malformed(const std::filesystem::path& key_folder) {
  struct stat st {};
  const std::filesystem::path key_file = key_folder / kUserSecretKeyFileName;
  return ::lstat(key_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != static_cast<off_t>(kKeyBytes);
}

}  // namespace varn
