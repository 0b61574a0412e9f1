#include "core/protected_secrets.hpp"

#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "core/managed_paths.hpp"
#include "platform/files.hpp"
#include "platform/user_secret_storage.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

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

// The cipher's own failures all mean the same to the caller: this user cannot protect or
// open the secret (another key, another associated data, a damaged blob, an unusable key).
Result<SecretBytes> user_crypt(const fs::path& secrets_dir, std::span<const std::uint8_t> input, Direction direction) {
  if (input.size() > kProtectedSecretMaxBytes) {
    return fail(launcher_error_new("SECRET_TOO_LARGE", "Protected secret превышает лимит."));
  }
  const fs::path key_folder = protected_secret_key_folder(secrets_dir);
  auto output = direction == Direction::protect
                    ? protect_for_user(key_folder, input, kProtectedSecretEntropy)
                    : unprotect_for_user(key_folder, input, kProtectedSecretEntropy);
  if (!output) {
    return fail(launcher_error_new("SECURE_STORAGE_FAILED",
                                   "Linux secret storage не смог защитить или открыть credential текущего пользователя."));
  }
  return std::move(*output);
}

}  // namespace

fs::path protected_secret_key_folder(const fs::path& secrets_dir) {
  fs::path folder = secrets_dir.lexically_normal();
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder.parent_path() / "keys";
}

Result<fs::path> protected_secret_path(const fs::path& secrets_dir, std::string_view label) {
  bool valid = !label.empty() && label.size() <= kSecretLabelMaxBytes;
  for (char c : label) valid = valid && is_label_byte(c);
  if (!valid) return fail(launcher_error_new("INVALID_SECRET_LABEL", "Недопустимое имя protected secret."));
  return resolve_managed_path(secrets_dir, secret_file_name(label), false);
}

Status protected_secret_write(const fs::path& secrets_dir, std::string_view label,
                              std::span<const std::uint8_t> plaintext) {
  // Enciphered first, so that a refused plaintext touches nothing on disk. The blob is a
  // SecretBytes: whatever way this function is left, its whole allocation is wiped.
  auto blob = user_crypt(secrets_dir, plaintext, Direction::protect);
  if (!blob) return fail(std::move(blob.error()));

  auto target = protected_secret_path(secrets_dir, label);
  if (!target) return fail(std::move(target.error()));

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

Result<std::optional<SecretBytes>> protected_secret_read(const fs::path& secrets_dir, std::string_view label) {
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
