// Stores sessions one after another the way a sign-in does (store_session, so the protected
// write the launcher itself makes), numbered from the first argument up: session n has the
// refresh token "refresh-<n>" and tokens whose length changes with n, so a record cut short
// or mixed from two writes cannot pass for a whole one. Prints n once its write has returned.
// The session crash test ends it with SIGKILL as soon as it has read a given number.
//
//   session_writer <secrets folder> <first number>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/session_store.hpp"

namespace {

using namespace varn;

AuthResponse numbered_session(std::uint64_t n) {
  AuthResponse response;
  response.user = User{"u-1", "steve", "mc-1", "player", 5, true, "offline"};
  const std::string number = std::to_string(n);
  response.access_token = SecretString("access-" + number + std::string(100 + (n * 37) % 3000, 'a'));
  response.refresh_token = SecretString("refresh-" + number);
  response.expires_in = 3600;
  response.session_id = "sess-" + number;
  response.device_id = "dev-1";
  return response;
}

asio::awaitable<Result<User>> store_one(SessionStore& store, std::uint64_t n) {
  AuthLockGuard auth = co_await store.lock_auth();
  co_return co_await store_session(store, auth, numbered_session(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path secrets = argv[1];
  const std::uint64_t first = std::strtoull(argv[2], nullptr, 10);
  Policy policy;
  policy.api_origin = "https://127.0.0.1:9";  // never asked: storing a session makes no request
  Runtime runtime;  // before the HTTPS client, which completes its requests on it
  auto http = build_http_client();
  if (!http) return 3;
  auto store = new_session_store(ApiClient{std::make_shared<const Policy>(policy), *http}, secrets);
  for (std::uint64_t n = first;; ++n) {
    auto stored = asio::co_spawn(runtime.executor(), store_one(*store, n), asio::use_future).get();
    if (!stored) {
      std::printf("failed %s\n", stored.error().code.c_str());
      std::fflush(stdout);
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    std::fflush(stdout);
  }
}
