#pragma once
// The device fingerprint the project API recognises this installation by: SHA-256 over a
// fixed label, a zero byte, a random per-installation secret kept in protected storage, and
// the machine id. Computed afresh on every call; nothing is cached.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/sys_error.hpp"

namespace varn {

// The first bytes of every fingerprint input. Changing it changes every installation's
// fingerprint.
inline constexpr std::string_view kDeviceFingerprintLabel = "varnolet-launcher-device-id-v1-fp";
static_assert(kDeviceFingerprintLabel.size() == 33);

inline constexpr std::string_view kDeviceSecretLabel = "device";
inline constexpr std::size_t kDeviceSecretBytes = 32;

struct DeviceRegistration {
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  std::string name;         // always "Linux Launcher"
  std::string os;           // always "Linux x64"

  bool operator==(const DeviceRegistration&) const = default;
};

// Reads the "device" secret (making and storing a new 32-byte one when there is none, or when
// the stored one does not open under the key in force), reads the machine id, and hashes them.
// Other errors of the protected storage pass unchanged.
Result<DeviceRegistration> compute_device_registration(const std::filesystem::path& secrets_dir);
// The same with the machine id read by `read_machine_id` (tests give their own).
Result<DeviceRegistration> compute_device_registration(
    const std::filesystem::path& secrets_dir, const std::function<SysResult<std::string>()>& read_machine_id);

// The machine id exactly as stored, once it is known to be a UUID; DEVICE_ID_UNAVAILABLE
// otherwise.
Result<std::string> read_machine_guid();
Result<std::string> read_machine_guid(const std::function<SysResult<std::string>()>& read_machine_id);

// {"fingerprint", "name", "os"} in this order.
nlohmann::ordered_json serialize_device_registration(const DeviceRegistration& registration);

}  // namespace varn
