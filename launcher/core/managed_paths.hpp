#pragma once
// The only road to files and folders the launcher manages (instance folders, the secrets
// folder, the data folder). Relative paths from signed manifests are tested against
// portable file-name rules before they are joined to anything, and a symbolic link anywhere
// from a managed root down is refused rather than followed.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varn {

inline constexpr std::size_t kManagedPathMaxBytes = 240;

// A "/"-separated relative path that is safe on every platform we ship: the unchanged text,
// or PATH_UNSAFE.
Result<std::string> validate_relative_path(std::string_view relative);
// validate_relative_path plus the player's own data (saves, logs, options...) as the first
// segment: USER_DATA_PROTECTED.
Result<std::string> validate_managed_path(std::string_view relative);

// PATH_REPARSE_POINT when the path itself is a symbolic link (it is never followed). A
// missing path, or one whose parent is not a folder, passes; any other failure to examine
// it is FILESYSTEM_ERROR.
Status reject_reparse_point(const std::filesystem::path& path);

// `root` joined with each segment of `relative`: the root must be an existing folder and not
// a link (INSTANCE_MISSING, PATH_REPARSE_POINT), every prefix on the way must not be a link,
// and every parent that exists must be a folder (PATH_NOT_DIRECTORY). With `create_parents`,
// missing parents are created one level at a time (0700). The last segment need not exist.
Result<std::filesystem::path> resolve_managed_path(const std::filesystem::path& root, std::string_view relative,
                                                   bool create_parents);

// Refuses a link at `folder` or at any of its ancestors up to and including `top` (which is
// `folder` or one of its ancestors, normally the data folder; what lies above it is not
// examined), then creates what is missing one level at a time, checking each level again.
// A file in the way is FILESYSTEM_ERROR. Folders made before a failure stay.
Status ensure_managed_directory(const std::filesystem::path& folder, const std::filesystem::path& top);

// Refuses a link at the source or at the destination, then moves the source over the
// destination atomically and durably (atomic_replace_file).
Status replace_file_checked(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace varn
