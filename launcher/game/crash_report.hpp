#pragma once
// Crash reports: the facts of one launch gathered before the JVM starts, the bounded and
// redacted report built when the session ends in a crash, and the two commands through which
// the player reads it and, only with consent, sends it for the account that crashed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "auth/session_store.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "builds/build_manifest.hpp"
#include "core/error.hpp"
#include "core/operation.hpp"
#include "game/output_capture.hpp"

namespace varn {

inline constexpr std::size_t kManagedModsMax = 256;
inline constexpr std::size_t kCrashReportMaxBytes = 131072;
inline constexpr std::string_view kCrashReportsRoute = "/api/v1/crash-reports";

struct CrashContext {
  std::string account_key;
  std::string build_id;
  std::string minecraft_version;
  std::string loader;
  std::string java_version;
  std::vector<std::string> managed_mods;
  std::uint64_t allocated_ram_mb = 0;
  std::uint64_t physical_ram_mb = 0;
};

std::vector<std::string> collect_managed_mods(const std::vector<ManifestFile>& files, std::size_t limit);
CrashContext capture_crash_context(std::string account_key, const BuildManifest& manifest,
                                   std::string minecraft_version, std::uint64_t allocated_mib,
                                   std::uint64_t physical_mib);

// The header, the title, the tail, then every line through the report redaction.
// SYSTEM_TIME_INVALID, CRASH_TOO_LARGE. `now` is the clock in Unix seconds (none: before 1970).
Result<LastCrash> build_crash_report(CrashContext context, std::optional<std::int32_t> exit_code,
                                     const OutputCapture& capture, std::optional<std::uint64_t> now_unix_seconds);
Result<LastCrash> build_crash_report(CrashContext context, std::optional<std::int32_t> exit_code,
                                     const OutputCapture& capture);

Json serialize_crash_preview(const CrashPreview& preview);

// The command bodies after the caller check.
asio::awaitable<Result<Json>> crash_preview(OperationState& ops, SessionStore& sessions);
asio::awaitable<Status> send_crash_report(OperationState& ops, SessionStore& sessions, AsyncMutex& upload_lock,
                                          std::string report_id, bool consent);

}  // namespace varn
