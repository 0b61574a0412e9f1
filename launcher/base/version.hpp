#pragma once
// The version text this build reports: in the status, the user agent, the API's version header
// and the update check's "newer than". It is defined in one generated source of its own
// (cmake: base/launcher_version.cpp), so a test program can link a second version by giving its
// own definition, without anything else being compiled again.

#include <string_view>

namespace varn {

std::string_view launcher_version();

}  // namespace varn
