#pragma once
// The diagnostics report: eight fixed facts about this installation, read from local state only.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <string>

#include "base/json.hpp"
#include "core/protected_secrets.hpp"
#include "policy/policy.hpp"

namespace varn {

// The "Secure storage" value: which of the two keeps the protection key, as last found (the
// start-up check finds it at once; until then it is not known).
std::string secure_storage_text(ProtectedSecretKeyStore key_store);

// The object with its members in ascending byte order of the keys. `memory_bytes` and
// `log_folder` as the machine reports them (none: unknown / never opened).
Json diagnostics_report(const Policy& policy, std::optional<std::uint64_t> memory_bytes,
                        const std::optional<std::filesystem::path>& log_folder,
                        ProtectedSecretKeyStore key_store = ProtectedSecretKeyStore::undetermined);

// The same from the machine and the log.
Json run_diagnostics(const Policy& policy);

}  // namespace varn
