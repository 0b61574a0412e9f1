#pragma once
// The names a self-update leaves beside the executable, and their removal at the next start:
// the old executable kept as "<name>.old" and a staged ".varn-update.exe" that never got
// swapped in.

#include <filesystem>
#include <string_view>

namespace varn {

inline constexpr std::string_view kStagedUpdateName = ".varn-update.exe";
// Stands in for an executable whose file name is missing or not UTF-8.
inline constexpr std::string_view kDefaultExecutableName = "varnolet";

std::filesystem::path staged_update_path(const std::filesystem::path& executable);
std::filesystem::path backup_executable_path(const std::filesystem::path& executable);

// Every failure, a missing file included, is ignored; nothing is logged.
void finish_pending_update(const std::filesystem::path& executable);

}  // namespace varn
