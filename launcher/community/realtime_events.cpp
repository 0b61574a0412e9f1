#include "community/realtime_events.hpp"

#include <array>
#include <algorithm>

#include "base/utf8.hpp"

namespace varn {
namespace {

constexpr std::array<std::string_view, 8> kEventTypes = {
    "presence",        "chat_read",       "chat_message",    "friend_request",
    "friend_removed",  "friend_accepted", "resync_required", "store_order_paid",
};

struct Boundary {
  std::size_t start = 0;
  std::size_t length = 0;
};

enum class Probe { no, yes, undecided };

// Whether `pattern` starts at `at`, or whether the bytes seen so far cannot tell yet.
Probe probe(std::string_view bytes, std::size_t at, std::string_view pattern) {
  const std::size_t available = std::min(pattern.size(), bytes.size() - at);
  for (std::size_t i = 0; i < available; ++i) {
    if (bytes[at + i] != pattern[i]) return Probe::no;
  }
  return available == pattern.size() ? Probe::yes : Probe::undecided;
}

// The first boundary at or after `from`. `scanned` moves to the first start that could not be
// ruled out, so the next call (after more bytes came) goes on from there rather than from `from`.
std::optional<Boundary> find_boundary(std::string_view bytes, std::size_t from, std::size_t& scanned) {
  std::size_t at = std::max(from, scanned);
  for (; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (c != '\n' && c != '\r') continue;
    const Probe lf = c == '\n' ? probe(bytes, at, "\n\n") : Probe::no;
    const Probe crlf = c == '\r' ? probe(bytes, at, "\r\n\r\n") : Probe::no;
    if (lf == Probe::yes) {
      scanned = at + 2;
      return Boundary{at, 2};
    }
    if (crlf == Probe::yes) {
      scanned = at + 4;
      return Boundary{at, 4};
    }
    if (lf == Probe::undecided || crlf == Probe::undecided) break;
  }
  scanned = at;
  return std::nullopt;
}

bool known_type(const Json& value) {
  if (!value.is_object()) return false;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return std::find(kEventTypes.begin(), kEventTypes.end(), name) != kEventTypes.end();
}

std::optional<Json> read_event(std::string_view event) {
  if (!is_valid_utf8(event)) return std::nullopt;
  std::string joined;
  bool any = false;
  while (!event.empty()) {
    const auto end = event.find('\n');
    std::string_view line = event.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto data = sse_line_data(line)) {
      if (any) joined.push_back('\n');
      joined.append(*data);
      any = true;
    }
    if (end == std::string_view::npos) break;
    event.remove_prefix(end + 1);
  }
  if (!any) return std::nullopt;
  auto parsed = parse_json_strict(joined);
  if (!parsed || !known_type(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::span<const std::string_view> realtime_event_types() { return kEventTypes; }

std::optional<std::string_view> sse_line_data(std::string_view line) {
  constexpr std::string_view prefix = "data:";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

std::vector<Json> parse_sse_events(SsePending& pending) {
  std::vector<Json> events;
  const std::string_view bytes = pending.bytes_;
  // Events are taken from the front by moving `consumed`; the buffer is shifted once at the end,
  // so a chunk holding many events costs one move, not one per event.
  std::size_t consumed = 0;
  while (bytes.size() - consumed >= 2) {
    auto boundary = find_boundary(bytes, consumed, pending.scanned_);
    if (!boundary) break;
    if (auto event = read_event(bytes.substr(consumed, boundary->start - consumed))) events.push_back(std::move(*event));
    consumed = boundary->start + boundary->length;
  }
  if (consumed > 0) {
    pending.bytes_.erase(0, consumed);
    pending.scanned_ = pending.scanned_ > consumed ? pending.scanned_ - consumed : 0;
  }
  return events;
}

}  // namespace varn
