#pragma once
// Enciphers small byte strings so that only the user who stored them can read them back: an
// authenticated cipher (XChaCha20-Poly1305) under a random 32-byte key. The key is made once,
// on first use, and is never derived from anything guessable (a constant, the machine id).
//
// Where the key lives: where a Secret Service answers on the session bus, in the desktop's
// keyring (an item with the application id, a purpose attribute and the key's id, spoken to
// through libsecret), which the user's login unlocks; a copy of the data folder then carries no
// key. Where none answers (no session bus, a minimal desktop, a server), in `user.key` in a
// private folder.
//
// The note beside the secrets says the keyring was given the key and carries the key's id (a
// hash of the key), once the item carries it too; the item is found by that id, so a moved data
// folder keeps its key, and failing that by the key folder's path (an item an earlier version
// filed there, or one whose id was never added), which then gets the id. A keyring that answers
// without an item of that id is not the one that holds the key: a refusal that changes nothing,
// never a lost key. A note guards only while something sealed exists: a note over nothing
// sealed (a first store cut short) names a key nothing needs, and a fresh profile's rules apply.
//
// A key file found at the first look of a process, while the keyring is open, is moved there:
// the note written and synced first, then the key stored, read back and compared, then the file
// removed and its folder synced. While the keyring cannot take it (locked, refusing, slow, no
// default collection, or a collection locked that could hide an item), the key file stays the
// store with all its checks, and no prompt is shown. A key file, while it exists, is the key.
// A new key is made in the keyring the same way, the note first; where the default collection
// is locked or refuses the item, or no keyring answers, a key file is made instead and the note
// removed. What a look does at each point is one decision (`decide_user_key`); the look asks
// the keyring and the disk, and carries it out.
//
// When the key is needed and only the keyring can hold it, a locked item (or a locked
// collection that may hide it) is unlocked through the Secret Service's own prompt, waited for
// with no time limit while the user answers, but never past the service leaving the bus (its
// name losing its owner): dismissed or abandoned, the look refuses (`access_denied`) and the
// next use asks again. Every other exchange, the Unlock call itself included, has a 5 s limit.
//
// A key the keyring handed over is kept for the rest of the process, in locked memory that is
// no part of a core dump, unreadable between uses and wiped at exit: a keyring locked or gone
// later changes nothing until the next look (`settle_user_key_store`, run once at start). A key
// file is read, with its checks, on every use.
//
// Blob layout: version byte 0x01, 24-byte random nonce, ciphertext with its 16-byte tag. The
// associated data (a fixed text of the caller's) must be the same on both sides; a blob made
// with another key, another associated data, or changed in any byte does not open.
//
// Failures: a blob that does not open, or a malformed one, is `invalid_data`. A key that is not
// exactly 32 bytes is `invalid_data` (`user_key_file_malformed` tells a key file of the wrong
// size apart); a key file that is a link is `symlink`, not a regular file `other`, owned by
// someone else or open to group or others `insecure`. The same holds for the key folder. A
// keyring that is locked and stays so, refuses, or answers without the noted key is
// `access_denied`; one that does not answer in time, while the note says the key is there, is
// `timed_out`. The key counts as gone (`not_found`) only where no key file is, no note says a
// keyring holds it (or the note guards nothing: no sealed secret exists), and no item filed
// under the key folder is found. A bad key is never replaced: replacing it would silently lose
// every secret made under the old key. Only a key that does not exist at all is ever made.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Where a key may be kept on the disk, and the note that says it went to the keyring.
struct UserKeyPlace {
  std::filesystem::path key_folder;
  std::filesystem::path keyring_note;
  // Whether anything sealed under the key exists; none: taken as yes.
  std::function<bool()> holds_sealed_secrets;
};

// Which of the two holds the key, as the last key operation of this process found it.
enum class UserKeyStore { undetermined, secret_service, key_file };
UserKeyStore current_user_key_store();

// Creates the key folder (0700) and the key when they are missing.
SysResult<SecretBytes> protect_for_user(const UserKeyPlace& place, std::span<const std::uint8_t> plaintext,
                                        std::string_view associated_data);
// Never creates a key: without one there is nothing a blob could have been made with
// (`not_found`).
SysResult<SecretBytes> unprotect_for_user(const UserKeyPlace& place, std::span<const std::uint8_t> blob,
                                          std::string_view associated_data);

// Whether `error` (from `unprotect_for_user`) is the blob's own failure (malformed, or its
// authentication failed under the key in force) rather than the key's.
bool user_secret_seal_failed(const SysError& error);

// Loads the key without making one: true when it is there and usable, false when it exists
// nowhere; any other failure as protect and unprotect meet it.
SysResult<bool> user_key_exists(const UserKeyPlace& place);
// The look of a start: forgets what this process learned of the place, asks the keyring afresh
// and moves a key file into it when it can; then as `user_key_exists`.
SysResult<bool> settle_user_key_store(const UserKeyPlace& place);
// Makes the key when it is missing; an existing key is kept.
SysStatus ensure_user_key(const UserKeyPlace& place);

// Which entry lets another user in, after an `insecure` failure.
enum class UserKeyExposure {
  none,          // nothing found (it changed since)
  folder_owner,  // the key folder belongs to another user
  folder_mode,   // the key folder is writable by group or others
  file_owner,    // the key file belongs to another user
  file_mode,     // the key file is open to group or others
};
UserKeyExposure find_user_key_exposure(const std::filesystem::path& key_folder);
// Whether the key file is there as a regular file of another size than a key's, after an
// `invalid_data` failure.
bool user_key_file_malformed(const std::filesystem::path& key_folder);

// What a look has found so far. Each exchange fills one field; `decide_user_key` says what to
// ask next or how the look ends.
struct UserKeyFindings {
  enum class File { missing, usable, unusable };
  enum class Note { none, without_id, with_id };
  enum class Keyring { not_asked, out_of_reach, answers };  // out of reach: absent, silent, refusing
  enum class Item { not_asked, by_id, by_folder, locked, none };  // by_folder: the item lacks the id
  enum class Asked { not_asked, yes, no };
  enum class Outcome { not_asked, done, refused, failed };  // failed: no answer, or an error of ours

  File file = File::missing;
  Note note = Note::none;
  bool sealed = false;  // a secret sealed under some key exists
  bool create = false;  // the caller needs a key made when none exists
  Keyring keyring = Keyring::not_asked;
  Item item = Item::not_asked;
  bool locked_item_seen = false;  // kept across an unlock
  Asked collection_locked = Asked::not_asked;
  Asked default_collection_open = Asked::not_asked;
  Outcome unlock = Outcome::not_asked;
  Outcome store = Outcome::not_asked;
};

enum class UserKeyAction {
  open_keyring,
  find_item,                 // by the id (the key file's, else the note's), then by the key folder
  list_locked_collections,
  open_default_collection,
  unlock_items,              // the locked items found, through the desktop's prompt
  unlock_collections,        // every locked collection, through the desktop's prompt
  store_file_key,            // the key file's key into the keyring, the note first
  store_new_key,             // a new key into the keyring, the note first
  use_item,                  // the item's key: the item gets the id, then the note; a usable key file goes
  use_stored_key,            // the key just stored: a moved key file goes
  use_key_file,
  make_key_file,             // and the note goes
  report_missing,            // the key exists nowhere (`not_found`)
  refuse,                    // the key may be there, out of reach: nothing changes
  refuse_key_file,           // the key file's own failure
};

UserKeyAction decide_user_key(const UserKeyFindings& found);

// The steps of storing the key in the keyring, in order; the crash tests stop a process at each.
enum class UserKeyStep {
  keyring_note_written,  // the note is on the disk; the keyring does not hold the key yet
  keyring_key_stored,    // the keyring has taken the key; not read back yet
  keyring_key_checked,   // read back and compared; a key file being moved is still there
  key_file_removed,      // the moved key file is unlinked; its folder not synced yet
};
using UserKeyStepObserver = void (*)(UserKeyStep);
// Called on the exchanging thread at each step; none by default.
void set_user_key_step_observer(UserKeyStepObserver observer);

}  // namespace varn
