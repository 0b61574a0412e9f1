#include "core/system_helpers.hpp"

#include "platform/browser.hpp"
#include "platform/files.hpp"

namespace varn {

Status open_in_browser(const Url& url) {
  // The parser has lower-cased the scheme, so this byte comparison is the whole scheme test.
  if (url.scheme != "https") {
    return fail(launcher_error_new("URL_FORBIDDEN", "Разрешено открывать только HTTPS-страницы."));
  }
  // What opens is the normalised serialisation, never the text a caller was given.
  if (auto opened = open_in_system_browser(url); !opened) {
    return fail(launcher_error_recoverable("BROWSER_UNAVAILABLE", "Не удалось открыть браузер. Откройте страницу вручную."));
  }
  return {};
}

Status atomic_replace_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (auto replaced = replace_file_atomically(source, destination, Durability::write_through); !replaced) {
    return fail(launcher_error_new("ATOMIC_REPLACE_FAILED", "Linux не смог атомарно заменить проверенный файл."));
  }
  return {};
}

Result<std::uint64_t> available_disk_space(const std::filesystem::path& path) {
  auto bytes = free_disk_space(path);
  if (!bytes) return fail(launcher_error_new("DISK_SPACE_UNAVAILABLE", "Не удалось проверить свободное место."));
  return *bytes;
}

Status verify_authenticode(const std::filesystem::path&, std::string_view) {
  return fail(launcher_error_new(
      "CODE_SIGNATURE_INVALID",
      "Подпись компонента, publisher или cached revocation verification не прошли Linux trust policy."));
}

}  // namespace varn
