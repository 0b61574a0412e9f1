/*
 * Drives the settings rule and the storing together through set_download_settings, so a case
 * covers both the answer and what reached the callback. One test walks the edges of both ranges
 * under a policy of 4; the other makes a good change and then a bad one on the same held pair.
 */
#include "builds/download_settings.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace varn {
namespace {

Policy policy_with_concurrency(std::uint64_t concurrency) {
  Policy policy;
  policy.download_concurrency = concurrency;
  return policy;
}

TEST(DownloadSettings, BoundsOfBothValues) {
  // Adding one to this value would wrap it to 0, which as a limit means none, so the rule has to
  // compare it as it is.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t concurrency;
    std::uint64_t limit;
    bool accepted;
  };
  const Case cases[] = {
      {"one stream, unlimited", 1, 0, true},
      {"policy maximum", 4, 0, true},
      {"no stream", 0, 0, false},
      {"one above the policy", 5, 0, false},
      {"largest concurrency", kMax, 0, false},
      {"lowest limit", 2, 256, true},
      {"highest limit", 2, 1048576, true},
      {"limit 1", 2, 1, false},
      {"limit 255", 2, 255, false},
      {"limit 1048577", 2, 1048577, false},
      {"largest limit", 2, kMax, false},
      {"both wrong", 0, 1, false},
  };
  const Policy policy = policy_with_concurrency(4);
  for (const Case& c : cases) {
    // Fresh for each case: an empty optional afterwards proves that the callback did not run.
    std::optional<DownloadSettings> stored;
    auto result = set_download_settings(policy, c.concurrency, c.limit,
                                        [&](const DownloadSettings& s) { stored = s; });
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(stored, (DownloadSettings{c.concurrency, c.limit})) << c.name;
    } else {
      EXPECT_FALSE(stored.has_value()) << c.name;
      EXPECT_EQ(result.error().code, "DOWNLOAD_SETTINGS_INVALID") << c.name;
      EXPECT_EQ(result.error().message, kDownloadSettingsInvalidMessage) << c.name;
      EXPECT_FALSE(result.error().recoverable) << c.name;
    }
  }
}

TEST(DownloadSettings, RefusalKeepsEarlierSettings) {
  const Policy policy = policy_with_concurrency(4);
  DownloadSettings current = initial_download_settings(policy);
  EXPECT_EQ(current, (DownloadSettings{4, 0}));
  const auto store = [&](const DownloadSettings& s) { current = s; };
  // Both values move away from the initial {4, 0}, so the last check can tell this pair from the
  // starting one as well.
  ASSERT_TRUE(set_download_settings(policy, 2, 512, store));
  // Only the limit is wrong: neither value may change.
  ASSERT_FALSE(set_download_settings(policy, 3, 100, store));
  EXPECT_EQ(current, (DownloadSettings{2, 512}));
}

}  // namespace
}  // namespace varn
