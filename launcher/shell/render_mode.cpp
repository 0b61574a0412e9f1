#include "shell/render_mode.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace varn {

bool gpu_render_node_available(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Render nodes are named renderD128 and up; card nodes need the display's master rights.
    if (name.starts_with("renderD") && access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void choose_cpu_painting(bool gpu_available) {
  if (!gpu_available) setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace varn
