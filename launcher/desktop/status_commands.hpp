#pragma once
// The two commands of the application core: what the launcher is and can do, and a request
// to stop the running operation at its next check.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/json.hpp"
#include "core/error.hpp"
#include "desktop/launcher_state.hpp"
#include "desktop/shell_seam.hpp"

namespace varn {

inline constexpr std::string_view kPlatformName = "linux";

using MemoryProbe = std::function<std::optional<std::uint64_t>()>;

Result<Json> native_status(const CallingWindow& window, LauncherState& state);
Result<Json> native_status(const CallingWindow& window, LauncherState& state, const MemoryProbe& memory);
Status cancel_operation(const CallingWindow& window, LauncherState& state);

// The installed memory in MiB, or none (logged as MEMORY_UNAVAILABLE) when it cannot be read.
std::optional<std::uint64_t> physical_memory_mb(const MemoryProbe& memory);

}  // namespace varn
