#pragma once
// The launcher's one log file with rotation. Logging never fails its caller; every message
// passes the line redaction before it is stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

inline constexpr std::uint64_t kLogRotateBytes = 1048576;
inline constexpr std::size_t kLogMessageMaxBytes = 1024;

// Creates <data>/logs and opens launcher.log for appending; on failure there is no logger.
// A second call keeps the first logger.
void init_logger(const std::filesystem::path& data_dir);
void write_log(std::string_view level, std::string_view target, std::string_view message);
std::string format_log_line(std::uint64_t seconds, std::string_view level, std::string_view target,
                            std::string_view message);
std::optional<std::filesystem::path> log_directory();

}  // namespace varn
