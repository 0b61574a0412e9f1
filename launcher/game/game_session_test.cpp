#include "game/game_session.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "platform/join_socket.hpp"

namespace varn {
namespace {

using namespace std::chrono_literals;

// Connects to `path` and hangs up at once, `delay` after each time it is armed: the game's
// join connection arriving just as the monitor's poll tick ends.
class LateClient {
 public:
  LateClient(std::string path, unsigned seed) : path_(std::move(path)), engine_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~LateClient() {
    done_.store(true);
    armed_.fetch_add(1);
    armed_.notify_one();
    thread_.join();
  }
  LateClient(const LateClient&) = delete;
  LateClient& operator=(const LateClient&) = delete;

  void arm() {
    armed_.fetch_add(1);
    armed_.notify_one();
  }

 private:
  void run() {
    std::uniform_int_distribution<int> delay_us(800, 1200);
    std::uint64_t seen = 0;
    for (;;) {
      armed_.wait(seen);
      seen = armed_.load();
      if (done_.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(engine_)));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof address.sun_path - 1));
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
  }

  std::string path_;
  std::minstd_rand engine_;
  std::atomic<std::uint64_t> armed_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Rounds shared by every lane, and a time limit, whichever ends first.
struct RoundBudget {
  std::atomic<int> left;
  std::chrono::steady_clock::time_point until;
  bool take() { return std::chrono::steady_clock::now() < until && left.fetch_sub(1) > 0; }
};

// One monitor's poll loop: a 1 ms wait for the connection, then whatever came is taken.
asio::awaitable<int> poll_lane(JoinSocket& socket, LateClient& client, RoundBudget& budget) {
  int rounds = 0;
  while (budget.take()) {
    client.arm();
    co_await socket.wait_for_connection(1ms);
    for (;;) {
      auto peer = socket.accept();
      if (!peer || !*peer) break;
    }
    ++rounds;
  }
  co_return rounds;
}

// The socket's wait and its timer complete together, round after round, on four run-time
// threads. On the monitor's executor one of them runs at a time; on the run time's plain
// executor the cancellation that one branch sends into the other raced that branch's own end
// and reached a freed handler (SIGSEGV in the reactor within a few thousand rounds).
TEST(GameMonitorExecutor, AConnectionArrivingAsThePollTickEndsIsWaitedForSafely) {
  Runtime runtime(RuntimeOptions{.io_threads = 4, .blocking_threads = 1, .on_handler_exception = {}});
  constexpr int kLanes = 4;
  RoundBudget budget{20000, std::chrono::steady_clock::now() + 3s};
  std::vector<JoinSocket> sockets;
  std::vector<std::unique_ptr<LateClient>> clients;
  for (int lane = 0; lane < kLanes; ++lane) {
    auto socket = create_join_socket("Varnolet.Join.stress-" + std::to_string(lane));
    ASSERT_TRUE(socket) << lane;
    sockets.push_back(std::move(*socket));
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    clients.push_back(std::make_unique<LateClient>(sockets[lane].path(), 7919u * (lane + 1)));
  }
  std::vector<std::future<int>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    auto loop = poll_lane(sockets[lane], *clients[lane], budget);
    lanes.push_back(asio::co_spawn(game_monitor_executor(runtime.executor()), std::move(loop), asio::use_future));
  }
  int rounds = 0;
  for (auto& lane : lanes) {
    ASSERT_EQ(lane.wait_for(60s), std::future_status::ready);
    rounds += lane.get();
  }
  clients.clear();
  EXPECT_GT(rounds, 0);
  RecordProperty("rounds", rounds);
}

}  // namespace
}  // namespace varn
