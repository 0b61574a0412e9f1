#pragma once
// A server-sent event stream on a FakeHttpsServer, steered by the test: each connection it
// accepts stays open and sends what the test pushes, one chunk per push, until the test closes
// or drops it (or the client goes away). Connections can instead be refused with a status or a
// redirect. What arrived is kept: every request, how many streams were opened, and how many
// were open at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_https_server.hpp"

namespace varn::testkit {

class FakeSseStream {
 public:
  // Serves GET `path` on the server; the stream must be destroyed before the server stops.
  explicit FakeSseStream(FakeHttpsServer& server, std::string path = "/api/v1/realtime/events");
  ~FakeSseStream();
  FakeSseStream(const FakeSseStream&) = delete;
  FakeSseStream& operator=(const FakeSseStream&) = delete;

  // --- how the following connections are answered
  // 200 "text/event-stream", held open (the default).
  void accept();
  // 200 "text/event-stream" with an empty body: each stream ends as soon as it opens (counted
  // as a connection; pushes wait for a stream that stays).
  void end_at_once();
  // Every following connection gets this status with the backend's error body.
  void refuse(int status, std::string code = "UNAVAILABLE");
  void redirect(int status, std::string location);

  // --- what the open stream sends (pushes made while none is open wait for the next one)
  void push(std::string bytes);
  // "data: <json>" and the LF LF boundary.
  void push_event(std::string_view json);
  // `bytes` cut at `at`: the second piece follows only after `gap`, so the two arrive apart.
  void push_split(std::string bytes, std::size_t at, std::chrono::milliseconds gap = std::chrono::milliseconds(300));
  // Holds back what is pushed until resume(); the connection stays open and silent.
  void pause();
  void resume();
  // Ends the open stream cleanly (the last chunk), or cuts it without one.
  void close();
  void drop();

  // --- what happened
  std::size_t connections() const;  // streams opened (accepted connections)
  std::size_t open_streams() const;
  // Counted when a stream opens; a stream the client has just closed gets a second to be seen
  // closed first.
  std::size_t most_open_at_once() const;
  std::size_t delivered_chunks() const;  // pushes written to a connection
  std::vector<RecordedRequest> requests() const;  // every request to the path, refused ones too
  // When each request to the path arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> request_times() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_delivered(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Until no stream is open (the client closed it, or close()/drop() did).
  bool wait_until_none_open(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Connection;
  struct State;

 private:
  FakeHttpsServer& server_;
  std::string path_;
  std::shared_ptr<State> state_;
};

}  // namespace varn::testkit
