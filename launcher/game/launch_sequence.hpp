#pragma once
// The launch of one game: settings checked against the machine, a live session, the chosen
// server, its signed build verified and repaired, the strict directories re-scanned, the
// pinned Java probed, a join credential obtained and bound to the server, the join pipe and
// frame prepared, and the JVM started with its output pumps and handed to the session
// monitor. The command resolves as soon as the monitor runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "core/error.hpp"
#include "game/game_session.hpp"
#include "game/java_command.hpp"

namespace varn {

inline constexpr std::string_view kJoinSessionsRoute = "/api/v1/join-sessions";
inline constexpr std::size_t kJavaProbeOutputMaxBytes = 16384;

// Runs "-version" through the Java command and checks what it prints against the manifest.
// Blocking: call it on the blocking pool.
Status probe_java_version(const std::filesystem::path& java_path, const std::filesystem::path& instance_dir,
                          const JavaRuntime& java, std::uint32_t java_major, std::chrono::milliseconds time_limit);

// The command body after the caller check: the operation flag taken, the sequence run; on a
// failure, an exception's too, the state "failed" (or "cancelled") is published and only then
// the flag freed.
asio::awaitable<Status> launch_game(GamePieces pieces, LaunchSettings settings);

}  // namespace varn
