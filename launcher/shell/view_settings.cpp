#include "shell/view_settings.hpp"

namespace varn {

WebKitSettings* new_view_settings(bool gpu_available) {
  WebKitSettings* settings = webkit_settings_new();
  // The inspector can run script in the page and so issue any command: a debug build that is
  // handed to someone must not carry it, only a build made to be driven by tests.
#ifdef VARNOLET_AUTOMATION
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU the accelerated path is a software GL rasteriser: under Xvfb the page took
  // 2-4 s to reach the screen that way and about 1.5 s with CPU painting.
  if (!gpu_available) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

void mark_cpu_painting(WebKitUserContentManager* content, bool gpu_available) {
  if (gpu_available) return;
  // At document start the root element may not exist yet: the class goes on as soon as it does.
  static constexpr const char* kScript =
      "(() => {"
      " const mark = () => document.documentElement.classList.add('cpu-painting');"
      " if (document.documentElement) { mark(); return; }"
      " new MutationObserver((_, watcher) => {"
      "  if (!document.documentElement) return;"
      "  watcher.disconnect();"
      "  mark();"
      " }).observe(document, { childList: true });"
      "})();";
  WebKitUserScript* script = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace varn
