#pragma once
// The strict JSON reader and the writer. Everything the launcher reads with a schema (the policy,
// signed manifests, update records, command arguments, typed API replies) goes through
// `parse_json_strict`, which refuses what nlohmann's own parser lets through silently: a second
// value for a key, trailing bytes, unbounded nesting. The value readers and `read_record` then
// apply the fixed kind rules, with fault texts naming what was found and what was expected.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varn {

// Ordered: member order is part of what the launcher writes and relays.
using Json = nlohmann::ordered_json;

struct JsonError {
  std::string description;

  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

struct JsonReadOptions {
  // Containers nested deeper than this are refused; the top-level value is not counted, so
  // `[[1]]` has depth 2.
  std::size_t max_depth = 128;
};

// Exactly one JSON value, with only white space (space, tab, line feed, carriage return) around
// it; no byte order mark. Refused: a key repeated in one object at any depth, nesting deeper than
// `max_depth`, invalid UTF-8 or unpaired surrogate escapes in strings, numbers beyond the range of
// a double. Fault texts never quote the input's strings. Never throws.
JsonResult<Json> parse_json_strict(std::string_view text, JsonReadOptions options = {});

// Compact text (no spaces), member order kept, UTF-8 written as it is; invalid UTF-8 in a string
// becomes U+FFFD. Never throws.
std::string write_json(const Json& value);

// Value kinds. A number is an integer only when written without fraction or exponent and within
// 64 bits ("-0" is the integer 0); "1.0", "1e3" and 18446744073709551616 are floating point and
// never read as integers. Strings are never read as numbers or flags.
JsonResult<std::uint64_t> read_u64(const Json& v);
JsonResult<std::uint32_t> read_u32(const Json& v);
JsonResult<std::int64_t> read_i64(const Json& v);
JsonResult<bool> read_flag(const Json& v);
JsonResult<std::string> read_text(const Json& v);
// The string held inside `v`, for callers that copy it straight into a secret buffer.
JsonResult<std::string_view> read_text_view(const Json& v);
// nullptr (an absent member) and null both mean "not given".
JsonResult<std::optional<std::string>> read_optional_text(const Json* v);
// A string holding one of `names` (exact bytes), or an object with exactly one member whose key is
// one of `names` and whose value is null. Yields the matching element of `names`.
JsonResult<std::string_view> read_name(const Json& v, std::span<const std::string_view> names);

// Records: read from an object (members in any order) or from an array holding exactly the
// field values in field order.
enum class UnknownKeys { refuse, skip };

struct FieldSpec {
  std::string_view name;
  bool optional = false;
  // Called once per field with its value, or with nullptr for an absent optional field; a fault
  // it returns ends the read.
  std::function<std::optional<JsonError>(const Json* value)> read;
};

// Readers are called in the order the values are met (object members in text order, then absent
// optional fields in field order), so the first fault in the text is the one reported. Fault
// texts name the record as "struct <record_name>".
std::optional<JsonError> read_record(const Json& value, std::string_view record_name,
                                     std::span<const FieldSpec> fields, UnknownKeys unknown);

// Fields that store one value kind into `out`, which must outlive the read.
FieldSpec text_field(std::string_view name, std::string& out);
FieldSpec optional_text_field(std::string_view name, std::optional<std::string>& out);
FieldSpec u64_field(std::string_view name, std::uint64_t& out);
FieldSpec u32_field(std::string_view name, std::uint32_t& out);
FieldSpec i64_field(std::string_view name, std::int64_t& out);
FieldSpec flag_field(std::string_view name, bool& out);

}  // namespace varn
