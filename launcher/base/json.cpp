#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varn {
namespace {

using Members = Json::object_t::Container;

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
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "discarded value";
}

std::unexpected<JsonError> invalid_type(const Json& v, std::string_view expected) {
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

struct FieldNames {
  std::span<const FieldSpec> fields;
  std::size_t size() const { return fields.size(); }
  std::string_view operator[](std::size_t i) const { return fields[i].name; }
};

// Builds the document from SAX events like nlohmann's own DOM parser, and refuses what that
// parser would accept quietly. Objects are appended to directly: ordered_map's own insertion
// searches linearly, which makes a large object quadratic; here the duplicate test is a short
// scan for small objects and a hash set of member indices once an object grows.
class StrictDomBuilder {
 public:
  StrictDomBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) { stack_.reserve(16); }

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)) != nullptr; }
  // nlohmann refuses a float that overflows to infinity before it gets here.
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return put(Json(value)) != nullptr; }
  // Copied, not moved: the lexer keeps its token buffer's capacity for the next string.
  bool string(Json::string_t& value) { return put(Json(value)) != nullptr; }
  bool binary(Json::binary_t& value) { return put(Json::binary(value)) != nullptr; }

  bool start_object(std::size_t /*elements*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    Frame& frame = stack_.back();
    Members& members = *frame.members;
    if (frame.index) {
      members.emplace_back(name, nullptr);
      if (!frame.index->insert(members.size() - 1).second) {
        members.pop_back();
        return refuse("duplicate key " + backticked(name));
      }
    } else {
      for (const auto& member : members) {
        if (member.first == name) return refuse("duplicate key " + backticked(name));
      }
      members.emplace_back(name, nullptr);
      if (members.size() == kLinearScanMembers) {
        frame.index.emplace(kLinearScanMembers * 4, MemberHash{&members}, MemberEqual{&members});
        for (std::size_t i = 0; i < members.size(); ++i) frame.index->insert(i);
      }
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
  static constexpr std::size_t kLinearScanMembers = 16;

  struct MemberHash {
    const Members* members;
    std::size_t operator()(std::size_t i) const noexcept {
      return std::hash<std::string_view>{}((*members)[i].first);
    }
  };
  struct MemberEqual {
    const Members* members;
    bool operator()(std::size_t a, std::size_t b) const noexcept { return (*members)[a].first == (*members)[b].first; }
  };
  using MemberIndex = std::unordered_set<std::size_t, MemberHash, MemberEqual>;

  struct Frame {
    Json* container;
    Members* members;  // null for an array
    std::optional<MemberIndex> index;
  };

  Json* put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.members == nullptr) {
      auto& elements = *top.container->get_ptr<Json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_slot_ = std::move(value);
    return member_slot_;
  }

  bool open(Json::value_t kind) {
    if (stack_.size() >= max_depth_) {
      return refuse("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    Json* container = put(Json(kind));
    Members* members = nullptr;
    if (kind == Json::value_t::object) members = container->get_ptr<Json::object_t*>();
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

  Json& root_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  Json* member_slot_ = nullptr;
  std::optional<JsonError> error_;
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

std::optional<JsonError> read_record_object(const Json::object_t& members, std::span<const FieldSpec> fields,
                                            UnknownKeys unknown) {
  MetFields met(fields.size());
  for (const auto& [key, member] : members) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != key) ++index;
    if (index == fields.size()) {
      if (unknown == UnknownKeys::skip) continue;
      return JsonError{"unknown field " + backticked(key) + ", " + expected_list(FieldNames{fields}, "fields")};
    }
    if (met.test(index)) return JsonError{"duplicate field " + backticked(key)};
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

std::optional<JsonError> read_record_array(const Json::array_t& elements, std::string_view record_name,
                                           std::span<const FieldSpec> fields) {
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

// Whole numbers from 0 to `max`; "-0" arrives as the signed integer 0 and is read as 0.
JsonResult<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view kind) {
  std::uint64_t value = 0;
  switch (v.type()) {
    case Json::value_t::number_unsigned: value = v.get<std::uint64_t>(); break;
    case Json::value_t::number_integer: {
      const auto signed_value = v.get<std::int64_t>();
      if (signed_value < 0) return invalid_integer(signed_value, kind);
      value = static_cast<std::uint64_t>(signed_value);
      break;
    }
    default: return invalid_type(v, kind);
  }
  if (value > max) return invalid_integer(value, kind);
  return value;
}

template <class T>
std::optional<JsonError> store(JsonResult<T>&& result, T& out) {
  if (!result) return std::move(result.error());
  out = std::move(*result);
  return std::nullopt;
}

// Required fields are never handed nullptr by read_record; the guard keeps a misuse a fault.
template <class T, class Reader>
FieldSpec required_field(std::string_view name, T& out, Reader reader) {
  return FieldSpec{name, false, [&out, reader](const Json* v) -> std::optional<JsonError> {
                     if (v == nullptr) return JsonError{"missing value"};
                     return store(reader(*v), out);
                   }};
}

}  // namespace

JsonResult<Json> parse_json_strict(std::string_view text, JsonReadOptions options) {
  // nlohmann skips a byte order mark silently; a strict text holds nothing but the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fault("byte order mark before the value");
  // nlohmann's lexer takes a NUL byte for the end of input and would accept "{}\0anything"; no
  // JSON text holds one (inside a string it must be escaped).
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fault("NUL byte at offset " + std::to_string(nul));
  }
  try {
    Json root;
    StrictDomBuilder builder(root, options.max_depth);
    const char* begin = text.empty() ? "" : text.data();
    if (!Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json,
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

std::string write_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // Only an allocation failure gets here; an empty text fails any later read.
    return std::string();
  }
}

JsonResult<std::uint64_t> read_u64(const Json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::uint32_t> read_u32(const Json& v) {
  auto value = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint32_t>(*value);
}

JsonResult<std::int64_t> read_i64(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto value = v.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_integer(value, "i64");
      }
      return static_cast<std::int64_t>(value);
    }
    default: return invalid_type(v, "i64");
  }
}

JsonResult<bool> read_flag(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

JsonResult<std::string_view> read_text_view(const Json& v) {
  const auto* text = v.get_ptr<const Json::string_t*>();
  if (text == nullptr) return invalid_type(v, "a string");
  return std::string_view(*text);
}

JsonResult<std::string> read_text(const Json& v) {
  auto view = read_text_view(v);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

JsonResult<std::optional<std::string>> read_optional_text(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  const auto* text = v->get_ptr<const Json::string_t*>();
  if (text == nullptr) return invalid_type(*v, "a string or null");
  return std::optional<std::string>(*text);
}

JsonResult<std::string_view> read_name(const Json& v, std::span<const std::string_view> names) {
  auto find = [&](std::string_view given) -> JsonResult<std::string_view> {
    for (std::string_view name : names) {
      if (name == given) return name;
    }
    return fault("unknown variant " + backticked(given) + ", " + expected_list(names, "variants"));
  };
  if (const auto* text = v.get_ptr<const Json::string_t*>()) return find(*text);
  if (const auto* members = v.get_ptr<const Json::object_t*>()) {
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

std::optional<JsonError> read_record(const Json& value, std::string_view record_name,
                                     std::span<const FieldSpec> fields, UnknownKeys unknown) {
  if (const auto* members = value.get_ptr<const Json::object_t*>()) {
    return read_record_object(*members, fields, unknown);
  }
  if (const auto* elements = value.get_ptr<const Json::array_t*>()) {
    return read_record_array(*elements, record_name, fields);
  }
  return invalid_type(value, struct_name(record_name)).error();
}

FieldSpec text_field(std::string_view name, std::string& out) { return required_field(name, out, read_text); }
FieldSpec u64_field(std::string_view name, std::uint64_t& out) { return required_field(name, out, read_u64); }
FieldSpec u32_field(std::string_view name, std::uint32_t& out) { return required_field(name, out, read_u32); }
FieldSpec i64_field(std::string_view name, std::int64_t& out) { return required_field(name, out, read_i64); }
FieldSpec flag_field(std::string_view name, bool& out) { return required_field(name, out, read_flag); }

FieldSpec optional_text_field(std::string_view name, std::optional<std::string>& out) {
  return FieldSpec{name, true, [&out](const Json* v) { return store(read_optional_text(v), out); }};
}

}  // namespace varn
