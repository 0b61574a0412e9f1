#include "core/log_redaction.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include "base/utf8.hpp"

namespace varn {
namespace {

// Lower case; matched after ASCII-only lower-casing of the line, anywhere, inside words too.
constexpr std::array<std::string_view, 27> kKeywords = {
    "authorization", "bearer",      "token",     "password",  "passwd",    "cookie",    "secret",
    "credential",    "database_url", "smtp_",    "s3_",       "api_key",   "apikey",    "private key",
    ".env",          "userprofile", "appdata",   "c:\\users\\", "c:/users/", "\\users\\", "/home/",
    "/users/",       "serial",      "fingerprint", "join_pipe", "email",   "environment",
};
constexpr std::size_t kShortestKeyword = 3;
static_assert(kKeywords.size() <= 32, "one bit per keyword in a 32-bit mask");

constexpr std::size_t kLongTokenChars = 32;

constexpr unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

// For each byte value, the keywords whose byte at `index` it is (after lower-casing). ANDing
// the masks of three consecutive bytes leaves the few keywords worth comparing there, so the
// scan does not try 27 comparisons at every position.
constexpr std::array<std::uint32_t, 256> keyword_masks_at(std::size_t index) {
  std::array<std::uint32_t, 256> masks{};
  for (unsigned b = 0; b < 256; ++b) {
    for (std::size_t k = 0; k < kKeywords.size(); ++k) {
      if (static_cast<unsigned char>(kKeywords[k][index]) == ascii_lower(static_cast<unsigned char>(b))) {
        masks[b] |= std::uint32_t{1} << k;
      }
    }
  }
  return masks;
}
constexpr auto kKeywordsAt0 = keyword_masks_at(0);
constexpr auto kKeywordsAt1 = keyword_masks_at(1);
constexpr auto kKeywordsAt2 = keyword_masks_at(2);

enum : std::uint8_t {
  kLetter = 1,
  kDigit = 2,
  kTokenSymbol = 4,  // _ - = + /
  kToken = kLetter | kDigit | kTokenSymbol,
  kSpecial = 8,      // a byte that needs a closer look: @ : control characters, non-ASCII
};

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint8_t cls = 0;
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) cls = kLetter;
    else if (b >= '0' && b <= '9') cls = kDigit;
    else if (b == '_' || b == '-' || b == '=' || b == '+' || b == '/') cls = kTokenSymbol;
    else if (b == '@' || b == ':' || (b < 0x20 && b != '\t') || b >= 0x7f) cls = kSpecial;
    classes[b] = cls;
  }
  return classes;
}
constexpr auto kByteClasses = make_byte_classes();

bool keyword_at(const unsigned char* at, std::size_t remaining, std::uint32_t candidates) {
  while (candidates != 0) {
    const int k = std::countr_zero(candidates);
    candidates &= candidates - 1;
    const std::string_view keyword = kKeywords[static_cast<std::size_t>(k)];
    if (keyword.size() > remaining) continue;
    std::size_t i = kShortestKeyword;  // the first three bytes matched through the masks
    while (i < keyword.size() && ascii_lower(at[i]) == static_cast<unsigned char>(keyword[i])) ++i;
    if (i == keyword.size()) return true;
  }
  return false;
}

enum class Verdict { keep, redact, oversized };

Verdict judge_line(std::string_view line, std::span<const std::string_view> secrets) {
  if (line.size() > kRedactionLineMaxBytes) return Verdict::oversized;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();

  // A network path.
  if (n >= 2 && p[0] == '\\' && p[1] == '\\') return Verdict::redact;

  // One pass: token runs, keywords, and the single-character tests. Every test leads to the
  // same replacement, so the first hit ends the scan whichever test it is.
  std::size_t run = 0;
  unsigned seen = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (n - i >= kShortestKeyword) {
      const std::uint32_t candidates = kKeywordsAt0[c] & kKeywordsAt1[p[i + 1]] & kKeywordsAt2[p[i + 2]];
      if (candidates != 0 && keyword_at(p + i, n - i, candidates)) return Verdict::redact;
    }
    const std::uint8_t cls = kByteClasses[c];
    if (cls & kToken) {
      ++run;
      seen |= cls;
      if (run >= kLongTokenChars && (seen & (kLetter | kDigit)) == (kLetter | kDigit)) return Verdict::redact;
      ++i;
      continue;
    }
    run = 0;
    seen = 0;
    if (!(cls & kSpecial)) {
      ++i;
      continue;
    }
    if (c == '@') return Verdict::redact;
    if (c == ':') {
      if (i + 1 < n && (p[i + 1] == '\\' || p[i + 1] == '/')) return Verdict::redact;
      ++i;
      continue;
    }
    if (c < 0x80) return Verdict::redact;  // a control character other than the tab, or DEL
    const std::size_t length = utf8_sequence_length(p + i, n - i);
    if (length == 0) return Verdict::redact;
    if (c == 0xc2 && p[i + 1] <= 0x9f) return Verdict::redact;  // U+0080..U+009F
    i += length;  // a non-ASCII character: a separator, and no keyword starts inside it
  }

  for (const std::string_view secret : secrets) {
    if (!secret.empty() && line.find(secret) != std::string_view::npos) return Verdict::redact;
  }
  return Verdict::keep;
}

void append_judged(std::string& out, std::string_view line, std::span<const std::string_view> secrets) {
  switch (judge_line(line, secrets)) {
    case Verdict::keep: out.append(line); break;
    case Verdict::redact: out.append(kRedactedText); break;
    case Verdict::oversized: out.append(kOversizedLineText); break;
  }
}

}  // namespace

std::string_view redacted_view(std::string_view line, std::span<const std::string_view> secrets) {
  switch (judge_line(line, secrets)) {
    case Verdict::keep: return line;
    case Verdict::redact: return kRedactedText;
    case Verdict::oversized: break;
  }
  return kOversizedLineText;
}

std::string redact_log_line(std::string_view line, std::span<const std::string_view> secrets) {
  return std::string(redacted_view(line, secrets));
}

std::string redact_report_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    if (!first) out += '\n';
    first = false;
    append_judged(out, line, {});
  }
  return out;
}

}  // namespace varn
