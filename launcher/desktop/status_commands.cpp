/*
 * Answers the page's status query and its request to stop the running operation. Both commands
 * check the calling window first and use the launcher state only once that check has passed. The
 * status combines the policy, a snapshot of the operation state and a memory reading that comes in
 * as a function, so a caller can supply its own.
 */
#include "desktop/status_commands.hpp"

#include "base/uuid.hpp"
#include "base/version.hpp"
#include "desktop/caller_check.hpp"
#include "platform/system_info.hpp"

namespace varn {

std::optional<std::uint64_t> physical_memory_mb(const MemoryProbe& memory) {
  auto bytes = memory();
  if (!bytes) {
    launcher_error_new("MEMORY_UNAVAILABLE", "Linux не смог определить объём RAM.");
    return std::nullopt;
  }
  // The shift divides by 1048576 and drops the remainder: 8589934592 bytes give 8192, and less
  // than one MiB gives 0.
  return *bytes >> 20;
}

Result<Json> native_status(const CallingWindow& window, LauncherState& state) {
  return native_status(window, state, [] { return total_physical_memory_bytes(); });
}

Result<Json> native_status(const CallingWindow& window, LauncherState& state, const MemoryProbe& memory) {
  if (auto checked = check_ipc_origin(window); !checked) return fail(checked.error());
  const Policy& policy = *state.policy;

  Json capabilities = Json::array({"project_auth", "dpapi", "manifest_ed25519", "integrity_sha256",
                                   "managed_downloads", "minecraft_pipeline", "join_proof_pipe"});
  if (policy.microsoft_client_id) {
    // An ID that is set but does not parse as a UUID just leaves the capability out; the status
    // still succeeds.
    if (parse_uuid(*policy.microsoft_client_id)) {
      capabilities.push_back("microsoft");
    } else {
      launcher_error_new("MICROSOFT_NOT_CONFIGURED", "Владелец ещё не указал Microsoft client ID в политике лаунчера.");
    }
  }
  const bool api = policy.api_origin.has_value();
  // An API origin alone gives api true but configured false.
  const bool configured = api && !policy.approved_sources.empty() && !policy.manifest_public_keys.empty();
  const OperationSnapshot launch = operation_snapshot(state.ops);
  const auto memory_mb = physical_memory_mb(memory);

  Json status = Json::object();
  status["platform"] = kPlatformName;
  status["configured"] = configured;
  status["api"] = api;
  status["capabilities"] = std::move(capabilities);
  status["launch"] = operation_snapshot_json(launch);
  status["physicalMemoryMb"] = memory_mb ? Json(*memory_mb) : Json(nullptr);
  status["downloadConcurrencyMax"] = policy.download_concurrency;
  status["version"] = std::string(launcher_version());
  return status;
}

Status cancel_operation(const CallingWindow& window, LauncherState& state) {
  if (auto checked = check_ipc_origin(window); !checked) return fail(checked.error());
  // Success means the flag was raised, not that an operation has ended.
  state.ops.cancel_requested->store(true);
  return {};
}

}  // namespace varn
