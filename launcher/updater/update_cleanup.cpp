/*
 * Derives the names of the backup and the staged file from the executable's path, so the
 * installation and the clean-up at the next start agree on them.
 */
#include "updater/update_cleanup.hpp"

#include <string>

#include "base/utf8.hpp"
#include "platform/files.hpp"

namespace varn {

std::filesystem::path staged_update_path(const std::filesystem::path& executable) {
  return executable.parent_path() / kStagedUpdateName;
}

std::filesystem::path backup_executable_path(const std::filesystem::path& executable) {
  std::string name = executable.filename().string();
  // launcher gives launcher.old; a path that ends in a slash has no file name and gives
  // varnolet.old.
  if (name.empty() || !is_valid_utf8(name)) name = std::string(kDefaultExecutableName);
  return executable.parent_path() / (name + ".old");
}

void finish_pending_update(const std::filesystem::path& executable) {
  // remove_file unlinks a link itself rather than what it points to.
  (void)remove_file(backup_executable_path(executable));
  (void)remove_file(staged_update_path(executable));
}

}  // namespace varn
