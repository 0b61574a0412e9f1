// Fuzzes the event cutter. The first four bytes choose the chunk lengths (1 to 16 bytes, in
// turn), the rest is the stream. Fed chunk by chunk, the buffer must give exactly the events and
// leave exactly the tail that a plain reading of the whole stream gives: its remembered scan
// position may save work but never change what is found. Every event handed on is an object of
// a known type that writes and reads back to itself, as the channel relays it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "community/realtime_events.hpp"

namespace {

[[noreturn]] void fuzz_failure(const char* what) {
  std::fprintf(stderr, "realtime_events_fuzz: %s\n", what);
  std::abort();
}

bool known_type(const varn::Json& value) {
  if (!value.is_object()) return false;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const auto types = varn::realtime_event_types();
  return std::find(types.begin(), types.end(), type->get_ref<const std::string&>()) != types.end();
}

// The event rules read straight from their description, with no state carried between calls.
std::optional<varn::Json> reference_event(std::string_view event) {
  if (!varn::is_valid_utf8(event)) return std::nullopt;
  std::string joined;
  bool any = false;
  std::size_t start = 0;
  while (start < event.size()) {
    const std::size_t end = event.find('\n', start);
    std::string_view line = event.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (any) joined.push_back('\n');
      joined.append(line);
      any = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!any) return std::nullopt;
  auto parsed = varn::parse_json_strict(joined);
  if (!parsed || !known_type(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

// The events of the whole stream and the tail left over: the first LF LF or CR LF CR LF,
// whichever starts earlier, ends each event.
std::vector<varn::Json> reference_events(std::string_view stream, std::string_view& tail) {
  std::vector<varn::Json> events;
  for (;;) {
    const std::size_t lf = stream.find("\n\n");
    const std::size_t crlf = stream.find("\r\n\r\n");
    if (lf == std::string_view::npos && crlf == std::string_view::npos) break;
    const bool lf_first = crlf == std::string_view::npos || (lf != std::string_view::npos && lf < crlf);
    const std::size_t at = lf_first ? lf : crlf;
    if (auto event = reference_event(stream.substr(0, at))) events.push_back(std::move(*event));
    stream.remove_prefix(at + (lf_first ? 2 : 4));
  }
  tail = stream;
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 4;
  if (size < kHeader) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + kHeader), size - kHeader);

  varn::SsePending pending;
  std::vector<varn::Json> events;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < stream.size(); ++turn) {
    const std::size_t length = std::min<std::size_t>(1 + data[turn % kHeader] % 16, stream.size() - at);
    pending.append(stream.substr(at, length));
    at += length;
    const std::size_t before = pending.size();
    for (auto& event : varn::parse_sse_events(pending)) events.push_back(std::move(event));
    if (pending.size() > before) fuzz_failure("the buffer grew while parsing");
  }
  // A second pass over what is left finds nothing new.
  if (!varn::parse_sse_events(pending).empty()) fuzz_failure("a second pass found another event");

  std::string_view tail;
  const std::vector<varn::Json> expected = reference_events(stream, tail);
  if (pending.view() != tail) fuzz_failure("the pending tail differs from a whole reading");
  if (events != expected) fuzz_failure("chunked events differ from a whole reading");

  for (const auto& event : events) {
    if (!known_type(event)) fuzz_failure("an event of no known type was handed on");
    auto again = varn::parse_json_strict(varn::write_json(event));
    if (!again || *again != event) fuzz_failure("a relayed event does not read back to itself");
  }

  // One line's data: present exactly for lines that begin with "data:", and a suffix of the line.
  const std::size_t line_end = stream.find('\n');
  const std::string_view line = stream.substr(0, line_end);
  const auto line_data = varn::sse_line_data(line);
  if (line_data.has_value() != line.starts_with("data:")) fuzz_failure("data line recognised wrongly");
  if (line_data && !line.ends_with(*line_data)) fuzz_failure("line data is not the line's end");
  return 0;
}
