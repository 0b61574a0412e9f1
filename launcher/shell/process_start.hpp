#pragma once
// What the process puts in order before anything else runs.

namespace varn {

// Descriptors 0 to 2 open (on /dev/null where they were closed), so no file the launcher
// opens later can land on a standard stream; SIGPIPE ignored, so a closed pipe is an error
// value, not death; inherited descriptors above 2 marked close-on-exec, so none leaks into
// the game or an opened browser.
void prepare_process();

}  // namespace varn
