#pragma once
// The web view's settings, made in one place so what a shipped window allows can be checked
// without opening one.

#include <webkit2/webkit2.h>

namespace varn {

// A new settings object (the caller owns the reference). The inspector is on only in builds
// made for automation; windows never open by script; without a GPU the view paints on the CPU.
WebKitSettings* new_view_settings(bool gpu_available);

}  // namespace varn
