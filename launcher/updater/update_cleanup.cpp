#include "updater/update_cleanup.hpp"

#include <system_error>

namespace varn {

void finish_pending_update(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  std::string name = executable.filename().string();
  if (name.empty()) name = std::string(kDefaultExecutableName);
  std::error_code ignored;
  // remove() unlinks a link itself rather than what it points to.
  std::filesystem::remove(folder / (name + ".old"), ignored);
  std::filesystem::remove(folder / kStagedUpdateName, ignored);
}

}  // namespace varn
