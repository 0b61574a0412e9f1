#include "desktop/caller_check.hpp"

#include "base/url.hpp"

namespace varn {

Status check_ipc_origin(const CallingWindow& window) {
  std::optional<Url> url;
  if (window.url) url = parse_url(*window.url);
  if (!url) return fail(launcher_error_new("IPC_ORIGIN_FORBIDDEN", "Не удалось проверить origin окна."));
  // The custom scheme's host is compared as written; the port is not examined. The http(s)
  // app-host form has no counterpart on this platform and is refused.
  const bool local_page = url->scheme == kLocalScheme && url->host == kLocalHost;
  if (!local_page || window.label != kMainWindowLabel) {
    return fail(launcher_error_new("IPC_ORIGIN_FORBIDDEN",
                                   "Native commands разрешены только собственному локальному main окну."));
  }
  return {};
}

}  // namespace varn
