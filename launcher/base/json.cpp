#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_members.hpp"

namespace varn {
namespace {

// The byte type the reader hands to nlohmann's lexer. The lexer keeps a raw copy of every token
// it reads (for its error messages) in a std::vector of this type, which nothing else can reach;
// with a type of our own, that vector's allocator is ours too and wipes what it releases, so a
// password read from a text leaves no copy in the lexer either.
enum class InputByte : unsigned char {};

}  // namespace
}  // namespace varn

template <>
struct std::char_traits<varn::InputByte> {
  using char_type = varn::InputByte;
  using int_type = int;
  using off_type = std::streamoff;
  using pos_type = std::streampos;
  using state_type = std::mbstate_t;

  static constexpr void assign(char_type& to, const char_type& from) noexcept { to = from; }
  static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
  static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
  static constexpr int compare(const char_type* a, const char_type* b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  }
  static constexpr std::size_t length(const char_type* s) noexcept {
    std::size_t n = 0;
    while (s[n] != char_type{}) ++n;
    return n;
  }
  static constexpr const char_type* find(const char_type* s, std::size_t n, const char_type& c) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] == c) return s + i;
    }
    return nullptr;
  }
  static char_type* move(char_type* to, const char_type* from, std::size_t n) noexcept {
    if (n != 0) std::memmove(to, from, n);
    return to;
  }
  static char_type* copy(char_type* to, const char_type* from, std::size_t n) noexcept {
    if (n != 0) std::memcpy(to, from, n);
    return to;
  }
  static char_type* assign(char_type* to, std::size_t n, char_type c) noexcept {
    for (std::size_t i = 0; i < n; ++i) to[i] = c;
    return to;
  }
  static constexpr char_type to_char_type(int_type c) noexcept { return static_cast<char_type>(c); }
  static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<int_type>(c); }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

template <>
struct std::allocator<varn::InputByte> {
  using value_type = varn::InputByte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  template <class U>
  constexpr allocator(const allocator<U>&) noexcept {}
  value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
  void deallocate(value_type* p, std::size_t n) noexcept {
    varn::secure_wipe(p, n);
    ::operator delete(p);
  }
  bool operator==(const allocator&) const noexcept { return true; }
};

namespace varn {
namespace {

// Hands the text to the lexer byte by byte as InputByte.
class InputBytes {
 public:
  using value_type = InputByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const InputByte*;
  using reference = InputByte;
  using iterator_category = std::input_iterator_tag;

  InputBytes() = default;
  explicit InputBytes(const char* at) : at_(at) {}
  InputByte operator*() const { return static_cast<InputByte>(static_cast<unsigned char>(*at_)); }
  InputBytes& operator++() {
    ++at_;
    return *this;
  }
  InputBytes operator++(int) {
    InputBytes before = *this;
    ++at_;
    return before;
  }
  bool operator==(const InputBytes&) const = default;

 private:
  const char* at_ = nullptr;
};

std::unexpected<JsonError> fault(std::string description) { return std::unexpected(JsonError{std::move(description)}); }

// Echoed names (keys, variants) are cut so that a hostile key cannot blow up a fault text.
std::string backticked(std::string_view text) {
  constexpr std::size_t kLimit = 64;
  std::string out = "`";
  if (text.size() <= kLimit) {
    out.append(text);
  } else {
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out.append(text.substr(0, cut));
    out.append("\u2026");
  }
  out.push_back('`');
  return out;
}

std::string format_double(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc{}) return "?";
  std::string text(buffer, end);
  if (text.find_first_of(".eEn") == std::string::npos) text.append(".0");
  return text;
}

// What a value is, for "invalid type: <found>, expected <wanted>". Strings are never quoted: a
// mistyped field may hold a password.
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_integer: return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    case J::value_t::number_unsigned: return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case J::value_t::number_float: return "floating point `" + format_double(v.template get<double>()) + "`";
    case J::value_t::string: return "string";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    case J::value_t::binary: return "bytes";
    case J::value_t::discarded: break;
  }
  return "discarded value";
}

template <class J>
std::unexpected<JsonError> invalid_type(const J& v, std::string_view expected) {
  std::string text = "invalid type: ";
  text.append(describe(v)).append(", expected ").append(expected);
  return fault(std::move(text));
}

template <class Int>
std::unexpected<JsonError> invalid_integer(Int value, std::string_view expected) {
  std::string text = "invalid value: integer `";
  text.append(std::to_string(value)).append("`, expected ").append(expected);
  return fault(std::move(text));
}

// "expected `a`", "expected one of `a`, `b`"; `what` names the list when it is empty.
template <class Names>
std::string expected_list(const Names& names, std::string_view what) {
  if (names.size() == 0) return std::string("there are no ").append(what);
  if (names.size() == 1) return "expected " + backticked(names[0]);
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text.append(", ");
    text.append(backticked(names[i]));
  }
  return text;
}

template <class J>
struct FieldNames {
  std::span<const BasicFieldSpec<J>> fields;
  std::size_t size() const { return fields.size(); }
  std::string_view operator[](std::size_t i) const { return fields[i].name; }
};

// Builds the document from SAX events like nlohmann's own DOM parser, and refuses what that
// parser would accept quietly. Objects are appended to directly: ordered_map's own insertion
// searches linearly, which makes a large object quadratic; here the duplicate test is a short
// scan for small objects and a hash set of member indices once an object grows.
template <class J>
class StrictDomBuilder {
 public:
  using string_t = typename J::string_t;
  using Members = typename J::object_t::Container;

  StrictDomBuilder(J& root, const JsonReadOptions& options)
      : root_(root), max_depth_(options.max_depth), duplicates_(options.duplicates) {
    stack_.reserve(16);
  }

  bool null() { return put(J(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(J(value)) != nullptr; }
  bool number_integer(typename J::number_integer_t value) { return put(J(value)) != nullptr; }
  bool number_unsigned(typename J::number_unsigned_t value) { return put(J(value)) != nullptr; }
  // nlohmann refuses a float that overflows to infinity before it gets here.
  template <class Text>
  bool number_float(typename J::number_float_t value, const Text& /*text*/) {
    return put(J(value)) != nullptr;
  }
  // A short string is copied, so the lexer keeps its token buffer's capacity for the next one;
  // a long one (a signed payload of a megabyte) is moved, which costs the lexer one new buffer.
  bool string(string_t& value) {
    if (value.size() >= kMoveStringBytes) return put(J(std::move(value))) != nullptr;
    return put(J(value)) != nullptr;
  }
  bool binary(typename J::binary_t& value) { return put(J::binary(value)) != nullptr; }

  bool start_object(std::size_t /*elements*/) { return open(J::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = stack_.back();
    Members& members = *frame.members;
    // Room for this member and a kept repeat, grown here rather than by the vector itself.
    json_members::make_room(members, 2);
    std::optional<std::size_t> earlier;
    if (frame.index) {
      members.emplace_back(name, nullptr);
      auto [at, fresh] = frame.index->insert(members.size() - 1);
      if (!fresh) {
        members.pop_back();
        earlier = *at;
      }
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          earlier = i;
          break;
        }
      }
      if (!earlier) members.emplace_back(name, nullptr);
    }
    if (earlier) {
      switch (duplicates_) {
        case DuplicateKeys::refuse: return refuse("duplicate key " + backticked(name));
        case DuplicateKeys::keep_last:
          member_slot_ = &members[*earlier].second;
          return true;
        case DuplicateKeys::keep:
          // Kept beside the first; the index still finds the first, which is all a later
          // repeat needs to be noticed.
          members.emplace_back(name, nullptr);
          break;
      }
    }
    if (!frame.index && members.size() >= json_members::kLinearScanMembers) {
      frame.index.emplace(json_members::index_positions(members, json_members::kLinearScanMembers * 4));
    }
    member_slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& last_token, const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    if (text.starts_with("[json.exception.")) {
      if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    // The last token read may be part of a secret (an unterminated password string).
    const std::string echo = "; last read: '" + last_token + "'";
    if (auto at = text.find(echo); at != std::string::npos) {
      text.erase(at, echo.size());
    } else if (auto rest = text.find("; last read:"); rest != std::string::npos) {
      text.erase(rest);
    }
    error_ = JsonError{std::move(text)};
    return false;
  }

  JsonError take_error() {
    if (!error_) return JsonError{"the JSON text could not be read"};
    return std::move(*error_);
  }

 private:
  static constexpr std::size_t kMoveStringBytes = 4096;
  using MemberIndex = json_members::PositionIndex<Members>;

  struct Frame {
    J* container;
    Members* members;  // null for an array
    std::optional<MemberIndex> index;
  };

  J* put(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.members == nullptr) {
      auto& elements = *top.container->template get_ptr<typename J::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_slot_ = std::move(value);
    return member_slot_;
  }

  bool open(typename J::value_t kind) {
    if (stack_.size() >= max_depth_) {
      return refuse("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    J* container = put(J(kind));
    Members* members = nullptr;
    if (kind == J::value_t::object) members = container->template get_ptr<typename J::object_t*>();
    stack_.push_back(Frame{container, members, std::nullopt});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool refuse(std::string description) {
    error_ = JsonError{std::move(description)};
    return false;
  }

  J& root_;
  std::size_t max_depth_;
  DuplicateKeys duplicates_;
  std::vector<Frame> stack_;
  J* member_slot_ = nullptr;
  std::optional<JsonError> error_;
};

// The common text (no escapes, only printable ASCII in strings, integers of up to 18 digits, no
// fraction or exponent) read without nlohmann's lexer, which handles a text one byte at a time
// and copies every byte twice: a signed payload of a megabyte in one string took milliseconds.
// It feeds the same builder the events nlohmann's parser would, in the same order, so the tree
// and the builder's own refusals are the same. Anything else, and any refusal, gives up: the
// caller reads the text again the full way, so every fault and its text come from one reader.
template <class J>
class PlainTextReader {
 public:
  PlainTextReader(std::string_view text, StrictDomBuilder<J>& builder)
      : at_(text.data()), end_(text.data() + text.size()), builder_(builder) {}

  // Whether the whole text was read and every event was taken.
  bool read() {
    // true: in an array, false: in an object.
    std::vector<bool> open;
    skip_white_space();
    for (;;) {
      // A value.
      if (at_ == end_) return false;
      switch (*at_) {
        case '{':
          ++at_;
          if (!builder_.start_object(static_cast<std::size_t>(-1))) return false;
          skip_white_space();
          if (at_ != end_ && *at_ == '}') {
            ++at_;
            if (!builder_.end_object()) return false;
            break;
          }
          if (!read_key()) return false;
          open.push_back(false);
          continue;
        case '[':
          ++at_;
          if (!builder_.start_array(static_cast<std::size_t>(-1))) return false;
          skip_white_space();
          if (at_ != end_ && *at_ == ']') {
            ++at_;
            if (!builder_.end_array()) return false;
            break;
          }
          open.push_back(true);
          continue;
        case '"':
          if (!read_string() || !builder_.string(scratch_)) return false;
          break;
        case 't':
          if (!literal("true") || !builder_.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !builder_.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !builder_.null()) return false;
          break;
        default:
          if (!read_integer()) return false;
      }
      // After a value: the next member or element, or the end of containers.
      for (;;) {
        skip_white_space();
        if (open.empty()) return at_ == end_;
        if (at_ == end_) return false;
        const char c = *at_++;
        if (c == ',') {
          skip_white_space();
          if (!open.back() && !read_key()) return false;
          break;
        }
        if (c != (open.back() ? ']' : '}')) return false;
        if (!(open.back() ? builder_.end_array() : builder_.end_object())) return false;
        open.pop_back();
      }
    }
  }

 private:
  static constexpr std::size_t kMaxDigits = 18;  // within both 64-bit kinds

  void skip_white_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // `"name"`, white space, `:` and white space, with the name handed to the builder.
  bool read_key() {
    if (at_ == end_ || *at_ != '"' || !read_string() || !builder_.key(scratch_)) return false;
    skip_white_space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    skip_white_space();
    return true;
  }

  static bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

  // From the opening quotation mark; the content lands in scratch_.
  bool read_string() {
    const char* begin = ++at_;
    const char* p = begin;
    // Eight bytes at a time while none of them is a quotation mark, a backslash, a control
    // character, DEL or a non-ASCII byte.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    while (end_ - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t special = (word & highs) | ((word - 0x20 * ones) & ~word & highs) |
                                    has_zero_byte(word ^ ('"' * ones)) | has_zero_byte(word ^ ('\\' * ones)) |
                                    has_zero_byte(word ^ (0x7F * ones));
      if (special != 0) break;
      p += 8;
    }
    while (p != end_ && is_plain(static_cast<unsigned char>(*p)) && *p != '"') ++p;
    if (p == end_ || *p != '"') return false;
    scratch_.assign(begin, p);
    at_ = p + 1;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) with nothing of a fraction or an exponent after it.
  bool read_integer() {
    const bool negative = *at_ == '-';
    const char* digits = at_ + (negative ? 1 : 0);
    const char* p = digits;
    std::uint64_t value = 0;
    while (p != end_ && *p >= '0' && *p <= '9') {
      if (static_cast<std::size_t>(p - digits) == kMaxDigits) return false;
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    }
    if (p == digits || (*digits == '0' && p - digits > 1)) return false;
    if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    at_ = p;
    // nlohmann gives a number with a minus sign, "-0" too, as the signed kind.
    if (negative) return builder_.number_integer(-static_cast<typename J::number_integer_t>(value));
    return builder_.number_unsigned(value);
  }

  const char* at_;
  const char* end_;
  StrictDomBuilder<J>& builder_;
  typename J::string_t scratch_;
};

// Which fields a record read has met; a bit mask for every record the launcher has.
class MetFields {
 public:
  explicit MetFields(std::size_t count) {
    if (count > 64) overflow_.assign(count, false);
  }
  bool test(std::size_t i) const { return overflow_.empty() ? (mask_ >> i) & 1U : bool(overflow_[i]); }
  void set(std::size_t i) {
    if (overflow_.empty()) {
      mask_ |= std::uint64_t{1} << i;
    } else {
      overflow_[i] = true;
    }
  }

 private:
  std::uint64_t mask_ = 0;
  std::vector<bool> overflow_;
};

std::string struct_name(std::string_view record_name) { return std::string("struct ").append(record_name); }

// Whether the member at `index` repeats a key met earlier in the same object. Only a tree read
// with DuplicateKeys::keep holds such a member; a short scan for small objects, an index of the
// names once an object grows.
template <class Members>
class RepeatCheck {
 public:
  explicit RepeatCheck(const Members& members) : members_(members) {}

  bool repeated(std::size_t index) {
    const std::string_view name(members_[index].first);
    if (members_.size() <= json_members::kLinearScanMembers) {
      for (std::size_t i = 0; i < index; ++i) {
        if (std::string_view(members_[i].first) == name) return true;
      }
      return false;
    }
    return !seen_.insert(name).second;
  }

 private:
  const Members& members_;
  std::unordered_set<std::string_view> seen_;
};

template <class J>
std::optional<JsonError> read_record_object(const typename J::object_t& members,
                                            std::span<const BasicFieldSpec<J>> fields, UnknownKeys unknown) {
  MetFields met(fields.size());
  const auto& list = static_cast<const typename J::object_t::Container&>(members);
  RepeatCheck repeats(list);
  for (std::size_t at = 0; at < list.size(); ++at) {
    const auto& [key, member] = list[at];
    const std::string_view name(key);
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != name) ++index;
    const bool repeated = repeats.repeated(at);
    if (index == fields.size()) {
      if (unknown == UnknownKeys::refuse) {
        return JsonError{"unknown field " + backticked(name) + ", " + expected_list(FieldNames<J>{fields}, "fields")};
      }
      // Skipped with whatever it holds; only a second member of the same name is a fault.
      if (repeated) return JsonError{"duplicate key " + backticked(name)};
      continue;
    }
    if (met.test(index)) return JsonError{"duplicate field " + backticked(name)};
    met.set(index);
    if (auto error = fields[index].read(&member)) return error;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (met.test(i)) continue;
    if (!fields[i].optional) return JsonError{"missing field " + backticked(fields[i].name)};
    if (auto error = fields[i].read(nullptr)) return error;
  }
  return std::nullopt;
}

template <class J>
std::optional<JsonError> read_record_array(const typename J::array_t& elements, std::string_view record_name,
                                           std::span<const BasicFieldSpec<J>> fields) {
  const std::size_t common = std::min(elements.size(), fields.size());
  // Elements first: a mistyped early element is reported before a wrong length.
  for (std::size_t i = 0; i < common; ++i) {
    if (auto error = fields[i].read(&elements[i])) return error;
  }
  if (elements.size() < fields.size()) {
    std::string text = "invalid length " + std::to_string(elements.size()) + ", expected " +
                       struct_name(record_name) + " with " + std::to_string(fields.size()) +
                       (fields.size() == 1 ? " element" : " elements");
    return JsonError{std::move(text)};
  }
  if (elements.size() > fields.size()) {
    return JsonError{"invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array"};
  }
  return std::nullopt;
}

template <class J>
std::optional<JsonError> read_record_any(const J& value, std::string_view record_name,
                                         std::span<const BasicFieldSpec<J>> fields, UnknownKeys unknown) {
  if (const auto* members = value.template get_ptr<const typename J::object_t*>()) {
    return read_record_object<J>(*members, fields, unknown);
  }
  if (const auto* elements = value.template get_ptr<const typename J::array_t*>()) {
    return read_record_array<J>(*elements, record_name, fields);
  }
  return invalid_type(value, struct_name(record_name)).error();
}

// Whole numbers from 0 to `max`; "-0" arrives as the signed integer 0 and is read as 0.
template <class J>
JsonResult<std::uint64_t> read_unsigned(const J& v, std::uint64_t max, std::string_view kind) {
  std::uint64_t value = 0;
  switch (v.type()) {
    case J::value_t::number_unsigned: value = v.template get<std::uint64_t>(); break;
    case J::value_t::number_integer: {
      const auto signed_value = v.template get<std::int64_t>();
      if (signed_value < 0) return invalid_integer(signed_value, kind);
      value = static_cast<std::uint64_t>(signed_value);
      break;
    }
    default: return invalid_type(v, kind);
  }
  if (value > max) return invalid_integer(value, kind);
  return value;
}

template <class J>
JsonResult<std::uint32_t> read_u32_of(const J& v) {
  auto value = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint32_t>(*value);
}

template <class J>
JsonResult<std::int64_t> read_i64_of(const J& v) {
  switch (v.type()) {
    case J::value_t::number_integer: return v.template get<std::int64_t>();
    case J::value_t::number_unsigned: {
      const auto value = v.template get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_integer(value, "i64");
      }
      return static_cast<std::int64_t>(value);
    }
    default: return invalid_type(v, "i64");
  }
}

template <class J>
JsonResult<bool> read_flag_of(const J& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.template get<bool>();
}

template <class J>
JsonResult<std::string_view> read_text_view_of(const J& v) {
  const auto* text = v.template get_ptr<const typename J::string_t*>();
  if (text == nullptr) return invalid_type(v, "a string");
  return std::string_view(*text);
}

template <class J>
JsonResult<std::string> read_text_of(const J& v) {
  auto view = read_text_view_of(v);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

template <class J>
JsonResult<std::optional<std::string_view>> read_optional_text_view_of(const J* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string_view>();
  const auto* text = v->template get_ptr<const typename J::string_t*>();
  if (text == nullptr) return invalid_type(*v, "a string or null");
  return std::optional<std::string_view>(std::string_view(*text));
}

template <class J>
JsonResult<std::optional<std::string>> read_optional_text_of(const J* v) {
  auto view = read_optional_text_view_of(v);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::optional<std::string>();
  return std::optional<std::string>(**view);
}

Json plain_copy(const SecretJson& value) {
  switch (value.type()) {
    case SecretJson::value_t::null: return Json(nullptr);
    case SecretJson::value_t::boolean: return Json(value.get<bool>());
    case SecretJson::value_t::number_integer: return Json(value.get<std::int64_t>());
    case SecretJson::value_t::number_unsigned: return Json(value.get<std::uint64_t>());
    case SecretJson::value_t::number_float: return Json(value.get<double>());
    case SecretJson::value_t::string: return Json(std::string_view(value.get_ref<const SecretJson::string_t&>()));
    case SecretJson::value_t::binary: return Json::binary(value.get_binary());
    case SecretJson::value_t::array: {
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      for (const auto& element : value) elements.push_back(plain_copy(element));
      return out;
    }
    case SecretJson::value_t::object: {
      Json out = Json::object();
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      for (const auto& [key, member] : value.get_ref<const SecretJson::object_t&>()) {
        members.emplace_back(std::string(key), plain_copy(member));
      }
      return out;
    }
    case SecretJson::value_t::discarded: break;
  }
  return Json(nullptr);
}

template <class J>
JsonResult<std::string_view> read_name_of(const J& v, std::span<const std::string_view> names) {
  auto find = [&](std::string_view given) -> JsonResult<std::string_view> {
    for (std::string_view name : names) {
      if (name == given) return name;
    }
    return fault("unknown variant " + backticked(given) + ", " + expected_list(names, "variants"));
  };
  if (const auto* text = v.template get_ptr<const typename J::string_t*>()) return find(*text);
  if (const auto* members = v.template get_ptr<const typename J::object_t*>()) {
    if (members->size() != 1) {
      return fault("invalid length " + std::to_string(members->size()) +
                   ", expected an object with exactly one member naming the variant");
    }
    const auto& [key, value] = members->front();
    auto name = find(key);
    if (!name) return name;
    if (!value.is_null()) return invalid_type(value, "null as the value of variant " + backticked(key));
    return name;
  }
  return invalid_type(v, "a string or a one-member object naming a variant");
}

template <class J>
const J* unique_member_of(const J& value, std::string_view key) {
  const auto* members = value.template get_ptr<const typename J::object_t*>();
  if (members == nullptr) return nullptr;
  const J* found = nullptr;
  for (const auto& [name, member] : *members) {
    if (std::string_view(name) != key) continue;
    if (found != nullptr) return nullptr;
    found = &member;
  }
  return found;
}

template <class J>
JsonResult<J> parse_as(std::string_view text, const JsonReadOptions& options) {
  // nlohmann skips a byte order mark silently; a strict text holds nothing but the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fault("byte order mark before the value");
  // nlohmann's lexer takes a NUL byte for the end of input and would accept "{}\0anything"; no
  // JSON text holds one (inside a string it must be escaped).
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fault("NUL byte at offset " + std::to_string(nul));
  }
  try {
    if constexpr (std::is_same_v<J, Json>) {
      // Texts with secrets stay on nlohmann's path, whose buffers are all wiped.
      J root;
      StrictDomBuilder<J> builder(root, options);
      if (PlainTextReader<J>(text, builder).read()) return root;
    }
    J root;
    StrictDomBuilder<J> builder(root, options);
    const char* begin = text.empty() ? "" : text.data();
    if (!J::sax_parse(InputBytes(begin), InputBytes(begin + text.size()), &builder, J::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false)) {
      return std::unexpected(builder.take_error());
    }
    return root;
  } catch (const std::bad_alloc&) {
    return fault("out of memory while reading JSON");
  } catch (...) {
    return fault("the JSON text could not be read");
  }
}

}  // namespace

JsonResult<Json> parse_json_strict(std::string_view text, JsonReadOptions options) {
  return parse_as<Json>(text, options);
}

JsonResult<SecretJson> parse_secret_json(std::string_view text, JsonReadOptions options) {
  return parse_as<SecretJson>(text, options);
}

std::string write_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // Only an allocation failure gets here; an empty text fails any later read.
    return std::string();
  }
}

const Json* unique_member(const Json& value, std::string_view key) { return unique_member_of(value, key); }
const SecretJson* unique_member(const SecretJson& value, std::string_view key) { return unique_member_of(value, key); }

JsonResult<std::uint64_t> read_u64(const Json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
JsonResult<std::uint64_t> read_u64(const SecretJson& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
JsonResult<std::uint32_t> read_u32(const Json& v) { return read_u32_of(v); }
JsonResult<std::uint32_t> read_u32(const SecretJson& v) { return read_u32_of(v); }
JsonResult<std::int64_t> read_i64(const Json& v) { return read_i64_of(v); }
JsonResult<std::int64_t> read_i64(const SecretJson& v) { return read_i64_of(v); }
JsonResult<bool> read_flag(const Json& v) { return read_flag_of(v); }
JsonResult<bool> read_flag(const SecretJson& v) { return read_flag_of(v); }
JsonResult<std::string_view> read_text_view(const Json& v) { return read_text_view_of(v); }
JsonResult<std::string_view> read_text_view(const SecretJson& v) { return read_text_view_of(v); }
JsonResult<std::string> read_text(const Json& v) { return read_text_of(v); }
JsonResult<std::string> read_text(const SecretJson& v) { return read_text_of(v); }
JsonResult<std::optional<std::string>> read_optional_text(const Json* v) { return read_optional_text_of(v); }
JsonResult<std::optional<std::string_view>> read_optional_text_view(const Json* v) {
  return read_optional_text_view_of(v);
}
JsonResult<std::optional<std::string_view>> read_optional_text_view(const SecretJson* v) {
  return read_optional_text_view_of(v);
}

Json to_plain_json(const SecretJson& value) { return plain_copy(value); }
JsonResult<std::optional<std::string>> read_optional_text(const SecretJson* v) { return read_optional_text_of(v); }

JsonResult<std::string_view> read_name(const Json& v, std::span<const std::string_view> names) {
  return read_name_of(v, names);
}
JsonResult<std::string_view> read_name(const SecretJson& v, std::span<const std::string_view> names) {
  return read_name_of(v, names);
}

std::optional<JsonError> read_record(const Json& value, std::string_view record_name,
                                     std::span<const FieldSpec> fields, UnknownKeys unknown) {
  return read_record_any(value, record_name, fields, unknown);
}

std::optional<JsonError> read_record(const SecretJson& value, std::string_view record_name,
                                     std::span<const SecretFieldSpec> fields, UnknownKeys unknown) {
  return read_record_any(value, record_name, fields, unknown);
}

}  // namespace varn
