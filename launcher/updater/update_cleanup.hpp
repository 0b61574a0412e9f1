#pragma once
// Removes what a previous self-update left beside the executable: the old executable kept as
// "<name>.old" and a staged ".varn-update.exe" that never got swapped in.

#include <filesystem>

namespace varn {

inline constexpr std::string_view kStagedUpdateName = ".varn-update.exe";
inline constexpr std::string_view kDefaultExecutableName = "varnolet";

// Every failure, a missing file included, is ignored; nothing is logged.
void finish_pending_update(const std::filesystem::path& executable);

}  // namespace varn
