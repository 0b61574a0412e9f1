#pragma once
// Test-only: the account harness plus a fake Microsoft side, a flow wired to it with a fake
// clock, and a browser that only records what it was asked to open.

#include <mutex>
#include <string>
#include <vector>

#include "auth/microsoft_flow.hpp"
#include "auth/testing/auth_harness.hpp"
#include "auth/testing/fake_microsoft.hpp"

namespace varn::auth_testing {

struct MicrosoftHarness : AuthHarness {
  MicrosoftHarness() {
    MicrosoftFlowOptions options;
    options.endpoints = microsoft.endpoints();
    options.http = test_http_options();
    options.clock = clock_fake;
    options.open_browser = [this](const Url& url) -> Status {
      std::lock_guard lock(opened_mutex);
      opened.emplace_back(url.href());
      return {};
    };
    flow = new_microsoft_flow(std::move(options));
  }
  ~MicrosoftHarness() { flow.reset(); }

  Policy policy_with_client(std::optional<std::string> client_id) const {
    Policy p = clone_policy(*policy);
    p.microsoft_client_id = std::move(client_id);
    return p;
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(opened_mutex);
    return opened;
  }
  // Begins a flow with the fake's current device-code reply; the test fails when it does not.
  void begin() {
    auto prompt = run(microsoft_begin(*policy, *flow));
    ASSERT_TRUE(prompt) << prompt.error();
  }

  FakeMicrosoft microsoft;
  std::shared_ptr<FakeMonotonicClock> clock_fake = std::make_shared<FakeMonotonicClock>();
  SharedMicrosoftFlow flow;
  std::mutex opened_mutex;
  std::vector<std::string> opened;
};

}  // namespace varn::auth_testing
