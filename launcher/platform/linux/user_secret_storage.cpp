#include "platform/user_secret_storage.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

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

SysResult<SecretBytes> obtain_key(const std::filesystem::path& key_folder, bool create) {
  if (!sodium_ready()) return sys_fail(SysErrorKind::unsupported);
  auto folder = open_key_folder(key_folder, create);
  if (!folder) return std::unexpected(folder.error());
  auto key = load_key(folder->get());
  if (key || !create || key.error().kind != SysErrorKind::not_found) return key;
  auto made = create_key(folder->get());
  if (!made && made.error().kind == SysErrorKind::already_exists) return load_key(folder->get());
  return made;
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

SysResult<SecretBytes> protect_for_user(const std::filesystem::path& key_folder, std::span<const std::uint8_t> plaintext,
                                        std::string_view associated_data) {
  auto key = obtain_key(key_folder, true);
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

SysResult<SecretBytes> unprotect_for_user(const std::filesystem::path& key_folder, std::span<const std::uint8_t> blob,
                                          std::string_view associated_data) {
  if (blob.size() < kUserSecretOverheadBytes || blob[0] != kUserSecretBlobVersion) {
    return sys_fail(SysErrorKind::invalid_data);
  }
  auto key = obtain_key(key_folder, false);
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

SysResult<bool> user_key_exists(const std::filesystem::path& key_folder) {
  auto key = obtain_key(key_folder, false);
  if (key) return true;
  if (key.error().kind == SysErrorKind::not_found) return false;
  return std::unexpected(key.error());
}

SysStatus ensure_user_key(const std::filesystem::path& key_folder) {
  auto key = obtain_key(key_folder, true);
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
