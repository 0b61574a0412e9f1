#pragma once
// The process-level services of the self-update: the backup link, and the restart that ends a
// successful update by replacing the process image with the executable at the path read
// before the swap, with the same arguments. Descriptors the launcher holds are close-on-exec,
// so the single-instance lock is released and the new image takes it again.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varn {

// A second name for an existing file (no link at either name is followed); false on failure.
bool hard_link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name);

// This process's arguments as the kernel holds them, the program name first.
std::vector<std::string> current_process_arguments();

// The children this process has right now: at the start of main only those an earlier image
// of the process left behind (the restart keeps the process and its children, and the old
// window's helper processes end only after it). Read from /proc.
std::vector<int> current_children();

// Waits for each of current_children() on a thread of its own, so the old image's helpers do
// not stay behind as zombies for the life of the new one. Called first thing in main, before
// anything of this image starts a child: it waits on those pids only, never on any child.
void reap_inherited_children();

// Runs the exit clean-up (run_exit_clean_up: the groups of the children ended, so the game and
// what it started end here, then the standard streams flushed within a short bound) and execs `executable` with
// current_process_arguments(); when there is no path, the arguments cannot be read or the exec
// fails, the process ends with 0. Every restart goes through here.
[[noreturn]] void restart_executable(const std::optional<std::filesystem::path>& executable);

}  // namespace varn
