#pragma once
// Small byte strings that survive a restart and open only for the user who stored them (the
// device secret, the session, the anti-rollback record): one file per label in the secrets
// folder, enciphered by the user secret storage. A write never leaves a half-written file in
// place; a read refuses links, folders and oversized files, and never mistakes a failure to
// examine the file for "no secret".
//
// The key is kept by the desktop's keyring where a Secret Service answers, else in a key file
// beside the secrets folder (see platform/user_secret_storage.hpp). The keyring is asked once
// per process, at the start-up look; its key is then kept in locked memory, so a keyring locked
// or gone later changes nothing until the next start. A key file that the keyring cannot take
// at that look (locked, absent, slow) stays the store, with its checks, until a start finds
// the keyring open. While the keyring alone holds the key, a locked one is unlocked through the
// desktop's prompt; one dismissed, refusing, not answering, or without the item the note names
// refuses with SECURE_STORAGE_FAILED and changes nothing.
//
// The key: when it does not exist at all (its file or its folder is gone, with no keyring
// holding it), a new one is made and every secret file that only the old key could open is
// removed; those labels then read as none, as on a fresh profile. A key that exists but cannot
// be read now refuses with SECURE_STORAGE_FAILED and changes nothing; one that another user
// could read or write refuses with a message naming the file and what to do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret.hpp"
#include "core/error.hpp"

namespace varn {

inline constexpr std::size_t kProtectedSecretMaxBytes = 65536;
inline constexpr std::size_t kSecretLabelMaxBytes = 64;

// The associated data of every blob. Changing it makes every stored secret unreadable.
inline constexpr std::string_view kProtectedSecretEntropy = "varnolet-launcher-protected-v1-aead";
static_assert(kProtectedSecretEntropy.size() == 35);

// The key of the user secret storage lives beside the secrets folder, never inside it.
std::filesystem::path protected_secret_key_folder(const std::filesystem::path& secrets_dir);

// The start's look: asks the keyring afresh where the key is kept, moves a key file into it when
// it is open, and keeps the key for the rest of the process; run once at start, on the
// blocking pool. Makes no key.
Status protected_secret_settle_key_store(const std::filesystem::path& secrets_dir);

// Where the key was found by the last key operation of this process.
enum class ProtectedSecretKeyStore { undetermined, keyring, key_file };
ProtectedSecretKeyStore protected_secret_key_store();

// `<secrets_dir>/<label>.bin`; the label is 1 to 64 of A-Z a-z 0-9 "_" "-"
// (INVALID_SECRET_LABEL), and the managed path rules apply to the name.
Result<std::filesystem::path> protected_secret_path(const std::filesystem::path& secrets_dir, std::string_view label);
// Replaces the label's file atomically; a plaintext over 65536 bytes is SECRET_TOO_LARGE.
Status protected_secret_write(const std::filesystem::path& secrets_dir, std::string_view label,
                              std::span<const std::uint8_t> plaintext);
// What a read makes of a file whose seal the key in force cannot open (another key's, or
// damaged): refused with SECURE_STORAGE_FAILED and kept, or read as none (the caller replaces
// it). A key out of reach refuses either way.
enum class UnopenableSecret { refuse, read_as_none };
// The plaintext, or none when the label has no file.
Result<std::optional<SecretBytes>> protected_secret_read(const std::filesystem::path& secrets_dir,
                                                         std::string_view label,
                                                         UnopenableSecret unopenable = UnopenableSecret::refuse);
// A missing file counts as deleted.
Status protected_secret_delete(const std::filesystem::path& secrets_dir, std::string_view label);

}  // namespace varn
