/*
 * Checks the permission rules from both sides: the calls that must yield an operation, and near
 * misses that must yield none. The last test calls the origin check directly, to cover address
 * forms the other tables leave out.
 */
#include "shell/window_permissions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varn {
namespace {

constexpr std::string_view kPage = "varn://localhost/index.html";

TEST(WindowPermissionsTest, TheSixOperationsRunForTheMainWindowOnTheLocalPage) {
  const std::pair<std::string_view, WindowOperation> permitted[] = {
      {"listen", WindowOperation::listen},
      {"unlisten", WindowOperation::unlisten},
      {"close", WindowOperation::close},
      {"minimize", WindowOperation::minimize},
      {"start_dragging", WindowOperation::start_dragging},
      {"toggle_maximize", WindowOperation::toggle_maximize},
  };
  for (const auto& [name, operation] : permitted) {
    // Comparing with the exact operation also catches two names mapped to each other's values,
    // which a test for mere presence would miss.
    EXPECT_EQ(permit_window_operation(name, "main", kPage), operation) << name;
  }
}

// The address is optional so that a row can stand for a view whose address is unknown; `why` is
// printed when the row fails.
struct Refusal {
  const char* why;
  std::string name;
  std::string label;
  std::optional<std::string> uri;
};

TEST(WindowPermissionsTest, EverythingElseIsRefused) {
  // Each row changes one argument of a call that would be permitted, so a failure points at a
  // single rule. Keep new rows to one change as well.
  const Refusal refusals[] = {
      {"an operation outside the six", "set_title", "main", std::string(kPage)},
      {"names are case-sensitive", "Close", "main", std::string(kPage)},
      {"no trimming", "close ", "main", std::string(kPage)},
      {"another window", "close", "second", std::string(kPage)},
      {"labels are case-sensitive", "close", "Main", std::string(kPage)},
      {"address unknown", "close", "main", std::nullopt},
      {"a remote page", "close", "main", "https://example.com/index.html"},
      {"the development server", "close", "main", "http://localhost:1420/"},
      {"a look-alike host", "close", "main", "varn://localhost.evil/index.html"},
      {"user info before the host", "close", "main", "varn://evil@localhost/"},
      {"a non-numeric port", "close", "main", "varn://localhost:x/"},
      {"a file", "close", "main", "file:///etc/passwd"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(permit_window_operation(r.name, r.label, r.uri), std::nullopt) << r.why;
  }
}

TEST(WindowPermissionsTest, LocalOriginIgnoresPortPathQueryAndFragment) {
  // The last two addresses have no slash, so '?' and '#' must end the host by themselves.
  for (std::string_view uri : {"varn://localhost", "varn://localhost/", "varn://localhost:8080/x?y#z",
                               "varn://localhost?q", "varn://localhost#f"}) {
    EXPECT_TRUE(is_local_app_origin(uri)) << uri;
  }
}

}  // namespace
}  // namespace varn
