/*
 * Judges the two download values as one pair and passes them on as one pair. A change is first put
 * together as a whole, then tested, and only then reaches the `store` callback. No state is kept
 * here: the current settings live with whoever supplies `store`.
 */
#include "builds/download_settings.hpp"

namespace varn {

DownloadSettings initial_download_settings(const Policy& policy) { return {policy.download_concurrency, 0}; }

Status check_download_settings(const Policy& policy, const DownloadSettings& settings) {
  // A policy of 0 leaves no concurrency that passes, and the initial settings, which copy the
  // policy's number, would then be refused too.
  const bool concurrency_ok = settings.concurrency >= 1 && settings.concurrency <= policy.download_concurrency;
  // Zero has its own test because it lies below the minimum.
  const bool limit_ok = settings.limit_kib_per_second == 0 ||
                        (settings.limit_kib_per_second >= kDownloadLimitMinKibPerSecond &&
                         settings.limit_kib_per_second <= kDownloadLimitMaxKibPerSecond);
  if (!concurrency_ok || !limit_ok) {
    return fail(launcher_error_new("DOWNLOAD_SETTINGS_INVALID", kDownloadSettingsInvalidMessage));
  }
  return {};
}

Status validate_download_settings(const Policy& policy, std::uint64_t concurrency, std::uint64_t limit_kib_per_second,
                                  const std::function<void(const DownloadSettings&)>& store) {
  const DownloadSettings settings{concurrency, limit_kib_per_second};
  if (auto checked = check_download_settings(policy, settings); !checked) return checked;
  store(settings);
  return {};
}

Status set_download_settings(const Policy& policy, std::uint64_t concurrency, std::uint64_t limit_kib_per_second,
                             const std::function<void(const DownloadSettings&)>& store) {
  return validate_download_settings(policy, concurrency, limit_kib_per_second, store);
}

}  // namespace varn
