#include "core/protected_secrets.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/uuid.hpp"
#include "core/managed_paths.hpp"
#include "platform/files.hpp"
#include "platform/user_secret_storage.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

// In the secrets folder, where no label can reach it (a label never holds a dot).
constexpr std::string_view kKeyInKeyringNote = ".varn-key-in-keyring";

enum class Direction { protect, unprotect };

LauncherError storage_invalid() {
  return launcher_error_new("SECURE_STORAGE_INVALID", "Protected storage повреждено или превышает лимит.");
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string secret_file_name(std::string_view label) { return std::string(label) + ".bin"; }

bool means_missing(const SysError& error) {
  return error.kind == SysErrorKind::not_found || error.kind == SysErrorKind::not_directory;
}

LauncherError storage_failed() {
  return launcher_error_new("SECURE_STORAGE_FAILED",
                            "Linux secret storage не смог защитить или открыть credential текущего пользователя.");
}

// A key that someone else could have read or written is not used, and the owner is told which
// file it is and how to make it safe again; nothing is replaced or removed.
LauncherError unsafe_key_error(const fs::path& key_folder) {
  const std::string folder = key_folder.string();
  const std::string file = (key_folder / kUserSecretKeyFileName).string();
  switch (find_user_key_exposure(key_folder)) {
    case UserKeyExposure::folder_owner:
      return launcher_error_new("SECURE_STORAGE_FAILED",
                                "Папка ключа защищённого хранилища «" + folder +
                                    "» принадлежит другому пользователю, поэтому лаунчер её не использует. Верните её "
                                    "себе (chown) или удалите: тогда сохранённый вход будет сброшен.");
    case UserKeyExposure::folder_mode:
      return launcher_error_new("SECURE_STORAGE_FAILED",
                                "Папка ключа защищённого хранилища «" + folder +
                                    "» открыта на запись другим пользователям, поэтому лаунчер её не использует. "
                                    "Закройте доступ: chmod 700 «" + folder + "».");
    case UserKeyExposure::file_owner:
      return launcher_error_new("SECURE_STORAGE_FAILED",
                                "Файл ключа защищённого хранилища «" + file +
                                    "» принадлежит другому пользователю, поэтому лаунчер его не использует. Верните "
                                    "его себе (chown) или удалите: тогда сохранённый вход будет сброшен.");
    case UserKeyExposure::file_mode:
      return launcher_error_new("SECURE_STORAGE_FAILED",
                                "Файл ключа защищённого хранилища «" + file +
                                    "» доступен другим пользователям, поэтому лаунчер его не использует. Закройте "
                                    "доступ: chmod 600 «" + file + "».");
    case UserKeyExposure::none:
      break;
  }
  return storage_failed();
}

bool is_secret_file_name(const std::string& name, std::string* label);

// Whether any secret file is in the folder (one that cannot be listed counts as yes).
bool holds_sealed_secrets(const fs::path& secrets_dir) {
  std::error_code listing;
  for (fs::directory_iterator it(secrets_dir, listing), end; !listing && it != end; it.increment(listing)) {
    std::string label;
    if (is_secret_file_name(it->path().filename().string(), &label)) return true;
  }
  return static_cast<bool>(listing);
}

UserKeyPlace key_place(const fs::path& secrets_dir) {
  return UserKeyPlace{protected_secret_key_folder(secrets_dir), secrets_dir / std::string(kKeyInKeyringNote),
                      [secrets_dir] { return holds_sealed_secrets(secrets_dir); }};
}

// A keyring that is locked, refuses or does not answer: the key is there, only out of reach
// now, so nothing is made or removed. A disk too full to take a new key (or the note) is a
// file-system failure like any other write's; a key file of the wrong size is named.
LauncherError key_error(const SysError& error, const fs::path& key_folder) {
  if (error.kind == SysErrorKind::insecure) return unsafe_key_error(key_folder);
  if (error.code == ENOSPC || error.code == EDQUOT) return filesystem_error(error);
  if (error.kind == SysErrorKind::invalid_data && user_key_file_malformed(key_folder)) {
    const std::string file = (key_folder / kUserSecretKeyFileName).string();
    return launcher_error_new("SECURE_STORAGE_FAILED",
                              "Файл ключа защищённого хранилища «" + file +
                                  "» повреждён (неверный размер), поэтому лаунчер его не использует. Восстановите его "
                                  "из резервной копии или удалите: тогда сохранённый вход будет сброшен.");
  }
  return storage_failed();
}

// The cipher's own failures all mean the same to the caller: this user cannot protect or
// open the secret (another key, another associated data, a damaged blob, an unusable key).
Result<SecretBytes> user_crypt(const fs::path& secrets_dir, std::span<const std::uint8_t> input, Direction direction) {
  if (input.size() > kProtectedSecretMaxBytes) {
    return fail(launcher_error_new("SECRET_TOO_LARGE", "Protected secret превышает лимит."));
  }
  const UserKeyPlace place = key_place(secrets_dir);
  const fs::path& key_folder = place.key_folder;
  auto output = direction == Direction::protect
                    ? protect_for_user(place, input, kProtectedSecretEntropy)
                    : unprotect_for_user(place, input, kProtectedSecretEntropy);
  if (!output) return fail(key_error(output.error(), key_folder));
  return std::move(*output);
}

// --- a key that is gone ---------------------------------------------------------------------
//
// When the key does not exist, a new one has to be made, and nothing stored before can ever be
// opened again: those files are removed, so that each label reads as none (a fresh profile:
// a new device secret, no session) instead of failing on every start. The marker is written,
// and on the disk, before the new key, and removed only once every such file is gone: a run
// stopped half-way is finished by the next one. Nothing else removes a file that fails to
// open; that stays a refusal.

constexpr std::string_view kKeyReplacedMarker = ".varn-key-replaced";

bool is_secret_file_name(const std::string& name, std::string* label) {
  if (name.size() <= 4 || !name.ends_with(".bin")) return false;
  const std::string_view stem(name.data(), name.size() - 4);
  if (stem.size() > kSecretLabelMaxBytes) return false;
  for (char c : stem) {
    if (!is_label_byte(c)) return false;
  }
  *label = std::string(stem);
  return true;
}

Status mark_key_replaced(const fs::path& secrets_dir) {
  auto marker = open_beneath(secrets_dir, kKeyReplacedMarker, OpenIntent::create_new_write);
  if (!marker && marker.error().kind != SysErrorKind::already_exists) return fail(filesystem_error(marker.error()));
  if (marker) {
    if (auto synced = marker->sync(); !synced) return fail(filesystem_error(synced.error()));
    if (auto closed = marker->close(); !closed) return fail(filesystem_error(closed.error()));
  }
  if (auto synced = sync_filesystem(secrets_dir); !synced) return fail(filesystem_error(synced.error()));
  return {};
}

// Removes every secret file that does not open under the current key and returns their labels.
// A file that cannot be read now is left, with the marker, for a later call.
Result<std::vector<std::string>> remove_unopenable_secrets(const fs::path& secrets_dir) {
  const UserKeyPlace place = key_place(secrets_dir);
  std::vector<std::string> removed;
  bool unfinished = false;
  std::error_code listing;
  for (fs::directory_iterator it(secrets_dir, listing), end; !listing && it != end; it.increment(listing)) {
    const std::string name = it->path().filename().string();
    std::string label;
    if (!is_secret_file_name(name, &label)) continue;
    auto file = open_beneath(secrets_dir, name, OpenIntent::read);
    if (!file) {
      // A link or a folder at the name is refused by every read; it is not this sweep's to judge.
      const SysErrorKind kind = file.error().kind;
      if (kind != SysErrorKind::symlink && kind != SysErrorKind::is_directory && kind != SysErrorKind::other &&
          kind != SysErrorKind::not_found) {
        unfinished = true;
      }
      continue;
    }
    auto blob = file->read_all(kProtectedSecretMaxBytes);
    if (!blob) {
      if (blob.error().kind != SysErrorKind::too_large) unfinished = true;
      continue;
    }
    auto opened = unprotect_for_user(place, *blob, kProtectedSecretEntropy);
    if (opened) continue;
    if (opened.error().kind != SysErrorKind::invalid_data) {
      unfinished = true;  // the key itself failed to load just now
      continue;
    }
    if (auto gone = remove_file(it->path()); !gone && !means_missing(gone.error())) {
      unfinished = true;
      continue;
    }
    removed.push_back(std::move(label));
  }
  if (listing) return fail(filesystem_error(SysError{SysErrorKind::other, listing.value()}));

  if (!unfinished) {
    if (auto cleared = remove_file(secrets_dir / kKeyReplacedMarker); !cleared && !means_missing(cleared.error())) {
      return fail(filesystem_error(cleared.error()));
    }
  }
  return removed;
}

// Run before a secret is opened or written: makes sure there is a usable key, and that nothing
// sealed under a key that is gone is left to fail. The labels removed on the way.
Result<std::vector<std::string>> settle_key(const fs::path& secrets_dir) {
  const UserKeyPlace place = key_place(secrets_dir);
  auto exists = user_key_exists(place);
  if (!exists) return fail(key_error(exists.error(), place.key_folder));
  if (!*exists) {
    if (auto marked = mark_key_replaced(secrets_dir); !marked) return fail(std::move(marked.error()));
    if (auto made = ensure_user_key(place); !made) return fail(key_error(made.error(), place.key_folder));
  }
  auto marker = query_entry(secrets_dir / kKeyReplacedMarker);
  if (!marker) {
    if (means_missing(marker.error())) return std::vector<std::string>{};
    return fail(filesystem_error(marker.error()));
  }
  return remove_unopenable_secrets(secrets_dir);
}

}  // namespace

fs::path protected_secret_key_folder(const fs::path& secrets_dir) {
  fs::path folder = secrets_dir.lexically_normal();
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder.parent_path() / "keys";
}

Status protected_secret_settle_key_store(const fs::path& secrets_dir) {
  auto exists = settle_user_key_store(key_place(secrets_dir));
  if (!exists) return fail(key_error(exists.error(), protected_secret_key_folder(secrets_dir)));
  return {};
}

ProtectedSecretKeyStore protected_secret_key_store() {
  switch (current_user_key_store()) {
    case UserKeyStore::secret_service: return ProtectedSecretKeyStore::keyring;
    case UserKeyStore::key_file: return ProtectedSecretKeyStore::key_file;
    case UserKeyStore::undetermined: break;
  }
  return ProtectedSecretKeyStore::undetermined;
}

Result<fs::path> protected_secret_path(const fs::path& secrets_dir, std::string_view label) {
  bool valid = !label.empty() && label.size() <= kSecretLabelMaxBytes;
  for (char c : label) valid = valid && is_label_byte(c);
  if (!valid) return fail(launcher_error_new("INVALID_SECRET_LABEL", "Недопустимое имя protected secret."));
  return resolve_managed_path(secrets_dir, secret_file_name(label), false);
}

Status protected_secret_write(const fs::path& secrets_dir, std::string_view label,
                              std::span<const std::uint8_t> plaintext) {
  // A refused plaintext or label touches nothing on disk, the key included.
  if (plaintext.size() > kProtectedSecretMaxBytes) {
    return fail(launcher_error_new("SECRET_TOO_LARGE", "Protected secret превышает лимит."));
  }
  auto target = protected_secret_path(secrets_dir, label);
  if (!target) return fail(std::move(target.error()));
  if (auto settled = settle_key(secrets_dir); !settled) return fail(std::move(settled.error()));

  // The blob is a SecretBytes: whatever way this function is left, its whole allocation is wiped.
  auto blob = user_crypt(secrets_dir, plaintext, Direction::protect);
  if (!blob) return fail(std::move(blob.error()));

  const std::string temp_name = ".varn-secret-" + random_uuid_v4().to_string() + ".part";
  const fs::path temp_path = secrets_dir / temp_name;
  if (auto checked = reject_reparse_point(temp_path); !checked) return checked;

  // Created beneath the secrets folder without following any link, and only if the name is
  // free, so nothing placed there in the meantime is ever written through.
  auto file = open_beneath(secrets_dir, temp_name, OpenIntent::create_new_write);
  if (!file) return fail(filesystem_error(file.error()));
  if (auto written = file->write_all(blob->view()); !written) return fail(filesystem_error(written.error()));
  if (auto synced = file->sync(); !synced) return fail(filesystem_error(synced.error()));
  if (auto closed = file->close(); !closed) return fail(filesystem_error(closed.error()));

  // The folder may have been tampered with while the file was written.
  if (auto again = protected_secret_path(secrets_dir, label); !again) return fail(std::move(again.error()));

  if (auto moved = replace_file_checked(temp_path, *target); !moved) {
    (void)remove_file(temp_path);
    return moved;
  }
  return {};
}

Result<std::optional<SecretBytes>> protected_secret_read(const fs::path& secrets_dir, std::string_view label,
                                                         UnopenableSecret unopenable) {
  auto path = protected_secret_path(secrets_dir, label);
  if (!path) return fail(std::move(path.error()));

  // Only a missing file means "no secret". Anything else (a permission or I/O failure) must
  // not read as none: the device secret would be regenerated and the session and the
  // anti-rollback record silently dropped.
  auto info = query_entry(*path);
  if (!info) {
    if (means_missing(info.error())) return std::optional<SecretBytes>{};
    return fail(filesystem_error(info.error()));
  }
  if (info->type != EntryType::regular || info->size > kProtectedSecretMaxBytes) return fail(storage_invalid());

  // Opened beneath the folder with no link followed; the size cap holds even if the file
  // grew since it was examined.
  auto file = open_beneath(secrets_dir, secret_file_name(label), OpenIntent::read);
  if (!file) {
    switch (file.error().kind) {
      case SysErrorKind::not_found:
        return std::optional<SecretBytes>{};  // removed since it was examined
      case SysErrorKind::symlink:
      case SysErrorKind::is_directory:
      case SysErrorKind::other:
        return fail(storage_invalid());
      default:
        return fail(filesystem_error(file.error()));
    }
  }
  auto blob = file->read_all(kProtectedSecretMaxBytes);
  if (!blob) {
    if (blob.error().kind == SysErrorKind::too_large) return fail(storage_invalid());
    return fail(filesystem_error(blob.error()));
  }
  // Before opening it: if the key it needs is gone, this file goes with everything else sealed
  // under that key, and the label reads as none.
  auto removed = settle_key(secrets_dir);
  if (!removed) return fail(std::move(removed.error()));
  if (std::find(removed->begin(), removed->end(), label) != removed->end()) return std::optional<SecretBytes>{};
  if (unopenable == UnopenableSecret::read_as_none) {
    // Only a seal that fails under the key in force reads as none; a key out of reach refuses.
    const UserKeyPlace place = key_place(secrets_dir);
    auto opened = unprotect_for_user(place, *blob, kProtectedSecretEntropy);
    if (!opened && user_secret_seal_failed(opened.error())) return std::optional<SecretBytes>{};
    if (!opened) return fail(key_error(opened.error(), place.key_folder));
    return std::optional<SecretBytes>(std::move(*opened));
  }
  auto plaintext = user_crypt(secrets_dir, *blob, Direction::unprotect);
  if (!plaintext) return fail(std::move(plaintext.error()));
  return std::optional<SecretBytes>(std::move(*plaintext));
}

Status protected_secret_delete(const fs::path& secrets_dir, std::string_view label) {
  auto path = protected_secret_path(secrets_dir, label);
  if (!path) return fail(std::move(path.error()));
  auto removed = remove_file(*path);
  if (!removed && !means_missing(removed.error())) return fail(filesystem_error(removed.error()));
  return {};
}

}  // namespace varn
