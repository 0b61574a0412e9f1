/*
 * Gathers a fixed set of facts about the launcher and the machine into one flat JSON object of
 * strings. run_diagnostics reads the live values and hands them to diagnostics_report, which turns
 * them into rows, so tests can supply their own values. A fact that could not be read still gets
 * its row, with a text saying so.
 */
#include "game/diagnostics.hpp"

#include <map>
#include <string>

#include "base/version.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/system_info.hpp"

namespace varn {

std::string secure_storage_text(ProtectedSecretKeyStore key_store) {
  switch (key_store) {
    case ProtectedSecretKeyStore::keyring: return "Linux Secret Service (keyring) current user";
    case ProtectedSecretKeyStore::key_file: return "Linux key file current user";
    // With no default label, a compiler that checks switch coverage can point out a newly added
    // enumerator.
    case ProtectedSecretKeyStore::undetermined: break;
  }
  return "Не определено";
}

Json diagnostics_report(const Policy& policy, std::optional<std::uint64_t> memory_bytes,
                        const std::optional<std::filesystem::path>& log_folder, ProtectedSecretKeyStore key_store) {
  std::map<std::string, std::string> rows;
  rows["Платформа"] = "linux / x86_64";
  rows["Проверка TLS"] = "Включена; redirects запрещены";
  rows["Approved источники"] = std::to_string(policy.approved_sources.size());
  rows["Manifest public keys"] = std::to_string(policy.manifest_public_keys.size());
  rows["Secure storage"] = secure_storage_text(key_store);
  if (memory_bytes) {
    // The shift turns bytes into whole MiB and rounds down: 17179869184 gives 16384, and 1048575
    // gives 0.
    rows["RAM"] = std::to_string(*memory_bytes >> 20) + " MB";
  } else {
    // Creating the error is what writes the line to the log. The object itself is not used
    // further, and the report goes on with the fallback text.
    [[maybe_unused]] const LauncherError logged =
        launcher_error_new("MEMORY_UNAVAILABLE", "Linux не смог определить объём RAM.");
    rows["RAM"] = "Не определена";
  }
  rows["Версия лаунчера"] = std::string(launcher_version());
  rows["Журнал лаунчера"] = log_folder ? log_folder->string() : std::string("Недоступен");
  // std::map orders its keys by their bytes, the order the page lists them in.
  Json out = Json::object();
  for (auto& [key, value] : rows) out[key] = Json(value);
  return out;
}

Json run_diagnostics(const Policy& policy) {
  return diagnostics_report(policy, total_physical_memory_bytes(), log_directory(), protected_secret_key_store());
}

}  // namespace varn
