#pragma once
// Test-only: a run time, a loopback project API with stateful accounts, a secrets folder and a
// session store wired to them, and a way to run a coroutine to its end.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "auth/session_store.hpp"
#include "auth/testing/fake_project_accounts.hpp"
#include "auth/testing/loopback_https.hpp"
#include "core/operation.hpp"
#include "core/protected_secrets.hpp"
#include "testkit/temp_dir.hpp"

namespace varn::auth_testing {

inline constexpr std::string_view kTestMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Runs the coroutine on the run time and waits for its result.
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  return future.get();
}

class SettableClock {
 public:
  explicit SettableClock(std::uint64_t start) : now_(std::make_shared<std::atomic<std::int64_t>>(start)) {}
  void set(std::int64_t seconds) { now_->store(seconds); }
  std::uint64_t get() const { return static_cast<std::uint64_t>(now_->load()); }
  std::function<Result<std::uint64_t>()> source() const {
    return [now = now_]() -> Result<std::uint64_t> {
      const std::int64_t value = now->load();
      return unix_time_at(std::chrono::system_clock::time_point(std::chrono::seconds(value)));
    };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

struct AuthHarness {
  AuthHarness() {
    std::filesystem::create_directories(secrets());
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(secrets(), std::filesystem::perms::owner_all);
    Policy p;
    p.api_origin = server.base();
    p.microsoft_client_id = "{6a3f1c2e-0d4b-4e8f-9a7c-1b2d3e4f5a6b}";
    policy = std::make_shared<const Policy>(p);
    auto http = build_http_client(test_http_options());
    if (!http) throw std::runtime_error("test HTTP client");
    api = ApiClient{policy, *http};
    SessionStoreOptions options;
    options.clock = clock.source();
    options.read_machine_id = [] { return SysResult<std::string>(std::string(kTestMachineId)); };
    store = new_session_store(api, dir.path() / "secrets", options);
  }
  ~AuthHarness() { store.reset(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime, std::move(task));
  }

  std::filesystem::path secrets() const { return dir.path() / "secrets"; }
  std::optional<std::string> stored_session() const {
    auto bytes = protected_secret_read(secrets(), kSessionSecretLabel);
    if (!bytes || !*bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  }
  std::optional<Credentials> session_in_memory() {
    return run([](SessionStore& s) -> asio::awaitable<std::optional<Credentials>> {
      auto guard = co_await s.lock_session();
      co_return guard.session();
    }(*store));
  }
  std::uint64_t signals() const { return store->session_changed().get().second; }

  void add_player(const std::string& username = "steve", const std::string& password = "correct horse battery") {
    accounts.add_account(FakeAccount{"id-" + username, username, username + "@example.test", password, false, {}, {}});
  }

  testkit::TempDir dir;
  LoopbackHttps server;
  FakeProjectAccounts accounts{server};
  SettableClock clock{1'700'000'000};
  SharedPolicy policy;
  // Before the API client, so it ends after it: the client's driver thread completes what still
  // waits on it (cancelled, when the client ends) on this run time's executor.
  Runtime runtime;
  ApiClient api;
  SharedSessionStore store;
  OperationState ops{std::make_shared<StatePublisher>([](std::string_view, std::string) {})};
};

}  // namespace varn::auth_testing
