#pragma once
// An X display of a test's own (Xvfb, stopped with the object) and a keyboard on it driven
// through XTest, for answering a desktop dialog as a user would: the keyring's unlock prompt.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace varn::testkit {

class XtestDisplay {
 public:
  XtestDisplay();  // starts Xvfb on a free display number; a failure is a test failure
  ~XtestDisplay();
  XtestDisplay(const XtestDisplay&) = delete;
  XtestDisplay& operator=(const XtestDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N", for DISPLAY
  // Waits for a top-level window to be mapped, then gives it the keyboard focus; false when
  // none appears within `timeout`.
  bool wait_for_window(std::chrono::milliseconds timeout);
  // Whether any top-level window is mapped now.
  bool any_window();
  // Types `text` (ASCII letters, digits and "-"), as key presses and releases.
  void type(std::string_view text);
  // Presses and releases one key, named as X names its keysym ("Return", "Escape").
  void press(const char* keysym);

 private:
  pid_t xvfb_ = -1;
  std::string name_;
  void* display_ = nullptr;  // Display*
};

}  // namespace varn::testkit
