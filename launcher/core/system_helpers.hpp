#pragma once
// Thin wrappers over the operating-system services other parts need, each with one fixed set
// of parameters and one error code of its own. They hold no state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "core/error.hpp"
// os_version_text() (the operating-system line of a crash report) is the platform's own: it
// never fails, so there is nothing to wrap.
#include "platform/system_info.hpp"

namespace varn {

// Opens a parsed URL in the user's browser without waiting for it: its serialisation is the
// opener's one argument. Only the "https" scheme: URL_FORBIDDEN otherwise; the host is the
// caller's affair. BROWSER_UNAVAILABLE (recoverable) when no browser could be started.
Status open_in_browser(const Url& url);

// Moves the source over the destination in one durable step; both on one file system. On
// failure (ATOMIC_REPLACE_FAILED) the source stays where it was.
Status atomic_replace_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// Bytes available to this user on the file system that holds `path` (DISK_SPACE_UNAVAILABLE).
// Named apart from the platform's free_disk_space, which reports a SysError.
Result<std::uint64_t> available_disk_space(const std::filesystem::path& path);

// No code-signature service exists on Linux and Linux builds ship no component that needs
// one, so a component that demands a signature is refused (fail closed):
// CODE_SIGNATURE_INVALID, always.
Status verify_authenticode(const std::filesystem::path& file, std::string_view publisher);

}  // namespace varn
