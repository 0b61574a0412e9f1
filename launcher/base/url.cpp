/*
 * Parses, resolves and serializes URLs along the lines of the WHATWG URL Standard, and reads and
 * writes form-encoded query pairs. Raw text is decoded to code points and trimmed, then a state
 * machine walks it and fills a Record, whose path is a list of segments. Host text goes through
 * separate IPv6, IPv4, opaque and domain routines. At the end the Record is flattened into a Url;
 * a base Url takes the opposite way before the walk. Components are stored already
 * percent-encoded, so href joins them without encoding again. Failure is an empty optional.
 */
#include "base/url.hpp"

#include <array>

#include <idn2.h>

namespace varn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Stands for the end of input in the parsers. decode_utf8 yields nothing above U+10FFFF, so no
// real code point can be mistaken for it, and the ASCII class tests below all reject it.
constexpr char32_t kEof = 0xFFFFFFFF;

// Ill-formed UTF-8 becomes U+FFFD, one per maximal invalid subsequence, as a text decoder does.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // Bounds for the first continuation byte. The leads E0 and F0 raise the lower one to refuse
    // overlong forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= text.size()) {
        ok = false;
        break;
      }
      const unsigned char c = byte(j);
      const unsigned char lo = k == 0 ? low : 0x80;
      const unsigned char hi = k == 0 ? high : 0xBF;
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(kReplacement);
      // The offending byte is not consumed, since it may start a character of its own: E2 82 41
      // gives one U+FFFD and then "A".
      i = j;
      continue;
    }
    out.push_back(cp);
    i = j;
  }
  return out;
}

// The branch limits are the largest values that fit in 7, 11 and 16 payload bits. U+20AC is below
// 0x10000, so it takes three bytes: E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// The argument must already have passed is_ascii_hex: anything that is neither a digit nor a
// lower-case letter is treated as "A" to "F".
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// The percent-encode sets, nested as in the standard; each includes the ones above it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// Whatever lies outside printable ASCII is encoded in each set, so the switch decides on 0x20 to
// 0x7E alone. The fragment set has the backtick and the query set has "#"; path and the sets after
// it build on query.
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_encode_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
    // The range "$" to "&" takes in "%", which the sets above leave alone. Up to userinfo an
    // existing "%41" therefore passes through unchanged, while from here on its "%" becomes "%25".
    case EncodeSet::component:
      return in_encode_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' ||
             c == ',';
    case EncodeSet::form:
      return in_encode_set(c, EncodeSet::component) || c == '!' || (c >= '\'' && c <= ')') ||
             c == '~';
  }
  return true;
}

void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// A code point that stays as it is lies in 0x20 to 0x7E, so the cast to char loses nothing. Others
// are encoded byte by byte from their UTF-8 form: U+00E9 becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) append_percent_byte(out, b);
}

// A "%" without two hex digits after it is copied as it stands, so "100%" and "%zz" come back
// unchanged. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to a domain after percent-decoding and IDNA, so a "%" found here is a literal one and is
// refused.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// The value of one dotted part; values past 2^32 saturate, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // The size checks keep a lone "0" decimal, while "010" is octal 8 and "0x10" is hexadecimal 16.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Reached with nothing left after the prefix: "0x" alone counts as zero, not as an error.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Capping at each digit keeps the next multiplication far from 64-bit overflow, however long
    // the part is. The cap of 2^33 is still above the largest limit in parse_ipv4, 2^32, so a
    // capped value cannot pass for a valid one.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Returns at least one part, empty for empty text, so callers may use back() unchecked. "a." gives
// "a" and "". The parts are views and live no longer than the text behind them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain has to be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." still counts.
bool ends_in_a_number(std::string_view text) {
  auto parts = split_on_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where they do not parse: "09" is not valid octal, yet it answers
  // true here, so parse_host then refuses the host instead of keeping it as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_on_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave: with four numbers it must be
  // below 2^8, with one below 2^32. "1.2.3" has three, so its last may go up to 65535.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Each earlier number takes one byte from the top. "1.2.3" becomes 1 << 24 plus 2 << 16 plus 3,
  // which is 1.2.0.3.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // The index of the first piece after "::". Pieces are stored from the left as they are read, and
  // the ones past this index are moved to the right end once the whole text is known.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };
  if (at(p) == ':') {
    // An address may start with "::" but not with a single colon.
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused, because the zeros could not be shared out between the two.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the pointer goes back
      // to read them again as decimal. The tail fills two pieces, hence the limit of 6 on the next
      // line.
      p -= length;
      if (piece > 6) return std::nullopt;
      unsigned numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A zero followed by another digit is a leading zero, which is refused here, unlike in
            // a plain IPv4 host, where it means octal.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: "1.2" is first 0x0001 and then 0x0102, and
        // the piece index moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:2:3:4:5:6:7:" fails here. In "1::" the
      // next character is the second colon, and that passes.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "::1",
    // compress is 1 and piece is 2, so there is one swap, of address[7] with address[1], and the
    // result is seven zeros and a 1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is not compressed. The strict comparison below keeps the
  // earlier of two runs of equal length.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Past the start, the piece before has already written its own colon, so one more completes
      // the "::". With 1 followed by seven zeros this gives "1:" and ":".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- hosts ----

bool needs_idna(std::string_view domain) {
  // IDNA processing is needed for non-ASCII bytes, and also for a label that already starts with
  // "xn--" in either case, since such a label must be checked and not just lower-cased.
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  for (auto label : split_on_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
        (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// Plain ASCII names skip the library and are merely lower-cased. Either way the result is lower
// case, so hosts can be compared as strings. An empty optional means the library refused the name.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (!needs_idna(domain)) {
    std::string out = domain;
    for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return out;
  }
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || output == nullptr) {
    if (output != nullptr) idn2_free(output);
    return std::nullopt;
  }
  std::string out(output);
  idn2_free(output);
  for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a scheme that is not special is not percent-decoded, lower-cased or read as IPv4.
// Empty input gives an empty host, which is a valid result here.
std::optional<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    append_encoded(out, c, EncodeSet::c0_control);
  }
  return out;
}

std::optional<std::string> parse_host(std::u32string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", so the input has at least two characters when both brackets
    // are cut off below.
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (not_special) return parse_opaque_host(input);
  const std::string decoded = percent_decode(encode_utf8(input));
  // The decoded bytes must be UTF-8: anything else would decode to U+FFFD, which no domain
  // may hold.
  const std::u32string decoded_points = decode_utf8(decoded);
  for (char32_t c : decoded_points) {
    if (c == kReplacement) return std::nullopt;
  }
  // IDNA reads the host as a C string: "a%00.evil" would end at the NUL and come out as "a".
  // A NUL is a forbidden domain code point anyway.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Checked after decoding and IDNA, not before, so that a delimiter written as an escape is
  // caught too: "a%2Fb" decodes to "a/b" and is refused.
  for (unsigned char c : *ascii) {
    if (c >= 0x80 || is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---- the state machine ----

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter pair counts just when the input ends after it or a path, query or fragment delimiter
// follows: "C:/x" matches, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

// The parser's working form of a URL. The path is kept as segments so that ".." can drop the last
// one; opaque holds the path text instead when opaque_path is set.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::string opaque;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// The inverse of url_from: the joined path is split into segments again, unless it is opaque and
// has none.
Record record_from(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  r.host = url.host;
  r.port = url.port;
  r.opaque_path = url.opaque_path;
  if (url.opaque_path) {
    r.opaque = url.path;
  } else {
    r.path = url.path_segments();
  }
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

Url url_from(Record&& r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  url.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    url.path = std::move(r.opaque);
  } else {
    // Each segment gets a slash in front, so the list "a", "" becomes "/a/", a list with one empty
    // segment becomes "/", and an empty list leaves the path empty.
    for (const auto& segment : r.path) {
      url.path.push_back('/');
      url.path += segment;
    }
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

// Cuts control characters and spaces from both ends, then drops tabs and line breaks wherever they
// stand, so that "ht", a newline and "tp:" together read as "http:". The state machine does not
// meet these three characters.
std::u32string prepare_input(std::string_view raw) {
  std::u32string decoded = decode_utf8(raw);
  std::size_t begin = 0, end = decoded.size();
  while (begin < end && decoded[begin] <= 0x20) ++begin;
  while (end > begin && decoded[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = decoded[i];
    if (c == 0x09 || c == 0x0A || c == 0x0D) continue;
    out.push_back(c);
  }
  return out;
}

// Handles one code point per round and switches state on it. The base is copied into a Record up
// front; the relative states use it unchecked, since they are entered only where a base is known
// to exist.
std::optional<Url> run_parser(std::u32string_view input, const Url* base_url) {
  std::optional<Record> base;
  if (base_url != nullptr) base = record_from(*base_url);

  Record url;
  State state = State::scheme_start;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // The pointer may step back to -1 ("start over"); it is signed for that reason.
  std::ptrdiff_t pointer = 0;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  const auto remaining = [&]() -> std::u32string_view {
    if (pointer + 1 >= size) return {};
    return input.substr(static_cast<std::size_t>(pointer + 1));
  };
  const auto from_pointer = [&]() -> std::u32string_view {
    if (pointer >= size) return {};
    return input.substr(static_cast<std::size_t>(pointer));
  };

  // The pointer moves on after each round, so a state that passes its code point on to the next
  // state first does --pointer. The end of input goes through the states as kEof, like any other
  // code point.
  for (;; ++pointer) {
    const char32_t c = pointer < size ? input[static_cast<std::size_t>(pointer)] : kEof;
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = encode_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::path_or_authority;
            // Skips the slash that was just seen, so that path_or_authority looks at the second
            // one.
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme was not one, as in "abc/d". The loop's increment turns -1
          // into 0, and the whole input is read again without a scheme.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // Without a base there is nothing to resolve against. An opaque base such as "mailto:a"
        // accepts a fragment alone: "#x" works and "x" fails.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::relative_slash;
        } else if (url.special() && c == '\\') {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            // The reference has a path of its own, so the base's query is dropped along with its
            // last segment: "c" against "/a/b?q" gives "/a/c". If the reference is empty, the
            // base's path and query both stay.
            url.query.reset();
            url.shorten_path();
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          // Missing slashes are tolerated for special schemes: "http:example.com" is still read as
          // a host.
          state = State::special_authority_ignore_slashes;
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back in encoded
          // form. For "u:p@q@h" the first pass gives the password "p", and the second adds "%40q".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // The first colon alone separates name and password; later ones are encoded into the
            // password. The flag lives outside the loop, so text after a second "@" still goes to
            // the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Colons inside brackets are part of an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --pointer;
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so the 32-bit value cannot overflow on a long run of
              // digits. Leading zeros are harmless: "00080" is 80.
              if (port > 65535) return std::nullopt;
            }
            const auto fallback = default_port(url.scheme);
            if (fallback && *fallback == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the path's first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host = "";
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // The buffer holds the segment already percent-encoded, so "%2e" forms of the dot
          // segments are recognised here as the standard requires.
          std::string segment = encode_utf8(buffer);
          if (is_double_dot(segment)) {
            // A final ".." still names a directory, so an empty segment is added: "/a/b/.."
            // becomes "/a/", while in "/a/b/../c" the slash follows and the next segment comes
            // from "c".
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            // As the first segment of a file path, the older spelling "C|" is rewritten to "C:",
            // the form that shorten_path recognises as a drive letter.
            if (url.scheme == "file" && url.path.empty() && segment.size() == 2 &&
                is_ascii_alpha(static_cast<unsigned char>(segment[0])) &&
                (segment[1] == ':' || segment[1] == '|')) {
              segment[1] = ':';
            }
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          std::string encoded;
          append_encoded(encoded, c, EncodeSet::path);
          // The encoded text is ASCII, so each byte can go into the buffer as one code point and
          // encode_utf8 gives back the same bytes at the end of the segment.
          for (unsigned char b : encoded) buffer.push_back(b);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(url.opaque, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          // The query is already engaged here, because each state that switches to this one sets
          // it first. That also keeps "a?" apart from "a": an empty query is not a missing one.
          // Special schemes encode the apostrophe too.
          append_encoded(*url.query, c, url.special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Tested after the switch, so kEof has been handled once by the current state. A state that
    // stepped back gets another round, which lets the end pass from host through path_start to
    // path.
    if (pointer >= size) break;
  }
  return url_from(std::move(url));
}

// The space is caught before the encode set, which would turn it into "%20". A literal plus
// becomes "%2B", so form_decode can tell the two apart.
void append_form_encoded(std::string& out, std::string_view text) {
  for (char32_t c : decode_utf8(text)) {
    if (c == ' ') {
      out.push_back('+');
    } else {
      append_encoded(out, c, EncodeSet::form);
    }
  }
}

std::string form_decode(std::string_view text) {
  std::string plus_replaced(text);
  // Pluses are replaced before percent-decoding; the other way round, a "%2B" would decode to a
  // plus and then be lost as a space.
  for (char& c : plus_replaced) {
    if (c == '+') c = ' ';
  }
  // Decoded bytes that are not UTF-8 become U+FFFD, as URLSearchParams reads them.
  return encode_utf8(decode_utf8(percent_decode(plus_replaced)));
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without this, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // These URLs have no origin that can be compared, so the literal text "null" is returned. Two
  // results of "null" therefore do not mean the same origin.
  if (!is_special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

std::vector<std::string> Url::path_segments() const {
  if (opaque_path) return {path};
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  // Skips the leading slash, which a non-empty path is expected to have. "/a/b" gives "a" and "b",
  // and "/" gives one empty segment, so url_from can rebuild the same path.
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return run_parser(prepare_input(input), base);
}

FormPairs parse_form_pairs(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  // At the last piece end equals the size, so start becomes size + 1 and the loop stops. Empty
  // pieces, as in "a=1&&b=2", are skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      // The first "=" separates name and value, so "a=b=c" has the value "b=c". A piece without
      // one is a name with an empty value.
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

// The "=" is written for empty values too, so a query "a" that is parsed and written again becomes
// "a=". Order and duplicate names are kept.
std::string serialize_form_pairs(const FormPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

// The existing query is parsed and written anew together with the added pairs, so its escapes may
// change form: "q=a%20b" becomes "q=a+b". Pairs with a name already present are added, not
// replaced.
void append_form_pairs(Url& url, const FormPairs& pairs) {
  FormPairs all = url.query ? parse_form_pairs(*url.query) : FormPairs{};
  all.insert(all.end(), pairs.begin(), pairs.end());
  std::string serialized = serialize_form_pairs(all);
  // Each pair writes at least "=", so an empty result means there were no pairs at all. The query
  // is then removed, which also drops a bare "?" from the URL.
  if (serialized.empty()) {
    url.query.reset();
  } else {
    url.query = std::move(serialized);
  }
}

}  // namespace varn
