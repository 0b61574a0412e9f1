#pragma once
// Where the launcher keeps its files for the current user.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/sys_error.hpp"

namespace varn {

inline constexpr std::string_view kApplicationId = "net.varnolet.launcher";

// $XDG_DATA_HOME when it is an absolute path, else the home folder's ".local/share". The home
// folder is $HOME when that is absolute, else the user's entry in the password database
// (`not_found` when there is none).
SysResult<std::filesystem::path> local_app_data_root();
// The launcher's own folder under that root. Nothing is created here.
SysResult<std::filesystem::path> data_folder();
// The folder for per-session files (the instance lock and its socket): $XDG_RUNTIME_DIR/<id>
// when $XDG_RUNTIME_DIR is absolute, else the data folder. Nothing is created here.
SysResult<std::filesystem::path> runtime_folder();
// The running program's file as the system names it, read once on first use, so that a later
// swap of the file on disk does not change the answer.
std::optional<std::filesystem::path> running_executable_path();

}  // namespace varn
