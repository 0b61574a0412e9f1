/*
 * Turns an operation name into an enum value, then checks the window label and the view's address.
 * The first check that fails yields an empty optional, so a caller gets an operation only when all
 * three hold.
 */
#include "shell/window_permissions.hpp"

#include <array>
#include <utility>

#include "shell/shell_config.hpp"

namespace varn {
namespace {

constexpr std::array<std::pair<std::string_view, WindowOperation>, 6> kPermitted{{
    {"listen", WindowOperation::listen},
    {"unlisten", WindowOperation::unlisten},
    {"close", WindowOperation::close},
    {"minimize", WindowOperation::minimize},
    {"start_dragging", WindowOperation::start_dragging},
    {"toggle_maximize", WindowOperation::toggle_maximize},
}};

}  // namespace

std::optional<WindowOperation> parse_window_operation(std::string_view name) {
  for (const auto& [text, operation] : kPermitted)
    if (text == name) return operation;
  return std::nullopt;
}

bool is_local_app_origin(std::string_view uri) {
  std::string_view prefix = "varn://";
  if (!uri.starts_with(prefix)) return false;
  std::string_view rest = uri.substr(prefix.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // An empty port passes, as in "localhost:", but "a:b@localhost" stops at 'b'.
    for (char c : authority.substr(colon + 1))
      if (c < '0' || c > '9') return false;
  }
  return host == kLocalHost;
}

std::optional<WindowOperation> permit_window_operation(std::string_view name, std::string_view window_label,
                                                       std::optional<std::string_view> view_uri) {
  auto operation = parse_window_operation(name);
  if (!operation) return std::nullopt;
  if (window_label != kMainWindowLabel) return std::nullopt;
  // An unknown address is refused here, before the optional is dereferenced.
  if (!view_uri || !is_local_app_origin(*view_uri)) return std::nullopt;
  return operation;
}

}  // namespace varn
