#include "platform/user_secret_storage.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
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
#include <vector>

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
std::mutex& exchange_mutex() {
  static std::mutex mutex;
  return mutex;
}

// --- the desktop's keyring ------------------------------------------------------------------

// Long enough for the bus to start the keyring daemon on first use; a bus that hangs cannot
// hold a pool thread longer than this.
constexpr auto kKeyringTimeLimit = std::chrono::seconds(5);
constexpr const char* kApplicationId = "net.varnolet.launcher";
constexpr const char* kKeyPurpose = "protected-secrets-key";
constexpr const char* kKeyItemLabel = "Varnolet launcher: protected secrets key";
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kKeySchema = "net.varnolet.launcher.ProtectedSecretsKey";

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

struct GVariantUnref {
  void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct BignumFree {
  void operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

// Cancels every call made with `get()` once the time limit passes. The blocking GDBus calls
// wait on a main loop of their own, so a timer on ours would never fire; a thread of its own does.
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

// The bytes of an "ay" value, without a copy.
std::span<const std::uint8_t> byte_array(GVariant* value) {
  gsize length = 0;
  const void* bytes = g_variant_get_fixed_array(value, &length, 1);
  return {static_cast<const std::uint8_t*>(bytes), length};
}

GVariant* byte_array_variant(std::span<const std::uint8_t> bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// HKDF-SHA256 with no salt and no info, the first 16 bytes: the transfer session's AES key.
std::array<std::uint8_t, 16> derive_transfer_key(std::span<const std::uint8_t> shared) {
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> zero_salt{};
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> prk{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, zero_salt.data(), zero_salt.size());
  crypto_auth_hmacsha256_update(&state, shared.data(), shared.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> block{};
  const std::uint8_t counter = 1;
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, &counter, 1);
  crypto_auth_hmacsha256_final(&state, block.data());
  std::array<std::uint8_t, 16> key{};
  std::memcpy(key.data(), block.data(), key.size());
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  sodium_memzero(&state, sizeof state);
  return key;
}

// The Secret Service's transfer session: secrets cross the bus enciphered under a key agreed
// by Diffie-Hellman (the "dh-ietf1024-sha256-aes128-cbc-pkcs7" algorithm), so no bus buffer
// of ours or of the bus daemon's ever holds the key in the clear.
class TransferSession {
 public:
  static SysResult<std::unique_ptr<TransferSession>> open(GDBusConnection* connection, GCancellable* deadline) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    Bignum prime(BN_get_rfc2409_prime_1024(nullptr));
    Bignum generator(BN_new());
    Bignum secret(BN_secure_new());
    Bignum ours(BN_new());
    if (!context || !prime || !generator || !secret || !ours || BN_set_word(generator.get(), 2) != 1) {
      return sys_fail(SysErrorKind::other, ENOMEM);
    }
    Bignum top(BN_dup(prime.get()));
    if (!top || BN_sub_word(top.get(), 2) != 1 || BN_priv_rand_range(secret.get(), top.get()) != 1 ||
        BN_add_word(secret.get(), 1) != 1 ||
        BN_mod_exp(ours.get(), generator.get(), secret.get(), prime.get(), context.get()) != 1) {
      return sys_fail(SysErrorKind::other);
    }
    std::vector<std::uint8_t> public_bytes(static_cast<std::size_t>(BN_num_bytes(ours.get())));
    BN_bn2bin(ours.get(), public_bytes.data());

    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection, kSecretsName, kSecretsPath, kServiceInterface, "OpenSession",
        g_variant_new("(sv)", "dh-ietf1024-sha256-aes128-cbc-pkcs7", byte_array_variant(public_bytes)),
        G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1, deadline, &raw));
    GErrorPtr error(raw);
    if (!reply) return std::unexpected(keyring_error(error.get()));
    GVariant* output = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(v&o)", &output, &path);
    GVariantPtr theirs_value(output);
    auto session = std::unique_ptr<TransferSession>(new TransferSession(path));
    if (!g_variant_is_of_type(theirs_value.get(), G_VARIANT_TYPE_BYTESTRING)) return sys_fail(SysErrorKind::access_denied);
    const auto theirs_bytes = byte_array(theirs_value.get());
    Bignum theirs(BN_bin2bn(theirs_bytes.data(), static_cast<int>(theirs_bytes.size()), nullptr));
    Bignum shared(BN_secure_new());
    // A public value of 0, 1 or p-1 (or beyond) would force the shared secret.
    Bignum limit(BN_dup(prime.get()));
    if (!theirs || !shared || !limit || BN_sub_word(limit.get(), 1) != 1 || BN_cmp(theirs.get(), BN_value_one()) <= 0 ||
        BN_cmp(theirs.get(), limit.get()) >= 0 ||
        BN_mod_exp(shared.get(), theirs.get(), secret.get(), prime.get(), context.get()) != 1) {
      return sys_fail(SysErrorKind::access_denied);
    }
    SecretBytes shared_bytes(static_cast<std::size_t>(BN_num_bytes(prime.get())));
    if (BN_bn2binpad(shared.get(), shared_bytes.data(), static_cast<int>(shared_bytes.size())) < 0) {
      return sys_fail(SysErrorKind::other);
    }
    session->key_ = derive_transfer_key(shared_bytes.view());
    return session;
  }

  ~TransferSession() { sodium_memzero(key_.data(), key_.size()); }
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  const std::string& path() const { return path_; }

  // A secret as the service hands it over: (session, IV, ciphertext, content type).
  SysResult<SecretBytes> open_secret(GVariant* secret) const {
    if (!g_variant_is_of_type(secret, G_VARIANT_TYPE("(oayays)"))) return sys_fail(SysErrorKind::access_denied);
    GVariantPtr iv_value(g_variant_get_child_value(secret, 1));
    GVariantPtr cipher_value(g_variant_get_child_value(secret, 2));
    const auto iv = byte_array(iv_value.get());
    const auto cipher = byte_array(cipher_value.get());
    if (iv.size() != 16 || cipher.empty() || cipher.size() % 16 != 0) return sys_fail(SysErrorKind::access_denied);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    SecretBytes plain(cipher.size());
    int written = 0;
    int last = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &written, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1) {
      return sys_fail(SysErrorKind::access_denied);
    }
    return SecretBytes(std::span<const std::uint8_t>(plain.data(), static_cast<std::size_t>(written + last)));
  }

  // `plain` sealed for the service, as a (session, IV, ciphertext, content type) value.
  SysResult<GVariant*> seal_secret(const SecretBytes& plain) const {
    std::array<std::uint8_t, 16> iv{};
    randombytes_buf(iv.data(), iv.size());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::vector<std::uint8_t> cipher(plain.size() + 16);
    int written = 0;
    int last = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), cipher.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipher.data() + written, &last) != 1) {
      return sys_fail(SysErrorKind::other);
    }
    cipher.resize(static_cast<std::size_t>(written + last));
    return g_variant_new("(o@ay@ays)", path_.c_str(), byte_array_variant(iv), byte_array_variant(cipher),
                         "application/octet-stream");
  }

 private:
  explicit TransferSession(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::array<std::uint8_t, 16> key_{};
};

// What a search of the keyring found.
struct KeyringSearch {
  std::optional<SecretBytes> key;
  bool locked_item = false;        // an item is there, but locked or its secret withheld
  bool locked_collection = false;  // a collection is locked: some services hide what it holds
};

// One exchange with the Secret Service, under one deadline, on a bus connection of its own that
// is closed at the end: neither GDBus's shared session bus nor libsecret's shared service (both
// kept for the life of the process) is ever used, so a bus that went away or changed is never
// asked again.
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
    auto session = TransferSession::open(keyring->connection_.get(), keyring->deadline_.get());
    if (!session) return std::unexpected(session.error());
    keyring->session_ = std::move(*session);
    return keyring;
  }

  ~Keyring() {
    // Closing the connection ends the transfer session too; nothing of this exchange outlives it.
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The key kept for this key folder, or what stands in the way. A locked item is never
  // unlocked here: that would show a prompt, which a pool thread under a time limit can neither
  // wait for nor answer.
  SysResult<KeyringSearch> find_key() {
    auto reply = call(kSecretsPath, kServiceInterface, "SearchItems", g_variant_new("(@a{ss})", attributes(false)),
                      G_VARIANT_TYPE("(aoao)"));
    if (!reply) return std::unexpected(reply.error());
    GVariantPtr unlocked(g_variant_get_child_value(reply->get(), 0));
    GVariantPtr locked(g_variant_get_child_value(reply->get(), 1));
    KeyringSearch found;
    found.locked_item = g_variant_n_children(locked.get()) > 0;
    if (g_variant_n_children(unlocked.get()) > 0) {
      auto secrets = call(kSecretsPath, kServiceInterface, "GetSecrets",
                          g_variant_new("(@ao@o)", g_variant_ref(unlocked.get()), g_variant_new_object_path(session_->path().c_str())),
                          G_VARIANT_TYPE("(a{o(oayays)})"));
      if (!secrets) return std::unexpected(secrets.error());
      GVariantPtr table(g_variant_get_child_value(secrets->get(), 0));
      if (g_variant_n_children(table.get()) == 0) found.locked_item = true;  // unlocked, yet withheld
      for (gsize i = 0; i < g_variant_n_children(table.get()); ++i) {
        GVariantPtr entry(g_variant_get_child_value(table.get(), i));
        GVariantPtr secret(g_variant_get_child_value(entry.get(), 1));
        auto key = session_->open_secret(secret.get());
        if (!key) return std::unexpected(key.error());
        if (key->size() != kKeyBytes) return sys_fail(SysErrorKind::invalid_data);
        found.key = std::move(*key);
        return found;
      }
    }
    auto locked_collection = any_collection_locked();
    if (!locked_collection) return std::unexpected(locked_collection.error());
    found.locked_collection = *locked_collection;
    return found;
  }

  // The default collection, when there is one and it is open: where the key can be stored.
  SysResult<std::optional<std::string>> open_default_collection() {
    auto reply = call(kSecretsPath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    if (!reply) return std::unexpected(reply.error());
    const gchar* path = nullptr;
    g_variant_get(reply->get(), "(&o)", &path);
    const std::string collection = path;
    if (collection == "/") return std::optional<std::string>{};
    auto locked = collection_locked(collection.c_str());
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return std::optional<std::string>{};
    return std::optional<std::string>(collection);
  }

  // Stores the key in `collection` and reads it back.
  SysStatus store_key(const std::string& collection, const SecretBytes& key) {
    auto secret = session_->seal_secret(key);
    if (!secret) return std::unexpected(secret.error());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(kKeyItemLabel));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes(true));
    auto reply = call(collection.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                      g_variant_new("(a{sv}@(oayays)b)", &properties, *secret, TRUE), G_VARIANT_TYPE("(oo)"));
    if (!reply) return std::unexpected(reply.error());
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply->get(), "(&o&o)", &item, &prompt);
    // A prompt would have to be shown to the user: refused, as it is never shown.
    if (std::string_view(item) == "/" || std::string_view(prompt) != "/") return sys_fail(SysErrorKind::access_denied);
    step(UserKeyStep::keyring_key_stored);
    auto back = find_key();
    if (!back) return std::unexpected(back.error());
    if (!back->key || sodium_memcmp(back->key->data(), key.data(), kKeyBytes) != 0) return sys_fail(SysErrorKind::invalid_data);
    step(UserKeyStep::keyring_key_checked);
    return {};
  }

 private:
  explicit Keyring(std::filesystem::path key_folder) : key_folder_(std::move(key_folder)), deadline_(kKeyringTimeLimit) {}

  // The item's attributes; the schema name too when it is stored, as other keyring tools file
  // items by it (a search without it finds items stored either way).
  GVariant* attributes(bool with_schema) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "application", kApplicationId);
    g_variant_builder_add(&builder, "{ss}", "purpose", kKeyPurpose);
    g_variant_builder_add(&builder, "{ss}", "key-folder", key_folder_.c_str());
    if (with_schema) g_variant_builder_add(&builder, "{ss}", "xdg:schema", kKeySchema);
    return g_variant_builder_end(&builder);
  }

  SysResult<GVariantPtr> call(const char* path, const char* interface, const char* method, GVariant* parameters,
                              const GVariantType* reply_type) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), kSecretsName, path, interface, method, parameters,
                                                  reply_type, G_DBUS_CALL_FLAGS_NONE, -1, deadline_.get(), &raw));
    GErrorPtr error(raw);
    if (!reply) return std::unexpected(keyring_error(error.get()));
    return reply;
  }

  SysResult<GVariantPtr> property(const char* path, const char* interface, const char* name) {
    auto reply = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                      G_VARIANT_TYPE("(v)"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    return GVariantPtr(value);
  }

  SysResult<bool> collection_locked(const char* path) {
    auto locked = property(path, "org.freedesktop.Secret.Collection", "Locked");
    if (!locked) return std::unexpected(locked.error());
    if (!g_variant_is_of_type(locked->get(), G_VARIANT_TYPE_BOOLEAN)) return sys_fail(SysErrorKind::access_denied);
    return g_variant_get_boolean(locked->get()) != FALSE;
  }

  // Whether any collection is locked: a service may leave the items of a locked collection out
  // of a search, so "no item" then proves nothing.
  SysResult<bool> any_collection_locked() {
    auto collections = property(kSecretsPath, kServiceInterface, "Collections");
    if (!collections) return std::unexpected(collections.error());
    if (!g_variant_is_of_type(collections->get(), G_VARIANT_TYPE("ao"))) return sys_fail(SysErrorKind::access_denied);
    GVariantIter iter;
    g_variant_iter_init(&iter, collections->get());
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) {
      auto locked = collection_locked(path);
      if (!locked) {
        // A collection that went away since the list was read holds nothing.
        if (locked.error().kind == SysErrorKind::unsupported) continue;
        return std::unexpected(locked.error());
      }
      if (*locked) return true;
    }
    return false;
  }

  // Whether anyone owns the Secret Service's name or the bus can start it; asked first, so a
  // bus without a keyring is told apart from a keyring that fails.
  SysStatus service_answers() {
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
      GError* raw = nullptr;
      const bool has_owner = std::string_view(method) == "NameHasOwner";
      GVariantPtr reply(g_dbus_connection_call_sync(
          connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
          has_owner ? g_variant_new("(s)", kSecretsName) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
          deadline_.get(), &raw));
      GErrorPtr error(raw);
      if (!reply) return std::unexpected(keyring_error(error.get()));
      bool found = false;
      if (has_owner) {
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
        found = owned != FALSE;
      } else {
        GVariantIter* names = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply.get(), "(as)", &names);
        while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string_view(name) == kSecretsName;
        g_variant_iter_free(names);
      }
      if (found) return {};
    }
    return sys_fail(SysErrorKind::unsupported);
  }

  std::filesystem::path key_folder_;
  CancelAfter deadline_;
  GObjectPtr<GDBusConnection> connection_;
  std::unique_ptr<TransferSession> session_;
};

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Written, and on the disk, before the keyring is given the key, and again whenever the key is
// found there without it: from then on a run that finds neither the keyring nor a key file
// refuses rather than make a key and lose every secret.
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

// Gives the keyring `key`, the note first. Errors leave the note: the keyring may hold the key.
SysStatus keep_in_keyring(Keyring& keyring, const std::string& collection, const UserKeyPlace& place,
                          const SecretBytes& key) {
  if (auto noted = write_keyring_note(place.keyring_note); !noted) return noted;
  step(UserKeyStep::keyring_note_written);
  return keyring.store_key(collection, key);
}

// The first look of this process at a place: the keyring's key (kept from now on), none when
// the key file serves, or why neither can be used now.
SysResult<std::unique_ptr<LockedKey>> look(const UserKeyPlace& place, bool create) {
  auto file = existing_file_key(place.key_folder);
  const bool file_missing = !file && file.error().kind == SysErrorKind::not_found;
  const bool noted = entry_exists(place.keyring_note);
  auto keep = [](const SecretBytes& key) -> SysResult<std::unique_ptr<LockedKey>> {
    auto held = LockedKey::copy_of(key);
    if (!held) return sys_fail(SysErrorKind::other, ENOMEM);
    return held;
  };
  // The keyring cannot be asked now (absent, slow, refusing): a key file serves as it stands;
  // without one, the note tells a key out of reach from one that was never made.
  auto without_keyring = [&](const SysError& why) -> SysResult<std::unique_ptr<LockedKey>> {
    if (file || !file_missing) {
      if (!file) {
        g_key_store.store(UserKeyStore::key_file);
        return std::unexpected(file.error());  // a bad key file stays as it is, refused
      }
      return std::unique_ptr<LockedKey>{};
    }
    if (noted) return std::unexpected(why);
    return std::unique_ptr<LockedKey>{};
  };

  auto keyring = Keyring::open(place.key_folder);
  if (!keyring) return without_keyring(keyring.error());
  auto found = (*keyring)->find_key();
  if (!found) return without_keyring(found.error());

  if (found->key) {
    if (file && sodium_memcmp(file->data(), found->key->data(), kKeyBytes) != 0) {
      // Not what any move of this launcher leaves; the key file, as the key the secrets were
      // sealed with since, serves, and neither is changed.
      return std::unique_ptr<LockedKey>{};
    }
    if (auto noted_now = write_keyring_note(place.keyring_note); !noted_now) return std::unexpected(noted_now.error());
    // The same key in a file as well: what a move stopped half-way leaves behind.
    if (file) {
      if (auto removed = remove_key_file(place.key_folder); !removed) return std::unexpected(removed.error());
    }
    return keep(*found->key);
  }

  const bool something_hidden = found->locked_item || found->locked_collection;
  if (file) {
    // Moved only when nothing could hide an item and the default collection is open.
    if (something_hidden) return std::unique_ptr<LockedKey>{};
    auto collection = (*keyring)->open_default_collection();
    if (!collection || !*collection) return std::unique_ptr<LockedKey>{};
    if (!keep_in_keyring(**keyring, **collection, place, *file)) return std::unique_ptr<LockedKey>{};
    auto held = keep(*file);
    // A file left over (its removal failed) is finished by the next look.
    if (held) (void)remove_key_file(place.key_folder);
    return held;
  }
  if (!file_missing) {
    g_key_store.store(UserKeyStore::key_file);
    return std::unexpected(file.error());
  }

  // Neither in the keyring nor in a file. An item that is there but locked, or one a locked
  // collection may hide while the note says the keyring has it, is out of reach, not gone.
  if (found->locked_item || (found->locked_collection && noted)) return sys_fail(SysErrorKind::access_denied);
  if (!create) return sys_fail(SysErrorKind::not_found);

  auto collection = (*keyring)->open_default_collection();
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) {
    // Nowhere in the keyring to keep it (no default collection, or a locked one): a key file.
    auto made = obtain_file_key(place.key_folder, true);
    if (!made) return std::unexpected(made.error());
    if (auto cleared = remove_keyring_note(place.keyring_note); !cleared) return std::unexpected(cleared.error());
    return std::unique_ptr<LockedKey>{};
  }
  SecretBytes key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  if (auto kept = keep_in_keyring(**keyring, **collection, place, key); !kept) return std::unexpected(kept.error());
  return keep(key);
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
    std::lock_guard exchange(exchange_mutex());
    used = decided();  // another thread may have looked meanwhile
    if (!used) {
      g_key_store.store(UserKeyStore::secret_service);  // unless the look finds the key file at fault
      auto looked = look(place, create);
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
    // No key file, yet the note says the keyring may hold the key: not gone. The next use looks
    // at the keyring again.
    if (key.error().kind == SysErrorKind::not_found && entry_exists(place.keyring_note)) {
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
    return sys_fail(SysErrorKind::invalid_data);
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
  if (opened != 0 || plain_length != plaintext.size()) return sys_fail(SysErrorKind::invalid_data);
  return plaintext;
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

}  // namespace varn
