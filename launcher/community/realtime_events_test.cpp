/*
 * Tests the event cutter at three levels: the data of a single line, a table of whole streams, and
 * random streams compared with a simpler cutter. Most checks append bytes to an `SsePending`, let
 * `parse_sse_events` take the finished events, then compare both the events and the bytes left
 * behind. A cut can fall anywhere, so the same stream is fed whole and in pieces, and the outcome
 * must not change.
 */
#include "community/realtime_events.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

// Comparing text lets expectations be plain strings and makes the order of members count.
std::vector<std::string> written(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(write_json(event));
  return out;
}

// One append and one parse on a fresh buffer, so no scan position from an earlier call plays a
// part.
std::vector<std::string> parse_all(std::string_view bytes, std::string* left = nullptr) {
  SsePending pending;
  pending.append(bytes);
  auto events = written(parse_sse_events(pending));
  // A copy, because the view points into `pending`, which ends with this function.
  if (left) *left = std::string(pending.view());
  return events;
}

// Feeds the stream in pieces of `piece` bytes and collects what each call returned.
std::vector<std::string> parse_in_pieces(std::string_view bytes, std::size_t piece, std::string* left = nullptr) {
  // One buffer serves all pieces, so the remembered scan position is carried from call to call,
  // unlike in `parse_all`.
  SsePending pending;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // `substr` shortens the last piece when fewer than `piece` bytes remain. An empty stream never
    // enters the loop, so nothing is parsed.
    pending.append(bytes.substr(at, piece));
    for (auto& event : written(parse_sse_events(pending))) out.push_back(std::move(event));
  }
  if (left) *left = std::string(pending.view());
  return out;
}

TEST(SseLineData, DataLinesAndOthers) {
  struct Case {
    const char* line;
    std::optional<std::string_view> data;
  };
  const Case cases[] = {
      {"data:{}", "{}"},
      {"data: {}", "{}"},
      {"data:  {}", " {}"},
      {"data:", ""},
      {"data: ", ""},
      {"data", std::nullopt},
      {"Data: {}", std::nullopt},
      {" data: {}", std::nullopt},
      {"event: presence", std::nullopt},
      {"id: 7", std::nullopt},
      {": keep-alive", std::nullopt},
      {"", std::nullopt},
  };
  // The optionals themselves are compared, so "data:" (a data line with empty text) stays distinct
  // from "data" (no data line). Only one space is removed: two spaces before "{}" leave " {}".
  for (const auto& c : cases) EXPECT_EQ(sse_line_data(c.line), c.data) << '"' << c.line << '"';
}

struct StreamCase {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores, as GoogleTest requires.
  const char* name;
  std::string bytes;
  // Expected events as `write_json` gives them, in stream order; dropped events do not appear.
  std::vector<std::string> events;
  // The bytes that must still be in the buffer after the last call.
  std::string left;
};

// Failure messages and test lists name a case, not its bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

// The smallest event that is kept. The name is inserted without escaping, so it must need none in
// JSON.
std::string event_named(std::string_view name) { return std::string(R"({"type":")") + std::string(name) + R"("})"; }

const std::vector<StreamCase>& stream_cases() {
  // In "crlf_before_lf" the CR LF CR LF at offset 3 cuts off "dat"; the next event begins with
  // "ta:", which is no data line either, so both are dropped and X stays. In
  // "lone_cr_at_the_end_stays_as_whitespace" the CR at offset 25 cannot start CR LF CR LF, so the
  // LF LF at 26 ends the event. Its last line then has no LF of its own, keeps the CR, and the
  // JSON still parses.
  static const std::vector<StreamCase> cases = {
      {"lf_boundary", "data: {\"type\":\"presence\",\"online\":true}\n\n", {R"({"type":"presence","online":true})"}, ""},
      {"crlf_boundary", "data: {\"type\":\"presence\",\"online\":true}\r\n\r\n",
       {R"({"type":"presence","online":true})"}, ""},
      {"two_events_and_a_tail",
       "data: {\"type\":\"chat_read\"}\n\ndata: {\"type\":\"chat_message\",\"id\":1}\n\ndata: {\"type\"",
       {R"({"type":"chat_read"})", R"({"type":"chat_message","id":1})"},
       "data: {\"type\""},
      {"incomplete_only", "data: {\"type\":\"presence\"}\n", {}, "data: {\"type\":\"presence\"}\n"},
      {"empty_buffer", "", {}, ""},
      {"one_byte", "\n", {}, "\n"},
      // The earlier of the two boundaries ends the event, whichever kind it is.
      {"crlf_before_lf", "dat\r\n\r\nta: {\"type\":\"presence\"}\n\nX", {}, "X"},
      {"lf_before_crlf", "data: {\"type\":\"presence\"}\n\n\r\n\r\nX", {event_named("presence")}, "X"},
      {"three_data_lines_joined", "data: {\ndata: \"type\": \"friend_request\"\ndata: }\n\n", {event_named("friend_request")},
       ""},
      {"fields_and_comments_ignored",
       ": hello\nevent: presence\nid: 4\nretry: 100\ndata: {\"type\":\"friend_removed\"}\n\n",
       {event_named("friend_removed")}, ""},
      {"only_non_data_lines", "event: presence\nid: 5\n: comment\n\ndata: {\"type\":\"presence\"}\n\n",
       {event_named("presence")}, ""},
      {"crlf_lines_lose_their_cr", "data: {\r\ndata: \"type\":\"friend_accepted\"}\r\n\r\n", {event_named("friend_accepted")},
       ""},
      {"lone_cr_at_the_end_stays_as_whitespace", "data: {\"type\":\"presence\"}\r\n\n", {event_named("presence")}, ""},
      {"leading_spaces_after_the_first_stay_json_whitespace", "data:   {\"type\":\"presence\"}\n\n",
       {event_named("presence")}, ""},
      {"not_objects_or_unknown_types_dropped",
       "data: [1]\n\ndata: \"presence\"\n\ndata: {\"id\":1}\n\ndata: {\"type\":\"Presence\"}\n\n"
       "data: {\"type\":\"party\"}\n\ndata: {\"type\":7}\n\ndata: {\"type\":\"store_order_paid\"}\n\n",
       {event_named("store_order_paid")}, ""},
      {"malformed_json_dropped", "data: {\"type\":\"presence\"\n\ndata: {\"type\":\"presence\"} x\n\n"
                                 "data: {\"type\":\"resync_required\"}\n\n",
       {event_named("resync_required")}, ""},
      {"invalid_utf8_dropped", "data: {\"type\":\"presence\",\"n\":\"\xff\"}\n\ndata: {\"type\":\"chat_read\"}\n\n",
       {event_named("chat_read")}, ""},
      {"members_kept_as_sent", "data: {\"type\":\"chat_message\",\"text\":\"<b>hi</b>\",\"z\":1,\"a\":2}\n\n",
       {R"({"type":"chat_message","text":"<b>hi</b>","z":1,"a":2})"}, ""},
      {"empty_events_between", "\n\n\n\ndata: {\"type\":\"presence\"}\n\n", {event_named("presence")}, ""},
  };
  return cases;
}

class SseStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SseStream, WholeBufferAndByteByByteAgree) {
  const StreamCase& c = GetParam();
  std::string left;
  EXPECT_EQ(parse_all(c.bytes, &left), c.events);
  EXPECT_EQ(left, c.left);
  // However the stream is cut, the same events come out and the same tail stays.
  for (std::size_t piece : {1u, 2u, 3u, 7u}) {
    std::string pieces_left;
    // With pieces of one byte each boundary arrives over several calls, so the scan has to stop at
    // a half-seen boundary and resume there.
    EXPECT_EQ(parse_in_pieces(c.bytes, piece, &pieces_left), c.events) << "pieces of " << piece;
    EXPECT_EQ(pieces_left, c.left) << "pieces of " << piece;
  }
}

// Names each test after its case instead of an index, so a failing stream can be found in the
// table.
INSTANTIATE_TEST_SUITE_P(Cases, SseStream, ::testing::ValuesIn(stream_cases()),
                         [](const ::testing::TestParamInfo<StreamCase>& param_info) { return std::string(param_info.param.name); });

TEST(SseParse, EventIsReturnedByTheCallThatCompletesIt) {
  SsePending pending;
  pending.append("data: {\"type\":\"presence\"}\n");
  // The LF at offset 25 is the last byte, so it may still begin LF LF. The scan stops there and
  // goes on from 25 in the next call.
  EXPECT_TRUE(parse_sse_events(pending).empty());
  pending.append("\r");  // not a boundary yet, and not the start of one that could end at the LF
  // Offset 25 is now ruled out, since LF is followed by CR; the CR at 26 is the new undecided
  // start.
  EXPECT_TRUE(parse_sse_events(pending).empty());
  pending.append("\n\n");
  // "\n\r\n\n": the LF LF after the CR ends the event; the CR stays in its last line.
  EXPECT_EQ(written(parse_sse_events(pending)), std::vector<std::string>{event_named("presence")});
  // Both bytes of the boundary leave together with the event.
  EXPECT_TRUE(pending.empty());
}

TEST(SseParse, EveryKnownTypeIsKeptAndOnlyThose) {
  std::string stream;
  std::vector<std::string> expected;
  for (std::string_view type : realtime_event_types()) {
    stream += "data: " + event_named(type) + "\n\n";
    expected.push_back(event_named(type));
  }
  // The expectation is built from the same list the parser uses, so a lost entry would shrink both
  // sides alike. The fixed count notices it, and has to be changed along with the list.
  EXPECT_EQ(expected.size(), 8u);
  EXPECT_EQ(parse_all(stream), expected);
}

TEST(SseParse, ClearedBufferStartsOver) {
  SsePending pending;
  // Ends with three of the four bytes of CR LF CR LF. Without the `clear` below, the next LF would
  // complete the boundary and release the presence event.
  pending.append("data: {\"type\":\"presence\"}\r\n\r");
  EXPECT_TRUE(parse_sse_events(pending).empty());
  pending.clear();
  pending.append("\ndata: {\"type\":\"chat_read\"}\n\n");
  // The old half-boundary is gone with the buffer: the lone LF is just an empty first line.
  EXPECT_EQ(written(parse_sse_events(pending)), std::vector<std::string>{event_named("chat_read")});
}

// The cut as the rule states it, looking from the front of the whole buffer every time: the
// earliest LF LF or CR LF CR LF ends the event. Each cut event is then judged on its own.
std::vector<std::string> cut_from_the_front(std::string buffer, std::string& left) {
  std::vector<std::string> events;
  // No boundary fits in fewer than two bytes, so a shorter rest is already the tail.
  while (buffer.size() >= 2) {
    const auto lf = buffer.find("\n\n");
    const auto crlf = buffer.size() >= 4 ? buffer.find("\r\n\r\n") : std::string::npos;
    if (lf == std::string::npos && crlf == std::string::npos) break;
    // The two offsets can never be equal, because one boundary starts with LF and the other with
    // CR. With LF LF at 10 and CR LF CR LF at 4, the cut is at 4 and four bytes are skipped.
    const bool lf_first = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
    const std::size_t end = lf_first ? lf : crlf;
    // `parse_all` judges only completed events, so LF LF is put back after the cut, whichever
    // boundary stood there. Keeping or dropping is thus the parser's own decision, and this
    // comparison tests only where the stream is cut; the table above covers the content rules.
    for (auto& event : parse_all(buffer.substr(0, end) + "\n\n")) events.push_back(std::move(event));
    buffer.erase(0, end + (lf_first ? 2 : 4));
  }
  left = buffer;
  return events;
}

TEST(SseParse, AnyCutOfAnyStreamMatchesTheCutFromTheFront) {
  // Streams dense in line breaks and half-boundaries, with real events among them.
  const std::string_view pieces[] = {"\n", "\r", "\r\n", "\n\n", "\r\n\r\n", "data: ", "data:", ": c",
                                     "{\"type\":\"presence\"}", "{\"type\":", "\"chat_read\"}", "x", "\xff"};
  // A constant seed repeats the same streams on each run with the same standard library, so the
  // round number in a failure message is enough to reproduce it.
  std::mt19937 random(20261216);
  for (int round = 0; round < 400; ++round) {
    std::string stream;
    // Counts entries taken from `pieces`, not bytes; 0 gives an empty stream, which must yield no
    // events and no tail.
    const int length = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < length; ++i) stream += pieces[random() % std::size(pieces)];
    std::string expected_left;
    const auto expected = cut_from_the_front(stream, expected_left);

    SsePending pending;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 6)(random);
      pending.append(std::string_view(stream).substr(at, piece));
      // May step past the end after a short last piece; the loop condition then stops before
      // `substr` is called again.
      at += piece;
      for (auto& event : written(parse_sse_events(pending))) got.push_back(std::move(event));
    }
    ASSERT_EQ(got, expected) << "round " << round;
    // The tail is compared too: a boundary missed at the very end could otherwise go unseen when
    // its event would have been dropped anyway.
    ASSERT_EQ(std::string(pending.view()), expected_left) << "round " << round;
  }
}

}  // namespace
}  // namespace varn
