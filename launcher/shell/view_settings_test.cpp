#include "shell/view_settings.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

namespace varn {
namespace {

#ifdef VARNOLET_AUTOMATION
constexpr bool kAutomationBuild = true;
#else
constexpr bool kAutomationBuild = false;
#endif

// Whatever the build type (with or without NDEBUG), the inspector comes only with automation.
// WebKit's settings need a display: ctest runs this case under Xvfb (shell_view_settings).
TEST(ViewSettings, InspectorOnlyInAutomationBuildsAndNoScriptedWindows) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run it under Xvfb, as ctest's shell_view_settings does";
  for (bool gpu : {false, true}) {
    WebKitSettings* settings = new_view_settings(gpu);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(settings) == TRUE, kAutomationBuild) << gpu;
    EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings)) << gpu;
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
              !gpu);
    g_object_unref(settings);
  }
}

}  // namespace
}  // namespace varn
