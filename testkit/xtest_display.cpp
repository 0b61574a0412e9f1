/*
 * Starts a private Xvfb server, connects to it, and sends key presses through the XTest extension.
 * The constructor forks the server and waits for its display number on a pipe before it connects.
 * Tests then call wait_for_window, which also gives the window the keyboard focus, and only after
 * that press or type. Without a connection, the window queries return false and key presses do
 * nothing.
 */
#include "testkit/xtest_display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (None, Bool, Status) would rewrite its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace varn::testkit {
namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

// The first mapped child of the root (no window manager: top-level windows are its children).
Window mapped_top_level(Display* display) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    // Skips windows that are unmapped, input-only or one pixel wide, none of which is the window a
    // test waits for.
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
        attributes.c_class == InputOutput && attributes.width > 1) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

XtestDisplay::XtestDisplay() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    // ADD_FAILURE only records the failure and a constructor cannot use ASSERT macros, so the
    // return is written out.
    ADD_FAILURE() << "pipe";
    return;
  }
  // The child makes nothing but system calls before exec, since locks held by other threads at the
  // fork stay locked in its copy.
  xvfb_ = ::fork();
  if (xvfb_ == 0) {
    ::dup2(ready[1], 3);  // -displayfd writes the display number here once it is ready
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* args[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset", nullptr};
    ::execv(args[0], const_cast<char**>(args));
    ::_exit(127);
  }
  ::close(ready[1]);
  // Reading stops at the newline or at end of file. If Xvfb exits without writing, the number
  // stays empty; "99" gives the name ":99".
  std::string number;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(ready[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) ADD_FAILURE() << "cannot open " << name_;
}

XtestDisplay::~XtestDisplay() {
  // Closed while the server still runs, because Xlib ends the process when it finds its connection
  // broken.
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
  if (xvfb_ > 0) {
    ::kill(xvfb_, SIGTERM);
    int status = 0;
    // Waits up to 200 * 10 ms = 2 s for a normal exit. Once the child is reaped, the next waitpid
    // returns -1, not 0, so SIGKILL is not sent.
    for (int i = 0; i < 200 && ::waitpid(xvfb_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(xvfb_, &status, WNOHANG) == 0) {
      ::kill(xvfb_, SIGKILL);
      ::waitpid(xvfb_, &status, 0);
    }
  }
}

bool XtestDisplay::any_window() { return display_ != nullptr && mapped_top_level(as_display(display_)) != 0; }

bool XtestDisplay::wait_for_window(std::chrono::milliseconds timeout) {
  if (display_ == nullptr) return false;
  Display* display = as_display(display_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Window window = mapped_top_level(display)) {
      // Drawn and ready for keys a moment after it maps.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // No window manager hands out focus here, and the faked keys go to the focused window.
      XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
      XSync(display, False);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void XtestDisplay::press(const char* keysym) {
  if (display_ == nullptr) return;
  Display* display = as_display(display_);
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym));
  // Code 0 means no key carries this symbol. The assertion returns from press alone, so type goes
  // on to the next character.
  ASSERT_NE(code, 0) << keysym;
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void XtestDisplay::type(std::string_view text) {
  for (char c : text) {
    // Letters and digits are their own keysym names, but '-' is not: "a-1" presses a, minus and 1.
    const std::string name = c == '-' ? std::string("minus") : std::string(1, c);
    press(name.c_str());
  }
}

}  // namespace varn::testkit
