#pragma once
// Every command body runs this first: only the launcher's own main window, showing the
// launcher's own local page, may call native commands.

#include "core/error.hpp"
#include "desktop/shell_seam.hpp"

namespace varn {

inline constexpr std::string_view kLocalScheme = "varn";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kMainWindowLabel = "main";

Status check_ipc_origin(const CallingWindow& window);

}  // namespace varn
