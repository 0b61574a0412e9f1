#pragma once
// Facts about the machine: memory, the machine id and the operating system's version line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sys_error.hpp"

namespace varn {

// Total installed memory in bytes; none when the system does not say.
std::optional<std::uint64_t> total_physical_memory_bytes();

// The longest machine id accepted, in characters (the trailing line feed not counted).
inline constexpr std::size_t kMachineIdMaxLength = 127;

// The machine id from /etc/machine-id, else /var/lib/dbus/machine-id, with one trailing line
// feed removed. The text is returned as stored; whether it is a UUID is the caller's test.
SysResult<std::string> read_machine_id();
// The same from the given files in order: a missing or empty file passes to the next one; a
// file that cannot be read, or whose id is longer than `kMachineIdMaxLength`, is an error
// (`too_large` for the length). `not_found` when no file gave an id.
SysResult<std::string> read_machine_id_from(std::span<const std::filesystem::path> candidates);

// "Linux <ID> <VERSION_ID> (kernel <release>)" from /etc/os-release (else
// /usr/lib/os-release) and uname. Each value is used only when it is 1 to 63 characters of
// ASCII letters, digits, space, ".", "_" and "-"; otherwise it counts as absent (never
// filtered). Without a usable VERSION_ID: "Linux <ID> (kernel <release>)"; without a usable ID
// (a version alone names nothing): "Linux (kernel <release>)". None without a usable kernel
// release.
std::optional<std::string> os_version_text();
// The same from an os-release text and a kernel release (none: unknown).
std::optional<std::string> os_version_text_from(std::string_view os_release_text,
                                                std::optional<std::string_view> kernel_release);

}  // namespace varn
