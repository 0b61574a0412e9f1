#pragma once
// Hands a web address to the user's browser.

#include <string_view>

#include "platform/sys_error.hpp"

namespace varn {

// Starts the desktop's opener (`xdg-open`, found on PATH) with the address as its only
// argument, never through a shell, its standard streams on /dev/null. Returns once the program
// has started; it is reaped in the background. An address that is empty, holds a NUL or a
// control character, or begins with "-" (it would read as an option) is refused with
// `invalid_data` before anything is started; a program that cannot be started is the error
// of the start.
SysStatus open_in_system_browser(std::string_view url);

}  // namespace varn
