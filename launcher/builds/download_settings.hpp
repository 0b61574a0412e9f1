#pragma once
// How many files one build installation downloads at once and how fast all of them together
// may go. The player sets them from the page; they live in memory only, and each installation
// copies them when it starts, so a change never reaches an installation that is running.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

struct DownloadSettings {
  std::uint64_t concurrency = 0;
  std::uint64_t limit_kib_per_second = 0;  // 0: no limit
  bool operator==(const DownloadSettings&) const = default;
};

inline constexpr std::uint64_t kDownloadLimitMinKibPerSecond = 256;
inline constexpr std::uint64_t kDownloadLimitMaxKibPerSecond = 1048576;
inline constexpr std::string_view kDownloadSettingsInvalidMessage =
    "Недопустимые настройки загрузки: потоки 1–политика, скорость 0 или 256 КБ/с – 1 ГБ/с.";

// The settings a process starts with: the policy's concurrency, no limit.
DownloadSettings initial_download_settings(const Policy& policy);

// The rule alone: 1 <= concurrency <= the policy's download_concurrency, and the limit 0 or
// 256..1048576 KiB/s. DOWNLOAD_SETTINGS_INVALID otherwise; installations check their copy again.
Status check_download_settings(const Policy& policy, const DownloadSettings& settings);

// The rule, then both values handed to `store` together (the caller's lock around its copy).
// Nothing is stored on a refusal.
Status validate_download_settings(const Policy& policy, std::uint64_t concurrency, std::uint64_t limit_kib_per_second,
                                  const std::function<void(const DownloadSettings&)>& store);

// The body of the synchronous command after the caller check and the argument reading: the
// command answers JSON null on success.
Status set_download_settings(const Policy& policy, std::uint64_t concurrency, std::uint64_t limit_kib_per_second,
                             const std::function<void(const DownloadSettings&)>& store);

}  // namespace varn
