#pragma once
// The one fixed description of the application the window shell runs: names, the main
// window, the page's policy, the embedded files and the default icon. Constant data.

#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/caller_check.hpp"
#include "platform/paths.hpp"
#include "shell/assets.hpp"

namespace varn {

inline constexpr std::string_view kProductName = "Varnolet";
inline constexpr std::string_view kPackageName = "varn-launcher-native";
// The application identifier (kApplicationId), the local scheme and host and the main window's
// label are shared with the data folder and the caller check, which define them.
inline constexpr std::string_view kLocalOrigin = "varn://localhost";
inline constexpr std::string_view kStartUrl = "varn://localhost/index.html";

// IPC runs over script message handlers, so the page needs no network endpoint at all.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'self'; frame-src 'none'";

struct Rgba8 {
  std::uint8_t red, green, blue, alpha;
};

struct WindowConfig {
  std::string_view label = kMainWindowLabel;
  std::string_view url = kStartUrl;
  std::string_view title = kProductName;
  double width = 1280, height = 820;
  double min_width = 1000, min_height = 700;
  bool decorations = false;  // the page draws its own title bar
  bool shadow = true;
  // The page's default theme paints its window background in this colour, so the frame before
  // the page has drawn does not flash another shade.
  Rgba8 background{20, 14, 11, 255};
};

struct WindowIcon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // row by row from the top, 8 bits per channel
};

struct AppContext {
  WindowConfig window;
  std::string_view policy = kPagePolicy;
  const AssetTable* assets = nullptr;
  WindowIcon icon;
};

AppContext build_app_context();

}  // namespace varn
