// Whatever the strict reader accepts must be written back as text that reads to the same value
// and writes to the same text again; the plain nlohmann parser must agree on that value, so the
// SAX document builder cannot drift from nlohmann's own. The value readers run on the result so
// that no input can make them crash. The wiped tree must read every text exactly as the plain one.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_test_support.hpp"

namespace {

[[noreturn]] void fuzz_failure(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

void exercise_readers(const varn::Json& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"device", "email", ""};
  (void)varn::read_u64(value);
  (void)varn::read_u32(value);
  (void)varn::read_i64(value);
  (void)varn::read_flag(value);
  (void)varn::read_text(value);
  (void)varn::read_optional_text(&value);
  (void)varn::read_name(value, kNames);

  std::string text;
  std::optional<std::string> optional_text;
  std::uint64_t wide = 0;
  std::uint32_t narrow = 0;
  bool flag = false;
  const varn::FieldSpec fields[] = {varn::text_field("a", text), varn::optional_text_field("b", optional_text),
                                    varn::u64_field("c", wide), varn::u32_field("d", narrow),
                                    varn::flag_field("e", flag)};
  for (auto unknown : {varn::UnknownKeys::refuse, varn::UnknownKeys::skip}) {
    auto fault = varn::read_record(value, "Fuzz", fields, unknown);
    if (fault && fault->description.empty()) fuzz_failure("record fault without a description");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = varn::parse_json_strict(text);
  // The wiped tree comes from the same reader: same verdict, same fault text, same value.
  auto wiped = varn::parse_secret_json(text);
  if (parsed.has_value() != wiped.has_value()) fuzz_failure("plain and wiped trees disagree");
  // A tree that keeps repeated keys reads whatever the strict one reads, to the same value, and
  // the record readers must cope with the repeats it holds.
  varn::JsonReadOptions keep;
  keep.duplicates = varn::DuplicateKeys::keep;
  auto kept = varn::parse_json_strict(text, keep);
  if (parsed && (!kept || *kept != *parsed)) fuzz_failure("keeping repeats changed a strict read");
  if (kept) exercise_readers(*kept);
  if (!parsed) {
    if (parsed.error().description.empty()) fuzz_failure("refusal without a description");
    if (parsed.error() != wiped.error()) fuzz_failure("plain and wiped trees give different faults");
    return 0;
  }
  // The plain tree may come from the reader of plain texts, the wiped one always from nlohmann's.
  if (!varn::testing_support::same_kinds(varn::to_plain_json(*wiped), *parsed)) fuzz_failure("plain and wiped trees hold different values");

  auto plain = varn::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (plain.is_discarded() || plain != *parsed) fuzz_failure("strict and plain readers disagree");

  const std::string written = varn::write_json(*parsed);
  auto again = varn::parse_json_strict(written);
  if (!again) fuzz_failure("written text does not read back");
  if (*again != *parsed) fuzz_failure("value changed through write and read");
  if (varn::write_json(*again) != written) fuzz_failure("second write differs");

  exercise_readers(*parsed);
  return 0;
}
