#pragma once
// The strict JSON reader and the writer. Everything the launcher reads with a schema (the policy,
// signed manifests, update records, command arguments, typed API replies) goes through one
// reader, which refuses what nlohmann's own parser lets through silently: a second value for a
// key (unless the caller asks to keep it for the record readers to judge), trailing bytes,
// unbounded nesting. It builds either of two trees by the same rules: `Json`, or `SecretJson` for
// texts that carry passwords, tokens or codes. The value readers and `read_record` then apply the
// fixed kind rules to either tree, with fault texts naming what was found and what was expected.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace varn {

// Ordered: member order is part of what the launcher writes and relays.
using Json = nlohmann::ordered_json;

// The same tree for texts that carry passwords, tokens or codes: every string, member name and
// container lives in wiped storage, and so does the reader's own token buffer while such a text
// is read, so neither the parse nor the release of the value leaves a copy behind.
using SecretJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator, nlohmann::adl_serializer,
                                        std::vector<std::uint8_t>>;

struct JsonError {
  std::string description;

  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// What a key given twice in one object does.
enum class DuplicateKeys {
  // The whole text is refused.
  refuse,
  // Both members stay in the tree, in text order. The record readers refuse a repeat at the
  // level they read and never look inside a member they skip, so an unknown member may hold
  // anything well-formed; `unique_member` does not pick one of two.
  keep,
  // The later value replaces the earlier one in the earlier one's place.
  keep_last,
};

struct JsonReadOptions {
  // Containers nested deeper than this are refused; the top-level value is not counted, so
  // `[[1]]` has depth 2.
  std::size_t max_depth = 128;
  DuplicateKeys duplicates = DuplicateKeys::refuse;
};

// Exactly one JSON value, with only white space (space, tab, line feed, carriage return) around
// it; no byte order mark. Refused: a key repeated in one object at any depth (unless `options`
// say otherwise), nesting deeper than `max_depth`, invalid UTF-8 or unpaired surrogate escapes in
// strings, numbers beyond the range of a double. Fault texts never quote the input's strings.
// Never throws.
JsonResult<Json> parse_json_strict(std::string_view text, JsonReadOptions options = {});
// The same reader with the same rules and fault texts, into wiped storage.
JsonResult<SecretJson> parse_secret_json(std::string_view text, JsonReadOptions options = {});

// Compact text (no spaces), member order kept, UTF-8 written as it is; invalid UTF-8 in a string
// becomes U+FFFD. Never throws.
std::string write_json(const Json& value);

// A copy of a wiped tree as a plain one (members given twice stay twice), for values that are
// handed on and hold no secret.
Json to_plain_json(const SecretJson& value);

// The member `key` of an object, or nullptr when `value` is not an object, has no such member,
// or has it more than once (a tree read with DuplicateKeys::keep).
const Json* unique_member(const Json& value, std::string_view key);
const SecretJson* unique_member(const SecretJson& value, std::string_view key);

// Value kinds. A number is an integer only when written without fraction or exponent and within
// 64 bits ("-0" is the integer 0); "1.0", "1e3" and 18446744073709551616 are floating point and
// never read as integers. Strings are never read as numbers or flags. Each reader takes either
// tree and reads it the same way.
JsonResult<std::uint64_t> read_u64(const Json& v);
JsonResult<std::uint64_t> read_u64(const SecretJson& v);
JsonResult<std::uint32_t> read_u32(const Json& v);
JsonResult<std::uint32_t> read_u32(const SecretJson& v);
JsonResult<std::int64_t> read_i64(const Json& v);
JsonResult<std::int64_t> read_i64(const SecretJson& v);
JsonResult<bool> read_flag(const Json& v);
JsonResult<bool> read_flag(const SecretJson& v);
JsonResult<std::string> read_text(const Json& v);
JsonResult<std::string> read_text(const SecretJson& v);
// The string held inside `v`, for callers that copy it straight into a secret buffer.
JsonResult<std::string_view> read_text_view(const Json& v);
JsonResult<std::string_view> read_text_view(const SecretJson& v);
// nullptr (an absent member) and null both mean "not given".
JsonResult<std::optional<std::string>> read_optional_text(const Json* v);
JsonResult<std::optional<std::string>> read_optional_text(const SecretJson* v);
// The same without a copy, for texts that go straight into a secret buffer.
JsonResult<std::optional<std::string_view>> read_optional_text_view(const Json* v);
JsonResult<std::optional<std::string_view>> read_optional_text_view(const SecretJson* v);
// A string holding one of `names` (exact bytes), or an object with exactly one member whose key is
// one of `names` and whose value is null. Yields the matching element of `names`.
JsonResult<std::string_view> read_name(const Json& v, std::span<const std::string_view> names);
JsonResult<std::string_view> read_name(const SecretJson& v, std::span<const std::string_view> names);

// Records: read from an object (members in any order) or from an array holding exactly the
// field values in field order.
enum class UnknownKeys { refuse, skip };

template <class J>
struct BasicFieldSpec {
  std::string_view name;
  bool optional = false;
  // Called once per field with its value, or with nullptr for an absent optional field; a fault
  // it returns ends the read.
  std::function<std::optional<JsonError>(const J* value)> read;
};

using FieldSpec = BasicFieldSpec<Json>;
using SecretFieldSpec = BasicFieldSpec<SecretJson>;

// Readers are called in the order the values are met (object members in text order, then absent
// optional fields in field order), so the first fault in the text is the one reported. A key met
// twice at the record's own level is a fault, whether it is a field or a skipped one; what a
// skipped member holds is never looked at. Fault texts name the record as "struct <record_name>".
std::optional<JsonError> read_record(const Json& value, std::string_view record_name,
                                     std::span<const FieldSpec> fields, UnknownKeys unknown);
std::optional<JsonError> read_record(const SecretJson& value, std::string_view record_name,
                                     std::span<const SecretFieldSpec> fields, UnknownKeys unknown);

namespace json_detail {

template <class T>
std::optional<JsonError> store(JsonResult<T>&& result, T& out) {
  if (!result) return std::move(result.error());
  out = std::move(*result);
  return std::nullopt;
}

// Required fields are never handed nullptr by read_record; the guard keeps a misuse a fault.
template <class J, class T, class Reader>
BasicFieldSpec<J> required_field(std::string_view name, T& out, Reader reader) {
  return BasicFieldSpec<J>{name, false, [&out, reader](const J* v) -> std::optional<JsonError> {
                             if (v == nullptr) return JsonError{"missing value"};
                             return store(reader(*v), out);
                           }};
}

}  // namespace json_detail

// Fields that store one value kind into `out`, which must outlive the read; `J` is the tree
// they read from.
template <class J = Json>
BasicFieldSpec<J> text_field(std::string_view name, std::string& out) {
  return json_detail::required_field<J>(name, out, [](const J& v) { return read_text(v); });
}
template <class J = Json>
BasicFieldSpec<J> optional_text_field(std::string_view name, std::optional<std::string>& out) {
  return BasicFieldSpec<J>{name, true, [&out](const J* v) { return json_detail::store(read_optional_text(v), out); }};
}
template <class J = Json>
BasicFieldSpec<J> u64_field(std::string_view name, std::uint64_t& out) {
  return json_detail::required_field<J>(name, out, [](const J& v) { return read_u64(v); });
}
template <class J = Json>
BasicFieldSpec<J> u32_field(std::string_view name, std::uint32_t& out) {
  return json_detail::required_field<J>(name, out, [](const J& v) { return read_u32(v); });
}
template <class J = Json>
BasicFieldSpec<J> i64_field(std::string_view name, std::int64_t& out) {
  return json_detail::required_field<J>(name, out, [](const J& v) { return read_i64(v); });
}
template <class J = Json>
BasicFieldSpec<J> flag_field(std::string_view name, bool& out) {
  return json_detail::required_field<J>(name, out, [](const J& v) { return read_flag(v); });
}
// A text copied straight into a secret buffer; no plain copy of it is made on the way.
template <class J = SecretJson>
BasicFieldSpec<J> secret_text_field(std::string_view name, SecretString& out) {
  return BasicFieldSpec<J>{name, false, [&out](const J* v) -> std::optional<JsonError> {
                             if (v == nullptr) return JsonError{"missing value"};
                             auto text = read_text_view(*v);
                             if (!text) return std::move(text.error());
                             out = SecretString(*text);
                             return std::nullopt;
                           }};
}

// A present value as itself, an absent one as null (never left out).
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads an array element by element into `out`: `read_item(const J&, T&)` gives the
// element's fault or nothing; the first fault ends the read.
template <class T, class J, class ReadItem>
std::optional<JsonError> read_list(const J& value, std::string_view name, std::vector<T>& out, ReadItem read_item) {
  if (!value.is_array()) return JsonError{std::string(name) + ": expected an array"};
  out.reserve(out.size() + value.size());
  for (const auto& item : value) {
    T element{};
    if (auto fault = read_item(item, element)) return fault;
    out.push_back(std::move(element));
  }
  return std::nullopt;
}

// Appends `text` as a JSON string to any string type (a wiped one for secrets): quotation
// mark, backslash and control characters escaped; a well-formed UTF-8 sequence copied, any
// other byte written as U+FFFD, as write_json does. The _content form writes what goes between
// the quotation marks, for a string made of several pieces.
template <class Out>
void append_json_string_content(Out& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence is copied; anything else becomes U+FFFD, byte by byte.
    const std::size_t length = utf8_sequence_length(bytes + i, size - i);
    if (length != 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
}

template <class Out>
void append_json_string(Out& out, std::string_view text) {
  out.push_back('"');
  append_json_string_content(out, text);
  out.push_back('"');
}

}  // namespace varn
