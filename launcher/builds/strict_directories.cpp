#include "builds/strict_directories.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "builds/file_hashing.hpp"
#include "core/managed_paths.hpp"
#include "core/system_helpers.hpp"
#include "platform/files.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

// The file's name relative to the instance as the file system gave the bytes, or none when it
// can never equal a manifest path: outside the instance (checked by the caller), not UTF-8, or
// holding a backslash (which a manifest path never has, and which must not be turned into "/"
// to alias a managed file).
std::optional<std::string> comparable_relative_name(std::string_view relative) {
  if (!is_valid_utf8(relative) || relative.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(relative);
}

Status quarantine(const fs::path& instance_dir, const fs::path& file) {
  const fs::path folder = instance_dir / kQuarantineFolderName / random_uuid_v4().to_string();
  if (auto made = ensure_managed_directory(folder, instance_dir); !made) return made;
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(launcher_error_new("PATH_UNSAFE", "Неизвестный файл имеет некорректное имя."));
  }
  if (auto safe = reject_reparse_point(file); !safe) return safe;
  if (auto moved = rename_entry(file, folder / name); !moved) return fail(filesystem_error(moved.error()));
  return {};
}

Status walk_strict_directory(const fs::path& instance_dir, const fs::path& root, const std::set<std::string>& paths,
                             bool repair) {
  const std::string prefix = instance_dir.native() + "/";
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    if (auto safe = reject_reparse_point(folder); !safe) return safe;
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail(filesystem_error());
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) return fail(filesystem_error());
      entries.push_back(it->path());
    }
    if (error) return fail(filesystem_error());
    for (const fs::path& entry : entries) {
      if (auto safe = reject_reparse_point(entry); !safe) return safe;
      auto info = query_entry(entry);
      if (!info) return fail(filesystem_error(info.error()));
      if (info->type == EntryType::directory) {
        stack.push_back(entry);
        continue;
      }
      if (info->type != EntryType::regular) {
        return fail(launcher_error_new("STRICT_DIRECTORY_UNSAFE", "Strict directory содержит special file."));
      }
      const std::string& full = entry.native();
      if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) {
        return fail(launcher_error_new("PATH_UNSAFE", "Strict path escaped instance."));
      }
      const std::optional<std::string> relative = comparable_relative_name(std::string_view(full).substr(prefix.size()));
      if (relative && paths.contains(*relative)) continue;
      if (!repair) {
        return fail(launcher_error_new("STRICT_DIRECTORY_UNKNOWN_FILE",
                                       "В strict managed directory найден неизвестный файл. Восстановление "
                                       "переместит его в quarantine."));
      }
      if (auto moved = quarantine(instance_dir, entry); !moved) return moved;
    }
  }
  return {};
}

}  // namespace

asio::awaitable<Status> scan_strict_directories(const BuildManifest& manifest, fs::path instance_dir, bool repair) {
  if (auto safe = reject_reparse_point(instance_dir); !safe) co_return safe;
  std::set<std::string> paths;
  for (const ManifestFile& file : manifest.files) paths.insert(file.path);

  // Every file's path and hash on the pool in parallel, judged in manifest order, so the failure
  // reported is the first in the manifest, as if each file were resolved and checked in turn: a
  // check starts only while no earlier one has failed.
  std::vector<HashCheck> checks;
  checks.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) checks.push_back({instance_dir, file.size, file.sha256, file.path, false});
  auto never = std::make_shared<const std::atomic<bool>>(false);
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<Result<bool>>> answers =
      co_await hash_files_sha256(detail::blocking_pool_of(executor), std::move(checks), hash_parallelism(), never);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // None only follows an earlier error, which has ended the walk before it is reached.
    if (!answers[i]) co_return fail(filesystem_error());
    Result<bool>& intact = *answers[i];
    if (!intact) co_return fail(std::move(intact.error()));
    if (!*intact) {
      co_return fail(launcher_error_new(
          "FILE_TAMPERED", "Managed файл отсутствует или SHA-256 изменён. Запустите восстановление сборки."));
    }
    const ManifestFile& file = manifest.files[i];
    if (file.provenance && file.provenance->authenticode_required) {
      auto target = resolve_managed_path(instance_dir, file.path, false);
      if (!target) co_return fail(std::move(target.error()));
      const fs::path signed_file = *target;
      const std::string publisher = file.provenance->authenticode_publisher.value_or("");
      auto verify = [signed_file, publisher] { return verify_authenticode(signed_file, publisher); };
      Status verified = co_await on_blocking_pool(std::move(verify));
      if (!verified) co_return verified;
    }
  }

  for (const std::string& directory : manifest.strict_directories) {
    auto root = resolve_managed_path(instance_dir, directory, false);
    if (!root) co_return fail(std::move(root.error()));
    // A strict directory that is not there holds nothing unknown.
    if (!query_entry_following(*root)) continue;
    const fs::path folder = *root;
    const std::set<std::string>& known = paths;
    auto walk = [&instance_dir, folder, &known, repair] {
      return walk_strict_directory(instance_dir, folder, known, repair);
    };
    Status walked = co_await on_blocking_pool(std::move(walk));
    if (!walked) co_return walked;
  }
  co_return Status{};
}

}  // namespace varn
