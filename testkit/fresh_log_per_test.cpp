// Every test starts without a logger, as it would in a process of its own: the logger is
// process-wide and set once, so otherwise the first case to set one decides where every later
// case's lines go, and a case's verdict depends on which ran before it. Linked into each test
// program as an object of its own, so this registration is never dropped by the linker.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace varn::testkit {
namespace {

class FreshLogPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { reset_logger_for_tests(); }
  void OnTestEnd(const ::testing::TestInfo&) override { reset_logger_for_tests(); }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogPerTest);
  // Tests never reach the desktop's own keyring: a test that wants one starts a private
  // keyring (testkit/private_keyring.hpp), which points this variable at its own bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  return true;
}();

}  // namespace
}  // namespace varn::testkit
