#pragma once
// The realtime channel: one background task that, while a project session exists, keeps one
// server-sent event stream open to the project API and hands every accepted event to the page.
// After each connection it first tells the page to reload ("resync_required"). Failures never
// reach the page: their errors are logged where they are made and the task backs off, and so
// does a stream that ends without showing life (see kStreamLifeMinimum). A change
// of session (sign-in, sign-out, a session restored or lost) ends a stream or a wait at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "auth/session_store.hpp"
#include "base/async.hpp"

namespace varn {

inline constexpr std::string_view kRealtimeEvent = "launcher://realtime";
inline constexpr std::string_view kRealtimeEventsPath = "/api/v1/realtime/events";

// How long a stream must stay open to count as live when nothing arrives on it. A stream
// shows life by an event or a comment, or by lasting this long; only then does the back-off
// start again from its first wait. A stream that answers 200 and ends at once (a misrouted
// proxy, a balancer cutting streams) is a failed attempt like any other, so it cannot make
// every launcher reconnect, and the page reload, every two seconds. Half the chunk deadline:
// a silent stream closed at that deadline still counts as live.
inline constexpr std::chrono::seconds kStreamLifeMinimum{30};

// The channel's clock. The defaults are the program's; tests shorten them.
struct RealtimeTiming {
  // The first back-off wait, and the one after each stream that showed life.
  std::chrono::milliseconds initial_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds largest_delay{std::chrono::seconds(60)};
  // How often a signed-out task looks for a session again (it reads memory, sends nothing).
  std::chrono::milliseconds signed_out_poll{std::chrono::seconds(5)};
  // How long one stream may last, from the request to the end of its body.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(900)};
  // A stream that sends nothing for this long is closed and reopened.
  std::chrono::milliseconds chunk_deadline{std::chrono::seconds(60)};
  // More unparsed bytes than this between chunks close the stream.
  std::size_t pending_cap = 65536;
  std::chrono::milliseconds stream_life_minimum{kStreamLifeMinimum};
};

// Hands one event (JSON text with a `type`) to every page; failures are the callee's to drop.
using RealtimeEmit = std::function<void(std::string payload_json)>;

// The running task. Nothing in the program stops it; an orderly teardown (a test, the end of the
// shell) calls stop() so the task lets go of the session store and the HTTPS client before the
// run time goes away.
class RealtimeChannel {
 public:
  static std::shared_ptr<RealtimeChannel> start(const asio::any_io_executor& executor, RealtimeEmit emit,
                                                SharedSessionStore store, RealtimeTiming timing = {});
  ~RealtimeChannel();
  RealtimeChannel(const RealtimeChannel&) = delete;
  RealtimeChannel& operator=(const RealtimeChannel&) = delete;

  // Ends the task at its next wait (a stream is closed) and waits up to `limit` for it to end.
  // True when it has ended.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  RealtimeChannel() = default;
  std::shared_ptr<Watch<bool>> stop_;
  std::shared_future<void> ended_;
};

// The task's body, for callers that spawn it themselves; returns only once `stop` is set.
asio::awaitable<void> run_realtime_channel(RealtimeEmit emit, SharedSessionStore store, RealtimeTiming timing,
                                           std::shared_ptr<Watch<bool>> stop);

}  // namespace varn
