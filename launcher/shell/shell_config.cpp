#include "shell/shell_config.hpp"

#include <cstdint>

namespace varn {

// Both written at build time: the page's table by embed_assets, the icon by make_icons.
extern const AssetTable kEmbeddedPage;
extern const std::uint8_t kDefaultWindowIcon16[1024];

AppContext build_app_context() {
  AppContext context;
  context.assets = &kEmbeddedPage;
  context.icon = WindowIcon{16, 16, kDefaultWindowIcon16};
  return context;
}

}  // namespace varn
