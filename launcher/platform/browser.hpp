#pragma once
// Hands a web address to the user's browser.

#include "base/url.hpp"
#include "platform/sys_error.hpp"

namespace varn {

// Starts the desktop's opener (`xdg-open`, found on PATH) with the URL's serialisation as its
// only argument, never through a shell, its standard streams on /dev/null. Returns once the
// program has started; it is reaped in the background. A serialisation that is empty, holds a
// NUL or a control character, or begins with "-" (it would read as an option) cannot come from
// the parser, but a hand-made value could carry one: it is refused with `invalid_data` before
// anything is started. A program that cannot be started is the error of the start.
SysStatus open_in_system_browser(const Url& url);

}  // namespace varn
