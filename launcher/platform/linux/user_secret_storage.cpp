#include "platform/user_secret_storage.hpp"

#include <fcntl.h>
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

// --- the desktop's keyring ------------------------------------------------------------------

// Long enough for the bus to start the keyring daemon on first use; a bus that hangs cannot
// hold a pool thread longer than this.
constexpr auto kKeyringTimeLimit = std::chrono::seconds(5);
constexpr const char* kApplicationId = "net.varnolet.launcher";
constexpr const char* kKeyPurpose = "protected-secrets-key";
constexpr const char* kKeyItemLabel = "Varnolet launcher: protected secrets key";

std::atomic<UserKeyStore> g_key_store{UserKeyStore::undetermined};

// One key exchange at a time in this process: a start-up move of the key file and a first read
// racing each other could otherwise see "no item, no file" in between and make a new key.
std::mutex& key_mutex() {
  static std::mutex mutex;
  return mutex;
}

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "net.varnolet.launcher.ProtectedSecretsKey";
    made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    made.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[2] = {"key-folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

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

struct SecretValueUnref {
  // libsecret keeps secret values in its own wiped memory and clears it on the last unref.
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct ItemListFree {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Cancels every call made with `get()` once the time limit passes. libsecret's blocking calls
// run their own main loop, so a timer on ours would never fire; a thread of its own does.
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
  if (error == nullptr) return SysError{SysErrorKind::other};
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

// One exchange with the Secret Service: a private connection to ask whether it is there at all,
// then libsecret's service with a session for the secrets, and one deadline over all of it.
class Keyring {
 public:
  // `unsupported` when no Secret Service answers on the session bus.
  static SysResult<std::unique_ptr<Keyring>> open(const std::filesystem::path& key_folder) {
    auto keyring = std::unique_ptr<Keyring>(new Keyring(key_folder));
    const std::optional<std::string> address = session_bus_address();
    if (!address) return sys_fail(SysErrorKind::unsupported);
    GError* raw = nullptr;
    keyring->connection_.reset(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, keyring->deadline_.get(), &raw));
    GErrorPtr error(raw);
    if (!keyring->connection_) {
      SysError failed = keyring_error(error.get());
      // A bus that is not there at all is no Secret Service; one that hangs is a time-out.
      if (failed.kind != SysErrorKind::timed_out) failed.kind = SysErrorKind::unsupported;
      return std::unexpected(failed);
    }
    g_dbus_connection_set_exit_on_close(keyring->connection_.get(), FALSE);
    if (auto owned = keyring->service_answers(); !owned) return std::unexpected(owned.error());
    // libsecret's service object only lives on the process's session bus. That bus must not
    // end the process when it closes (its default), and is reached under the same deadline.
    raw = nullptr;
    GObjectPtr<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, keyring->deadline_.get(), &raw));
    error.reset(raw);
    if (!session) return std::unexpected(keyring_error(error.get()));
    g_dbus_connection_set_exit_on_close(session.get(), FALSE);
    raw = nullptr;
    keyring->service_.reset(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, keyring->deadline_.get(), &raw));
    error.reset(raw);
    if (!keyring->service_) return std::unexpected(keyring_error(error.get()));
    return keyring;
  }

  ~Keyring() {
    // The connection is closed here, so nothing of this exchange outlives it.
    service_.reset();
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The key kept for this key folder, or none. A locked item is never unlocked here: that
  // would show a prompt, which a pool thread under a time limit can neither wait for nor answer.
  SysResult<std::optional<SecretBytes>> find_key() {
    auto attributes = key_attributes();
    GError* raw = nullptr;
    ItemList items(secret_service_search_sync(
        service_.get(), key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), deadline_.get(), &raw));
    GErrorPtr error(raw);
    if (error) return std::unexpected(keyring_error(error.get()));
    bool locked = false;
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
      auto* item = static_cast<SecretItem*>(entry->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValuePtr value(secret_item_get_secret(item));
      if (!value) {
        locked = true;  // unlocked, yet the service would not hand the secret over
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      if (length != kKeyBytes) return sys_fail(SysErrorKind::invalid_data);
      SecretBytes key(kKeyBytes);
      std::memcpy(key.data(), bytes, kKeyBytes);
      return std::optional<SecretBytes>(std::move(key));
    }
    if (locked) return sys_fail(SysErrorKind::access_denied);
    return std::optional<SecretBytes>{};
  }

  // Stores the key in the default collection and reads it back. False when there is no default
  // collection: making one needs a prompt for its password.
  SysResult<bool> store_key(const SecretBytes& key) {
    GError* raw = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline_.get(), &raw));
    GErrorPtr error(raw);
    if (error) return std::unexpected(keyring_error(error.get()));
    if (!collection) return false;
    if (secret_collection_get_locked(collection.get())) return sys_fail(SysErrorKind::access_denied);
    auto attributes = key_attributes();
    SecretValuePtr value(
        secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()), "application/octet-stream"));
    raw = nullptr;
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), key_schema(), attributes.get(), kKeyItemLabel,
                                                        value.get(), SECRET_ITEM_CREATE_REPLACE, deadline_.get(), &raw));
    error.reset(raw);
    if (error || !item) return std::unexpected(keyring_error(error.get()));
    auto back = find_key();
    if (!back) return std::unexpected(back.error());
    if (!*back || sodium_memcmp((*back)->data(), key.data(), kKeyBytes) != 0) return sys_fail(SysErrorKind::invalid_data);
    return true;
  }

 private:
  explicit Keyring(std::filesystem::path key_folder) : key_folder_(std::move(key_folder)), deadline_(kKeyringTimeLimit) {}

  struct HashTableUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
  };
  std::unique_ptr<GHashTable, HashTableUnref> key_attributes() const {
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<gchar*>("application"), const_cast<gchar*>(kApplicationId));
    g_hash_table_insert(table.get(), const_cast<gchar*>("purpose"), const_cast<gchar*>(kKeyPurpose));
    g_hash_table_insert(table.get(), const_cast<gchar*>("key-folder"), const_cast<gchar*>(key_folder_.c_str()));
    return table;
  }

  // Whether anyone owns the Secret Service's name or the bus can start it; asked first, so a
  // bus without a keyring is told apart from a keyring that fails.
  SysStatus service_answers() {
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
      GError* raw = nullptr;
      const bool has_owner = std::string_view(method) == "NameHasOwner";
      GVariant* reply = g_dbus_connection_call_sync(
          connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
          has_owner ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
          deadline_.get(), &raw);
      GErrorPtr error(raw);
      if (!reply) return std::unexpected(keyring_error(error.get()));
      bool found = false;
      if (has_owner) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned != FALSE;
      } else {
        GVariantIter* names = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &names);
        while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string_view(name) == "org.freedesktop.secrets";
        g_variant_iter_free(names);
      }
      g_variant_unref(reply);
      if (found) return {};
    }
    return sys_fail(SysErrorKind::unsupported);
  }

  std::filesystem::path key_folder_;
  CancelAfter deadline_;
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<SecretService> service_;
};

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Written, and on the disk, once the keyring holds the key: from then on a run that finds no
// Secret Service refuses rather than make a key file and lose every secret.
SysStatus write_keyring_note(const std::filesystem::path& note) {
  if (entry_exists(note)) return {};
  UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid() && errno != EEXIST) return sys_fail_errno(errno);
  if (fd.valid()) {
    File file = FileHandleAccess::adopt(fd.release());
    constexpr std::string_view text = "The protected secrets key is kept in the desktop keyring.\n";
    SysStatus written = file.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (written) written = file.sync();
    if (written) written = file.close();
    if (!written) return std::unexpected(written.error());
  }
  return sync_folder(note.parent_path());
}

// Removes a key file the keyring now holds, and syncs its folder so the removal is on the disk.
SysStatus remove_key_file(const std::filesystem::path& key_folder) {
  const std::filesystem::path file = key_folder / kUserSecretKeyFileName;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return sys_fail_errno(errno);
  UniqueFd folder(::open(key_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return errno == ENOENT ? SysStatus{} : sys_fail_errno(errno);
  if (::fsync(folder.get()) != 0) return sys_fail_errno(errno);
  return {};
}

// The key file as it stands, checks and all; `not_found` when it or its folder is missing.
SysResult<SecretBytes> existing_file_key(const std::filesystem::path& key_folder) {
  auto key = obtain_file_key(key_folder, false);
  if (!key && key.error().kind == SysErrorKind::not_directory) return sys_fail(SysErrorKind::not_found);
  return key;
}

SysResult<SecretBytes> keyring_key(Keyring& keyring, const UserKeyPlace& place, bool create) {
  auto found = keyring.find_key();
  if (!found) return std::unexpected(found.error());
  if (*found) {
    // A key file holding the same key is what a move stopped half-way left behind.
    if (auto file = existing_file_key(place.key_folder);
        file && sodium_memcmp(file->data(), (*found)->data(), kKeyBytes) == 0) {
      if (auto noted = write_keyring_note(place.keyring_note); !noted) return std::unexpected(noted.error());
      if (auto removed = remove_key_file(place.key_folder); !removed) return std::unexpected(removed.error());
    }
    return std::move(**found);
  }

  // Nothing in the keyring: move a key file there, or make the key there.
  auto file = existing_file_key(place.key_folder);
  if (!file && file.error().kind != SysErrorKind::not_found) return file;  // a bad key file stays as it is
  if (!file && !create) return file;
  SecretBytes key;
  if (file) {
    key = std::move(*file);
  } else {
    key = SecretBytes(kKeyBytes);
    randombytes_buf(key.data(), key.size());
  }
  auto stored = keyring.store_key(key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    // No default collection to keep it in: the key file serves, as without a Secret Service.
    g_key_store.store(UserKeyStore::key_file);
    if (file) return key;
    if (::unlink(place.keyring_note.c_str()) != 0 && errno != ENOENT) return sys_fail_errno(errno);
    return obtain_file_key(place.key_folder, true);
  }
  if (auto noted = write_keyring_note(place.keyring_note); !noted) return std::unexpected(noted.error());
  if (file) {
    if (auto removed = remove_key_file(place.key_folder); !removed) return std::unexpected(removed.error());
  }
  return key;
}

SysResult<SecretBytes> obtain_key(const UserKeyPlace& place, bool create) {
  if (!sodium_ready()) return sys_fail(SysErrorKind::unsupported);
  std::lock_guard lock(key_mutex());
  auto keyring = Keyring::open(place.key_folder);
  if (keyring) {
    g_key_store.store(UserKeyStore::secret_service);
    return keyring_key(**keyring, place, create);
  }
  if (keyring.error().kind != SysErrorKind::unsupported && keyring.error().kind != SysErrorKind::timed_out) {
    g_key_store.store(UserKeyStore::secret_service);
    return std::unexpected(keyring.error());
  }
  // The key went to the keyring once: without it the key is not gone, only out of reach.
  if (entry_exists(place.keyring_note)) {
    g_key_store.store(UserKeyStore::secret_service);
    return std::unexpected(keyring.error());
  }
  g_key_store.store(UserKeyStore::key_file);
  return obtain_file_key(place.key_folder, create);
}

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

UserKeyStore current_user_key_store() { return g_key_store.load(); }

SysResult<SecretBytes> protect_for_user(const UserKeyPlace& place, std::span<const std::uint8_t> plaintext,
                                        std::string_view associated_data) {
  auto key = obtain_key(place, true);
  if (!key) return std::unexpected(key.error());
  const std::string ad = bound_associated_data(associated_data);

  SecretBytes blob(kUserSecretOverheadBytes + plaintext.size());
  blob.data()[0] = kUserSecretBlobVersion;
  std::uint8_t* nonce = blob.data() + 1;
  randombytes_buf(nonce, kUserSecretNonceBytes);
  unsigned long long cipher_length = 0;
  int sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(
      blob.data() + 1 + kUserSecretNonceBytes, &cipher_length, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce, key->data());
  if (sealed != 0 || cipher_length != plaintext.size() + kUserSecretTagBytes) return sys_fail(SysErrorKind::other);
  return blob;
}

SysResult<SecretBytes> unprotect_for_user(const UserKeyPlace& place, std::span<const std::uint8_t> blob,
                                          std::string_view associated_data) {
  if (blob.size() < kUserSecretOverheadBytes || blob[0] != kUserSecretBlobVersion) {
    return sys_fail(SysErrorKind::invalid_data);
  }
  auto key = obtain_key(place, false);
  if (!key) return std::unexpected(key.error());
  const std::string ad = bound_associated_data(associated_data);

  const std::uint8_t* nonce = blob.data() + 1;
  const std::span<const std::uint8_t> cipher = blob.subspan(1 + kUserSecretNonceBytes);
  SecretBytes plaintext(cipher.size() - kUserSecretTagBytes);
  unsigned long long plain_length = 0;
  int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plaintext.data(), &plain_length, nullptr, cipher.data(), cipher.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce, key->data());
  if (opened != 0 || plain_length != plaintext.size()) return sys_fail(SysErrorKind::invalid_data);
  return plaintext;
}

SysResult<bool> user_key_exists(const UserKeyPlace& place) {
  auto key = obtain_key(place, false);
  if (key) return true;
  if (key.error().kind == SysErrorKind::not_found) return false;
  return std::unexpected(key.error());
}

SysStatus ensure_user_key(const UserKeyPlace& place) {
  auto key = obtain_key(place, true);
  if (!key) return std::unexpected(key.error());
  return {};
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

}  // namespace varn
