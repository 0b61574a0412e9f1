#include "core/device_identity.hpp"

#include <cstdint>
#include <optional>

#include "base/crypto.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "core/protected_secrets.hpp"
#include "platform/system_info.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

// Wipes the machine id text when it goes out of scope, whichever way the call ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { secure_wipe(text.data(), text.capacity()); }
};

}  // namespace

Result<std::string> read_machine_guid(const std::function<SysResult<std::string>()>& machine_id_source) {
  auto text = machine_id_source();
  // The cap holds for an injected source too: it is the registry buffer's, 127 characters.
  if (!text || text->size() > kMachineIdMaxLength) {
    if (text) secure_wipe(text->data(), text->capacity());
    return fail(launcher_error_new("DEVICE_ID_UNAVAILABLE", "Не удалось получить Linux installation fingerprint."));
  }
  // Braces, hyphens and letter case stay as stored: the fingerprint hashes the text itself.
  if (!parse_uuid(*text)) {
    secure_wipe(text->data(), text->capacity());
    return fail(launcher_error_new("DEVICE_ID_UNAVAILABLE", "Linux fingerprint имеет неверный формат."));
  }
  return std::move(*text);
}

Result<std::string> read_machine_guid() { return read_machine_guid([] { return read_machine_id(); }); }

Result<DeviceRegistration> compute_device_registration(
    const fs::path& secrets_dir, const std::function<SysResult<std::string>()>& machine_id_source) {
  // A record that the key in force cannot open (sealed under another key, damaged, another
  // machine's) would block every sign-in for good: it reads as none and is made anew, and the
  // player signs in as from a new device. Any other read error (a key out of reach, a file
  // that cannot be read now) is returned as it is, never answered with a new secret.
  auto stored = protected_secret_read(secrets_dir, kDeviceSecretLabel, UnopenableSecret::read_as_none);
  if (!stored) return fail(std::move(stored.error()));
  SecretBytes secret;
  if (*stored) {
    secret = std::move(**stored);
  } else {
    // libsodium's random source cannot fail short: it aborts rather than return weak bytes.
    secret = SecretBytes(kDeviceSecretBytes);
    random_fill(secret.span());
    if (auto written = protected_secret_write(secrets_dir, kDeviceSecretLabel, secret.view()); !written) {
      return fail(std::move(written.error()));
    }
  }

  auto guid = read_machine_guid(machine_id_source);
  if (!guid) return fail(std::move(guid.error()));
  WipeOnExit wipe_guid{*guid};

  Sha256 hash;
  hash.update(kDeviceFingerprintLabel);
  const std::uint8_t separator = 0;
  hash.update(std::span<const std::uint8_t>(&separator, 1));
  hash.update(secret.view());
  hash.update(std::string_view(*guid));
  const Sha256Digest digest = hash.finish();

  return DeviceRegistration{hex_lower(digest), "Linux Launcher", "Linux x64"};
}

Result<DeviceRegistration> compute_device_registration(const fs::path& secrets_dir) {
  return compute_device_registration(secrets_dir, [] { return read_machine_id(); });
}

nlohmann::ordered_json serialize_device_registration(const DeviceRegistration& registration) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["fingerprint"] = registration.fingerprint;
  value["name"] = registration.name;
  value["os"] = registration.os;
  return value;
}

}  // namespace varn
