#pragma once
// The built-in shell operations the page may use, and the check every such call passes:
// only the six permitted ones, only for the main window showing the local app origin.

#include <optional>
#include <string_view>

namespace varn {

enum class WindowOperation { listen, unlisten, close, minimize, start_dragging, toggle_maximize };

inline constexpr std::string_view kWindowOperationRefused = "not allowed";

std::optional<WindowOperation> parse_window_operation(std::string_view name);

// varn://localhost with any path; the port is not examined. WebKit hands us normalised URIs,
// so anything unusual (user info, another case, a missing host) is simply refused.
bool is_local_app_origin(std::string_view uri);

// None means refused with kWindowOperationRefused.
std::optional<WindowOperation> permit_window_operation(std::string_view name, std::string_view window_label,
                                                       std::optional<std::string_view> view_uri);

}  // namespace varn
