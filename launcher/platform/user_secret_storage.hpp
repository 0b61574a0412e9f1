#pragma once
// Enciphers small byte strings so that only the user who stored them can read them back: an
// authenticated cipher (XChaCha20-Poly1305) under a random 32-byte key kept in `user.key` in a
// private folder. The key is made once, on first use, and is never derived from anything
// guessable (a constant, the machine id).
//
// Blob layout: version byte 0x01, 24-byte random nonce, ciphertext with its 16-byte tag. The
// associated data (a fixed text of the caller's) must be the same on both sides; a blob made
// with another key, another associated data, or changed in any byte does not open.
//
// Failures: a blob that does not open, or a malformed one, is `invalid_data`. A key file that
// is not exactly 32 bytes is `invalid_data`; one that is a link is `symlink`, not a regular
// file `other`, owned by someone else or open to group or others `insecure`. The same holds
// for the key folder (a folder, ours, not writable by group or others). A bad key file is
// never replaced: replacing it would silently lose every secret made under the old key. Only
// a key that does not exist at all is ever made.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/secret.hpp"
#include "platform/sys_error.hpp"

namespace varn {

inline constexpr std::uint8_t kUserSecretBlobVersion = 0x01;
inline constexpr std::size_t kUserSecretNonceBytes = 24;
inline constexpr std::size_t kUserSecretTagBytes = 16;
inline constexpr std::size_t kUserSecretOverheadBytes = 1 + kUserSecretNonceBytes + kUserSecretTagBytes;
inline constexpr std::string_view kUserSecretKeyFileName = "user.key";

// Creates the key folder (0700) and the key when they are missing.
SysResult<SecretBytes> protect_for_user(const std::filesystem::path& key_folder, std::span<const std::uint8_t> plaintext,
                                        std::string_view associated_data);
// Never creates a key: without one there is nothing a blob could have been made with
// (`not_found`).
SysResult<SecretBytes> unprotect_for_user(const std::filesystem::path& key_folder, std::span<const std::uint8_t> blob,
                                          std::string_view associated_data);

// Loads the key without making one: true when it is there and usable, false when the key
// folder or the key file does not exist; any other failure as protect and unprotect meet it.
SysResult<bool> user_key_exists(const std::filesystem::path& key_folder);
// Makes the key folder and the key when they are missing; an existing key is kept.
SysStatus ensure_user_key(const std::filesystem::path& key_folder);

// Which entry lets another user in, after an `insecure` failure.
enum class UserKeyExposure {
  none,          // nothing found (it changed since)
  folder_owner,  // the key folder belongs to another user
  folder_mode,   // the key folder is writable by group or others
  file_owner,    // the key file belongs to another user
  file_mode,     // the key file is open to group or others
};
UserKeyExposure find_user_key_exposure(const std::filesystem::path& key_folder);

}  // namespace varn
