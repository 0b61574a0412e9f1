#pragma once
// Cutting server-sent events out of the realtime stream. Pure functions over memory: the read
// loop appends each chunk to an `SsePending` buffer and takes the finished events out of its
// front. Only "data:" lines count; names, ids, retry hints and comments are ignored, and an event
// that is not a JSON object with one of the known `type` names is dropped without a trace.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace varn {

// The event types the page knows; anything else from the server is dropped.
std::span<const std::string_view> realtime_event_types();

// The unparsed bytes of one connection. It remembers how far it has already looked for an event
// boundary, so bytes that arrive one at a time are each looked at a bounded number of times.
class SsePending {
 public:
  void append(std::string_view chunk) { bytes_.append(chunk); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::string_view view() const noexcept { return bytes_; }
  void clear() noexcept {
    bytes_.clear();
    scanned_ = 0;
  }

 private:
  friend std::vector<Json> parse_sse_events(SsePending& pending);
  std::string bytes_;
  // Every boundary start before this offset has been ruled out.
  std::size_t scanned_ = 0;
};

// The data of one line: the rest after "data:" with one leading space removed, or none when the
// line is not a data line.
std::optional<std::string_view> sse_line_data(std::string_view line);

// Every complete event in the buffer, in stream order; each event and its boundary (LF LF or
// CR LF CR LF, whichever starts first) leave the buffer whether the event was kept or dropped,
// and an incomplete tail stays.
std::vector<Json> parse_sse_events(SsePending& pending);

}  // namespace varn
