/*
 * Serves a server-sent event stream whose content, pauses and endings a test controls from its own
 * thread. Both sides meet in one shared state, guarded by a mutex and announced through a
 * condition variable: the test queues bytes or sets flags, and the serving thread wakes, sends one
 * chunk and waits again. Each request first takes a snapshot of the configured answer, and just
 * the streaming answer opens a connection with a queue. The route and its callbacks share
 * ownership of the state, so it outlives the controlling object while a request still uses it.
 */
#include "testkit/fake_sse_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "testkit/fake_project_api.hpp"

namespace varn::testkit {

enum class Answer { stream, empty, refuse, redirect };

// One client's stream. It has no lock of its own; its fields are read and written under
// State::mutex.
struct FakeSseStream::Connection {
  // Each element is written as one chunk, so the boundaries chosen by push() are kept.
  std::deque<std::string> queue;
  bool closing = false;  // send the last chunk once the queue is empty
  bool dropping = false;  // cut the connection now
  // Cleared once on release, which keeps the count of open streams from being lowered twice.
  bool open = true;
};

struct FakeSseStream::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool paused = false;
  Answer answer = Answer::stream;
  int status = 200;
  // Holds the error code for a refusal or the target for a redirect; `answer` tells which.
  std::string code_or_location;
  std::shared_ptr<Connection> current;  // the newest open stream
  std::deque<std::string> waiting;      // pushed while none was open
  std::size_t connections = 0;
  std::size_t open = 0;
  std::size_t most_open = 0;
  std::size_t delivered = 0;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  // The predicate runs with the mutex held, so it must read the fields directly; calling a locking
  // getter such as delivered_chunks() from it would deadlock. The result is the predicate's last
  // value, thus false on a timeout.
  template <class Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate ready) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, ready);
  }

  void enqueue(std::string bytes) {
    {
      std::lock_guard lock(mutex);
      // `current` is not cleared when its stream ends, so the open flag decides. Without it, bytes
      // pushed between two connections would land in a dead queue instead of waiting for the next
      // client.
      if (current && current->open) current->queue.push_back(std::move(bytes));
      else waiting.push_back(std::move(bytes));
    }
    changed.notify_all();
  }
};

namespace {

// Upper limit for one wait in the provider. A client that disappears does not signal the condition
// variable, so the loop has to wake by itself to notice.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Whether the client has closed its end of the loopback connection server_port <- client_port.
// httplib's DataSink cannot tell while nothing is written, and a silent stream writes nothing, so
// the kernel's table is asked: anything but ESTABLISHED (or no entry at all) means gone.
bool peer_gone(std::uint16_t server_port, int client_port) {
  // When the port is unknown or the table cannot be read, the client counts as still there, so a
  // stream is not ended on missing evidence.
  if (client_port <= 0) return false;
  std::ifstream table("/proc/net/tcp");
  if (!table) return false;
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(server_port));
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(client_port));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address == local && remote_address == remote) return state != "01";
  }
  return true;
}
// Longest time a new stream waits for an older one to end. Streams that really overlap are thus
// delayed by this much and then counted as two.
constexpr auto kCloseGrace = std::chrono::milliseconds(1000);

void serve(const std::shared_ptr<FakeSseStream::State>& state, std::uint16_t server_port, int client_port,
           httplib::Response& response) {
  auto connection = std::make_shared<FakeSseStream::Connection>();
  {
    std::unique_lock lock(state->mutex);
    // A client that closed its last stream just before opening this one is not two streams at
    // once: give the server's side a moment to see the close.
    state->changed.wait_for(lock, kCloseGrace, [&] { return state->open == 0 || state->stopping; });
    // Taking over the waiting bytes and becoming `current` happen under one lock, so a concurrent
    // push lands either in the batch taken here or behind it, and order is kept.
    connection->queue.swap(state->waiting);
    state->current = connection;
    ++state->connections;
    state->most_open = std::max(state->most_open, ++state->open);
  }
  state->changed.notify_all();
  response.status = 200;
  response.set_header("Cache-Control", "no-cache");
  // httplib calls this repeatedly after the handler has returned. Each call sends at most one
  // chunk; true asks for another call, false cuts the connection.
  auto provider = [state, connection, server_port, client_port](std::size_t, httplib::DataSink& sink) {
    auto last_look = std::chrono::steady_clock::now();
    for (;;) {
      std::string chunk;
      bool finish = false;
      {
        std::unique_lock lock(state->mutex);
        // Stopping and dropping take effect even while paused. Closing waits for an empty queue,
        // so a paused stream with queued chunks stays open until it is resumed.
        state->changed.wait_for(lock, kPoll, [&] {
          return state->stopping || connection->dropping || (!state->paused && !connection->queue.empty()) ||
                 (connection->closing && connection->queue.empty());
        });
        if (state->stopping || connection->dropping) return false;
        if (!state->paused && !connection->queue.empty()) {
          chunk = std::move(connection->queue.front());
          connection->queue.pop_front();
        } else if (connection->closing && connection->queue.empty()) {
          finish = true;
        }
      }
      if (finish) {
        // Writes the terminating chunk, which the client sees as a regular end, unlike the abrupt
        // cut after returning false.
        sink.done();
        return true;
      }
      // The client went away: nothing more to do for this connection.
      if (!sink.is_writable()) return false;
      if (chunk.empty()) {
        const auto now = std::chrono::steady_clock::now();
        // Limits reading the kernel table to about every fifth idle round of 20 ms.
        if (now - last_look >= std::chrono::milliseconds(100)) {
          last_look = now;
          if (peer_gone(server_port, client_port)) return false;
        }
        continue;
      }
      // The mutex is not held during the write, so a slow client does not block the test's calls.
      if (!sink.write(chunk.data(), chunk.size())) return false;
      {
        std::lock_guard lock(state->mutex);
        // Counted after a successful write, so whoever waits for this number knows the chunk was
        // handed to the connection.
        ++state->delivered;
      }
      state->changed.notify_all();
      return true;
    }
  };
  auto released = [state, connection](bool) {
    {
      std::lock_guard lock(state->mutex);
      if (connection->open) {
        connection->open = false;
        --state->open;
      }
    }
    state->changed.notify_all();
  };
  // Returns at once and streams later; the shared pointers captured by both callbacks keep the
  // connection alive until then.
  response.set_chunked_content_provider("text/event-stream", std::move(provider), std::move(released));
}

}  // namespace

FakeSseStream::FakeSseStream(FakeHttpsServer& server, std::string path)
    : server_(server), path_(std::move(path)), state_(std::make_shared<State>()) {
  // Captures the state and port by value, not `this`, because the route stays registered after
  // this object is gone. The server must know its port by now.
  server_.route("GET", path_, [state = state_, port = server.port()](const httplib::Request& request,
                                                                      httplib::Response& response) {
    Answer answer;
    int status;
    std::string text;
    {
      std::lock_guard lock(state->mutex);
      state->arrivals.push_back(std::chrono::steady_clock::now());
      answer = state->answer;
      status = state->status;
      text = state->code_or_location;
      // An empty stream counts as a connection here, a real one in serve(); refusals and redirects
      // appear in the arrivals alone.
      if (answer == Answer::empty) ++state->connections;
    }
    state->changed.notify_all();
    switch (answer) {
      case Answer::stream: serve(state, port, request.remote_port, response); break;
      case Answer::empty:
        response.status = 200;
        response.set_header("Cache-Control", "no-cache");
        response.set_content(std::string(), "text/event-stream");
        break;
      case Answer::refuse: FakeProjectApi::error_reply(response, status, text); break;
      case Answer::redirect:
        response.status = status;
        response.set_header("Location", text);
        break;
    }
  });
}

// Sets the flag, wakes the providers and waits until no stream is open, for five seconds at most.
// The server must still be alive here and be stopped afterwards.
FakeSseStream::~FakeSseStream() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // Give the serving threads a moment to leave their streams before the server is stopped.
  state_->wait(std::chrono::seconds(5), [this] { return state_->open == 0; });
}

// Like the other answer setters, this applies to later requests; a stream already open carries on.
void FakeSseStream::accept() {
  std::lock_guard lock(state_->mutex);
  state_->answer = Answer::stream;
}

void FakeSseStream::end_at_once() {
  std::lock_guard lock(state_->mutex);
  state_->answer = Answer::empty;
}

void FakeSseStream::refuse(int status, std::string code) {
  std::lock_guard lock(state_->mutex);
  state_->answer = Answer::refuse;
  state_->status = status;
  state_->code_or_location = std::move(code);
}

void FakeSseStream::redirect(int status, std::string location) {
  std::lock_guard lock(state_->mutex);
  state_->answer = Answer::redirect;
  state_->status = status;
  state_->code_or_location = std::move(location);
}

void FakeSseStream::push(std::string bytes) { state_->enqueue(std::move(bytes)); }

// The blank line ends the event. The JSON must be on one line, since a line break inside it would
// end the data field early.
void FakeSseStream::push_event(std::string_view json) { push("data: " + std::string(json) + "\n\n"); }

void FakeSseStream::push_split(std::string bytes, std::size_t at, std::chrono::milliseconds gap) {
  // Clamped because substr() throws for a start beyond the end. With "data: 1\n\n" and 4, the
  // client gets "data" and, after the gap, ": 1\n\n".
  at = std::min(at, bytes.size());
  // Read before the push, since the serving thread may deliver the piece before a later read.
  const std::size_t before = delivered_chunks();
  push(bytes.substr(0, at));
  // The first piece must be on the wire before the gap starts.
  wait_for_delivered(before + 1);
  std::this_thread::sleep_for(gap);
  push(bytes.substr(at));
}

// Needs no notification, as it gives waiting threads less to do. The flag belongs to the state, so
// it also holds for a client that reconnects.
void FakeSseStream::pause() {
  std::lock_guard lock(state_->mutex);
  state_->paused = true;
}

void FakeSseStream::resume() {
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = false;
  }
  state_->changed.notify_all();
}

// Chunks already queued are still sent before the stream ends.
void FakeSseStream::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->current) state_->current->closing = true;
  }
  state_->changed.notify_all();
}

// Unlike close(), this discards what is queued; those chunks are not passed on to the next
// connection.
void FakeSseStream::drop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->current) state_->current->dropping = true;
  }
  state_->changed.notify_all();
}

std::size_t FakeSseStream::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t FakeSseStream::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t FakeSseStream::most_open_at_once() const {
  std::lock_guard lock(state_->mutex);
  return state_->most_open;
}

std::size_t FakeSseStream::delivered_chunks() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

std::vector<RecordedRequest> FakeSseStream::requests() const {
  std::vector<RecordedRequest> matching;
  for (auto& request : server_.journal()) {
    if (request.method == "GET" && request.path == path_) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<std::chrono::steady_clock::time_point> FakeSseStream::request_times() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrivals;
}

bool FakeSseStream::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->connections >= count; });
}

bool FakeSseStream::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  // The journal is the server's; look at it now and then.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before checking the deadline, so even a zero timeout examines the journal once.
    if (requests().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The count runs over the lifetime of this object and across connections, so waiting for new
// chunks means adding to an earlier delivered_chunks().
bool FakeSseStream::wait_for_delivered(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->delivered >= count; });
}

// Also true when no stream has opened yet; wait for the connection first if its end is what
// matters.
bool FakeSseStream::wait_until_none_open(std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->open == 0; });
}

}  // namespace varn::testkit
