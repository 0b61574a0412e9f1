#pragma once
// The web view's settings, made in one place so what a shipped window allows can be checked
// without opening one.

#include <webkit2/webkit2.h>

namespace varn {

// A new settings object (the caller owns the reference). The inspector is on only in builds
// made for automation; windows never open by script; without a GPU the view paints on the CPU.
WebKitSettings* new_view_settings(bool gpu_available);

// Without a GPU, marks the page's root element with the class "cpu-painting" before the page's
// own script runs: WebKit painting on the CPU draws no backdrop filter, and the page's style
// sheet makes what it blurs behind opaque there instead. Nothing is added with a GPU.
void mark_cpu_painting(WebKitUserContentManager* content, bool gpu_available);

}  // namespace varn
