#pragma once
// What the pinned Java inherits from the launcher and what it is told: the process command
// (working folder, cleared environment, private temporary folder) and, for the game run, the
// complete ordered argument list built from the verified launch definition, the player's
// settings and the join credential's identity. No credential ever enters the command line.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builds/build_manifest.hpp"
#include "core/error.hpp"
#include "game/join_credential.hpp"
#include "platform/child_process.hpp"

namespace varn {

inline constexpr std::string_view kGameTempFolderName = ".varn-temp";
inline constexpr std::string_view kLauncherName = "Varnolet";

// The launcher's variables a Java process keeps, in this order; one that is unset is left out.
inline constexpr std::string_view kKeptEnvironment[] = {
    "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "PATH", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE"};

// The player's choices for one launch.
struct LaunchSettings {
  std::string server_id;
  std::uint64_t memory_mb = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool fullscreen = false;
};

// SERVER_ID_INVALID, then LAUNCH_SETTINGS_INVALID (memory, width and height share it).
Status validate_launch_settings(const LaunchSettings& settings, std::uint64_t total_physical_mib);

// The command for the Java path: working folder the instance, the kept variables read from
// `lookup` (the launcher's environment by default), with LANG naming UTF-8 (and no LC_ALL) where
// the launcher's locale does not, then TEMP, TMP and TMPDIR on the instance's ".varn-temp"
// (created when missing, refused when it or an ancestor is a link).
Result<ProcessCommand> prepare_java_command(
    const std::filesystem::path& java_path, const std::filesystem::path& instance_dir,
    const std::function<std::optional<std::string>(const std::string&)>& lookup = environment_variable);

struct LaunchPlaceholders {
  // By name, in ascending byte order of the names: the order of expansion.
  std::vector<std::pair<std::string, std::string>> values;
};

// Every "${name}" of the table replaced, names taken in ascending byte order; what remains of
// "${" or a NUL gives LAUNCH_PLACEHOLDER_UNKNOWN.
Result<std::string> expand_placeholders(std::string_view text, const LaunchPlaceholders& values);

// The full argument list after the program name; the class path is joined with ":".
Result<std::vector<std::string>> build_launch_arguments(const BuildManifest& manifest,
                                                        const std::filesystem::path& instance_dir,
                                                        const JoinCredential& credential,
                                                        const LaunchSettings& settings);

// The probe's reading of "-version" output: the text between the first two double quotes, and
// the major number derived from it (none when it does not read).
struct JavaVersionReading {
  std::string version;
  std::optional<std::uint32_t> major;
};
JavaVersionReading read_java_version_text(std::string_view text);

}  // namespace varn
