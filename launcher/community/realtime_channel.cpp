#include "community/realtime_channel.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/api_client.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "community/realtime_events.hpp"
#include "core/error.hpp"

namespace varn {
namespace {

using namespace asio::experimental::awaitable_operators;
using Millis = std::chrono::milliseconds;

// What ended a wait.
enum class Woken { timer, session, stop };

asio::awaitable<void> sleep_for(Millis duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for the duration, a session change after `seen`, or the stop, whichever comes first.
asio::awaitable<Woken> pause(Millis duration, Watch<std::uint64_t>& session, std::uint64_t seen, Watch<bool>& stop) {
  auto woken = co_await (sleep_for(duration) || session.changed(seen) || stop.changed(0));
  co_return woken.index() == 0 ? Woken::timer : woken.index() == 1 ? Woken::session : Woken::stop;
}

Millis doubled(Millis delay, const RealtimeTiming& timing) {
  return std::min(delay * 2, std::max(timing.largest_delay, timing.initial_delay));
}

// "No session at all", as the token step reports it: the one failure that is not retried with
// the back-off, because nothing is sent until someone signs in.
bool signed_out(const LauncherError& error) { return error.code == "AUTH_REQUIRED" && !error.recoverable; }

HttpRequest stream_request(const Url& url, const SecretString& token, const RealtimeTiming& timing) {
  HttpRequest request;
  request.method = HttpMethod::get;
  // Open for up to the request time-out: a lane of its own, not one of the calls' connections.
  request.lane = HttpLane::stream;
  request.url = url.href();
  SecretString authorization(std::string_view("Bearer "));
  authorization.append(token.view());
  request.headers.push_back(HttpHeader{"Authorization", std::move(authorization), true});
  request.headers.push_back(HttpHeader{"Accept", SecretString(std::string_view("text/event-stream")), false});
  request.request_timeout = timing.request_timeout;
  return request;
}

// The refusal of a stream request that did not reach a 2xx head; none for 2xx.
std::optional<LauncherError> head_error(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status >= 300 && status <= 399) return launcher_error_new("API_REDIRECT_FORBIDDEN", "API redirect запрещён.");
  if (status == 401) {
    return launcher_error_recoverable("AUTH_REQUIRED", "Сессия отсутствует или истекла. Войдите в аккаунт.");
  }
  return launcher_error_recoverable("REALTIME_UNAVAILABLE", "Канал событий временно недоступен.");
}

// A page that cannot take an event must not cost the stream: the failure is dropped here.
void emit_to_page(const RealtimeEmit& emit, std::string payload) noexcept {
  try {
    emit(std::move(payload));
  } catch (...) {
  }
}

void emit_resync(const RealtimeEmit& emit) {
  Json event = Json::object();
  event["type"] = "resync_required";
  emit_to_page(emit, write_json(event));
}

enum class StreamEnd { ended, session_changed, stopped };

// Watches the body for a comment line (one that starts with ":"), the keep-alive of an event
// stream; lines may be cut anywhere between chunks.
class CommentSeen {
 public:
  bool operator()(std::string_view chunk) {
    for (const char c : chunk) {
      if (seen_) break;
      seen_ = at_line_start_ && c == ':';
      at_line_start_ = c == '\n' || c == '\r';
    }
    return seen_;
  }

 private:
  bool at_line_start_ = true;
  bool seen_ = false;
};

struct StreamRead {
  StreamEnd end = StreamEnd::ended;
  bool showed_life = false;  // an event or a comment arrived
};

asio::awaitable<void> chunk_deadline(Millis deadline) { co_await sleep_for(deadline); }

// Reads the stream until it ends, goes silent past the deadline, outgrows the cap, the session
// changes or the task is stopped. Events are handed on as soon as their chunk is in.
asio::awaitable<StreamRead> read_stream(HttpResponse& response, const RealtimeEmit& emit, const RealtimeTiming& timing,
                                        Watch<std::uint64_t>& session, std::uint64_t seen, Watch<bool>& stop) {
  SsePending pending;
  WipedBytes piece;
  CommentSeen comment;
  StreamRead result;
  StreamEnd& end = result.end;
  for (;;) {
    auto next = co_await (session.changed(seen) || response.read_some(piece) || chunk_deadline(timing.chunk_deadline) ||
                          stop.changed(0));
    if (next.index() == 0) {
      end = StreamEnd::session_changed;
      break;
    }
    if (next.index() == 3) {
      end = StreamEnd::stopped;
      break;
    }
    if (next.index() == 2) break;  // silent for too long
    const HttpResult<bool>& read = std::get<1>(next);
    if (!read || !*read) break;  // the body ended or broke
    const std::string_view chunk(reinterpret_cast<const char*>(piece.data()), piece.size());
    pending.append(chunk);
    // A chunk that arrives after the session changed belongs to the old session: not parsed.
    if (session.version() != seen) {
      end = StreamEnd::session_changed;
      break;
    }
    if (comment(chunk)) result.showed_life = true;
    for (const Json& event : parse_sse_events(pending)) {
      result.showed_life = true;
      emit_to_page(emit, write_json(event));
    }
    if (pending.size() > timing.pending_cap) break;
  }
  pending.clear();
  co_return result;
}

// One attempt: the request, then the stream when the head is good. Errors are logged by their
// constructors and otherwise dropped. `alive`: the stream showed life (an event, a comment, or
// kStreamLifeMinimum open); a 2xx head alone is not enough.
asio::awaitable<StreamEnd> connect_and_read(SessionStore& store, const RealtimeEmit& emit, const RealtimeTiming& timing,
                                            SecretString& token, std::uint64_t seen, Watch<bool>& stop, bool& alive) {
  alive = false;
  auto url = api_url(*store.api_client().policy, kRealtimeEventsPath);
  if (!url) co_return StreamEnd::ended;
  HttpRequest request = stream_request(*url, token, timing);
  auto opened = co_await (store.api_client().http_client->open(std::move(request)) || stop.changed(0));
  if (opened.index() == 1) co_return StreamEnd::stopped;
  HttpResult<HttpResponse>& response = std::get<0>(opened);
  if (!response) {
    if (response.error().cancelled()) co_return StreamEnd::stopped;
    (void)network_error(response.error().timed_out());
    co_return StreamEnd::ended;
  }
  if (head_error(response->status())) {
    response->abandon();
    co_return StreamEnd::ended;
  }
  token.clear();  // wiped as soon as it has done its work
  emit_resync(emit);
  const auto connected_at = std::chrono::steady_clock::now();
  const StreamRead read = co_await read_stream(*response, emit, timing, store.session_changed(), seen, stop);
  alive = read.showed_life || std::chrono::steady_clock::now() - connected_at >= timing.stream_life_minimum;
  response->abandon();
  co_return read.end;
}

}  // namespace

namespace {

// One cycle: the token, then an attempt, then the wait it calls for. False once stopped.
asio::awaitable<bool> run_cycle(SessionStore& store, const RealtimeEmit& emit, const RealtimeTiming& timing,
                                Watch<bool>& stop, Millis& delay) {
  Watch<std::uint64_t>& session = store.session_changed();
  const std::uint64_t seen = session.version();

  // Renewal happens inside, under the auth lock like every other session writer.
  auto token = co_await require_access_token(store);
  if (!token) {
    if (signed_out(token.error())) co_return co_await pause(timing.signed_out_poll, session, seen, stop) != Woken::stop;
    // A failing renewal (the network is down, the clock is wrong, storage fails) backs off like a
    // failing stream, so an outage does not turn into a refresh every few seconds.
    const Woken woken = co_await pause(delay, session, seen, stop);
    delay = doubled(delay, timing);
    co_return woken != Woken::stop;
  }

  // The session changed while the token was fetched (the auth lock waited for, a renewal): the
  // token may already be the new session's, so a stream opened now would be cut at once by the
  // change it carries. Start over with nothing opened and the back-off as it stands.
  if (session.version() != seen) {
    token->clear();
    co_return true;
  }

  bool alive = false;
  const StreamEnd end = co_await connect_and_read(store, emit, timing, *token, seen, stop, alive);
  token->clear();
  if (end == StreamEnd::stopped) co_return false;
  // Only a stream that showed life starts the waits again. One cut by a session change starts
  // the next at once, but keeps the back-off: were a change to reset it, every sign-in, restore
  // or renewal that failed to write would make a stream that ends at once reconnect at the first
  // delay again.
  if (alive) delay = timing.initial_delay;
  if (end == StreamEnd::session_changed) co_return true;  // the next cycle starts at once
  const Woken woken = co_await pause(delay, session, seen, stop);
  delay = doubled(delay, timing);
  co_return woken != Woken::stop;
}

}  // namespace

asio::awaitable<void> run_realtime_channel(RealtimeEmit emit, SharedSessionStore store, RealtimeTiming timing,
                                           std::shared_ptr<Watch<bool>> stop) {
  Millis delay = timing.initial_delay;
  for (;;) {
    if (stop->version() != 0) break;
    bool going = true;
    bool faulted = false;
    try {
      going = co_await run_cycle(*store, emit, timing, *stop, delay);
    } catch (const std::exception&) {
      faulted = true;
    }
    if (!going) break;
    if (faulted) {
      // The task must outlive whatever went wrong in one cycle; it waits like any failure.
      (void)launcher_error_recoverable("REALTIME_UNAVAILABLE", "Канал событий временно недоступен.");
      const Woken woken = co_await pause(delay, store->session_changed(), store->session_changed().version(), *stop);
      delay = doubled(delay, timing);
      if (woken == Woken::stop) break;
    }
  }
}

std::shared_ptr<RealtimeChannel> RealtimeChannel::start(const asio::any_io_executor& executor, RealtimeEmit emit,
                                                        SharedSessionStore store, RealtimeTiming timing) {
  std::shared_ptr<RealtimeChannel> channel(new RealtimeChannel());
  channel->stop_ = std::make_shared<Watch<bool>>(false);
  auto ended = std::make_shared<std::promise<void>>();
  channel->ended_ = ended->get_future().share();
  auto body = run_realtime_channel(std::move(emit), std::move(store), timing, channel->stop_);
  auto done = [ended](std::exception_ptr) { ended->set_value(); };
  // On a strand of its own: the waits raced with `||` complete and cancel each other, and a
  // cancellation emitted on one run-time thread while the cancelled wait completes on another
  // reaches a handler that is already gone.
  asio::co_spawn(asio::make_strand(executor), std::move(body), std::move(done));
  return channel;
}

RealtimeChannel::~RealtimeChannel() { stop(); }

bool RealtimeChannel::stop(std::chrono::milliseconds limit) {
  if (!stop_) return true;
  if (stop_->version() == 0) stop_->set(true);
  return ended_.wait_for(limit) == std::future_status::ready;
}

}  // namespace varn
