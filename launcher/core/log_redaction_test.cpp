/*
 * Checks the redaction rule with tables of lines and the verdict each must get. Rows name a
 * verdict, and expected_text turns it into the exact string the call has to return, so a kept line
 * is compared byte for byte with its input. The line tests often put a pair of rows on either side
 * of a limit; the last test covers how a report is cut into lines and joined again. The tests
 * share helpers but no state, so they can run in any order.
 */
#include "core/log_redaction.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

using namespace std::string_literals;

enum class Expect { kept, redacted, oversized };

// The replacement texts are written out rather than taken from kRedactedText and
// kOversizedLineText, so a change to either constant fails here.
std::string expected_text(Expect expect, std::string_view line) {
  switch (expect) {
    case Expect::kept: return std::string(line);
    case Expect::redacted: return "[REDACTED]";
    case Expect::oversized: break;
  }
  return "[OVERSIZED LINE OMITTED]";
}

// Text that passes every test: short words, no keyword, no long token.
std::string plain_text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "word ";
  // Cuts the overshoot: 4097 needs 820 words, 4100 bytes, and loses the last 3. Four letters
  // between spaces and no digits keep any size clear of the long-token rule.
  text.resize(size);
  return text;
}

// Builds tokens that mix letters and digits: repeat("x1", 16) is 32 bytes, the shortest run that
// is redacted, and repeat("x1", 10) is 20, which stays below it on both sides of a separator.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

struct LineCase {
  const char* shows;
  // A std::string rather than a C string, so that a row can hold a NUL byte: the s suffix on
  // "a\0b" keeps all three bytes.
  std::string line;
  Expect expect;
};

TEST(RedactLogLine, DecidesEachLineAsAWhole) {
  // The run length includes the digit 1: "id 1" plus 30 x is a run of 31 and stays, while 31 x
  // make 32 and redact. A run needs both a letter and a digit, hence the kept rows of 40 alike.
  // The keyword row is 4091 plain bytes plus "token", 4096 in all, so the line is still read up to
  // its last byte.
  const std::vector<LineCase> cases = {
      {"an empty line stays empty", "", Expect::kept},
      {"ordinary text", "Launch finished in 12 s (code 0)", Expect::kept},
      {"Cyrillic text", "Не удалось запустить игру", Expect::kept},
      {"a four-byte character", "done \xf0\x9f\x98\x80", Expect::kept},

      {"exactly the size limit is examined", plain_text(4096), Expect::kept},
      {"one byte over the limit is not examined", plain_text(4097), Expect::oversized},
      {"an oversized line is omitted even when it also holds a keyword", "password " + plain_text(4097),
       Expect::oversized},
      {"a keyword in the last bytes of a full-size line", plain_text(4096 - 5) + "token", Expect::redacted},

      {"a run of 31 letters and digits", "id 1" + std::string(30, 'x') + " end", Expect::kept},
      {"a run of 32 letters and digits", "id 1" + std::string(31, 'x') + " end", Expect::redacted},
      {"a long token at the very end of the line", "id 1" + std::string(31, 'x'), Expect::redacted},
      {"a long token right at the start", "1" + std::string(31, 'x') + " end", Expect::redacted},
      {"the five token symbols count toward the run", "1xxxxxxxxxxxxxxx_-=+/xxxxxxxxxxx", Expect::redacted},
      {"a dot ends a run", "1" + std::string(20, 'x') + "." + std::string(20, 'x'), Expect::kept},
      {"40 digits alone are no long token", std::string(40, '7'), Expect::kept},
      {"40 letters alone are no long token", std::string(40, 'x'), Expect::kept},
      {"a digit and a letter in separate runs", std::string(40, '7') + " " + std::string(40, 'x'), Expect::kept},
      {"a SHA-256 digest", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", Expect::redacted},
      {"a non-ASCII letter ends a run", repeat("x1", 10) + "ж" + repeat("x1", 10), Expect::kept},
      {"a short run before a long one", "x1 " + repeat("x1", 16), Expect::redacted},

      {"a capitalised keyword", "Password was rejected", Expect::redacted},
      {"a keyword inside an error code", "PASSWORD_INVALID", Expect::redacted},
      {"keywords inside longer words", "two tokens", Expect::redacted},
      {"keywords inside longer words", "emailed", Expect::redacted},
      {"keywords inside longer words", "environmental", Expect::redacted},
      {"a keyword cut off by the end of the line", "enter the passwor", Expect::kept},
      {"a keyword with its one space", "Private Key", Expect::redacted},
      {"a keyword's space is not any separator", "private  key", Expect::kept},
      {"lower-casing is ASCII only (Kelvin sign for k)", "to\u212Aen", Expect::kept},
      {"a path keyword", "saved under /home/", Expect::redacted},

      {"the at sign", "player at host@", Expect::redacted},
      {"a drive path", "C:\\Games\\x", Expect::redacted},
      {"a web address", "see https://example.org", Expect::redacted},
      {"a colon before other text", "took: 12 s", Expect::kept},
      {"a colon at the end", "took:", Expect::kept},
      {"a relative path with a backslash", "mods\\x.jar", Expect::kept},
      {"a network path", "\\\\server\\share", Expect::redacted},
      {"one leading backslash", "\\share", Expect::kept},

      {"a tab", "a\tb", Expect::kept},
      {"a line feed", "a\nb", Expect::redacted},
      {"a carriage return", "a\rb", Expect::redacted},
      {"a NUL byte", "a\0b"s, Expect::redacted},
      {"U+001F", "a\x1f", Expect::redacted},
      {"U+007F", "a\x7f", Expect::redacted},
      {"U+0085", "a\xc2\x85", Expect::redacted},
      {"U+009F", "a\xc2\x9f", Expect::redacted},
      {"U+00A0 is past the control range", "a\xc2\xa0", Expect::kept},

      // Not UTF-8: stored lines stay UTF-8, and no control character hides in a bad encoding.
      {"a lone continuation byte", "a\x85", Expect::redacted},
      {"an overlong line feed", "a\xc0\x8a", Expect::redacted},
      {"a three-byte overlong line feed", "a\xe0\x80\x8a", Expect::redacted},
      {"a sequence cut off by the end", "a\xd0", Expect::redacted},
      {"a surrogate", "a\xed\xa0\x80", Expect::redacted},
      {"above U+10FFFF", "a\xf4\x90\x80\x80", Expect::redacted},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(redact_log_line(c.line), expected_text(c.expect, c.line)) << c.shows;
  }
}

TEST(RedactLogLine, MatchesEveryKeywordInAnyCaseInsideAWord) {
  // Spelled out here rather than taken from the implementation, so a typo there shows.
  constexpr std::array<std::string_view, 27> keywords = {
      "authorization", "bearer", "token",       "password",    "passwd",    "cookie", "secret",
      "credential",    "database_url", "smtp_", "s3_",         "api_key",   "apikey", "private key",
      ".env",          "userprofile", "appdata", "c:\\users\\", "c:/users/", "\\users\\", "/home/",
      "/users/",       "serial",  "fingerprint", "join_pipe",   "email",     "environment",
  };
  for (const std::string_view keyword : keywords) {
    std::string upper(keyword);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // Three forms per keyword: between other letters, to show that no word boundary is needed; the
    // same in capitals; and alone, where the match starts at the first byte and ends at the last.
    for (const std::string& line : {"x" + std::string(keyword) + "y", "x" + upper + "y", std::string(keyword)}) {
      EXPECT_EQ(redact_log_line(line), "[REDACTED]") << line;
    }
    // One byte short of the keyword is no match (unless what is left is a drive path).
    const std::string shortened(keyword.substr(0, keyword.size() - 1));
    if (shortened.find(":\\") == std::string::npos && shortened.find(":/") == std::string::npos) {
      EXPECT_EQ(redact_log_line(shortened), shortened) << shortened;
    }
  }
}

TEST(RedactLogLine, LooksOnlyAtTheGivenBytes) {
  // Callers pass views into larger buffers; what follows the view must not complete a match.
  struct ViewCase {
    const char* shows;
    std::string buffer;
    std::size_t size;
    Expect expect;
  };
  const std::vector<ViewCase> cases = {
      {"a keyword completed after the view", "enter the password", 17, Expect::kept},
      {"the whole keyword inside the view", "enter the password", 18, Expect::redacted},
      {"a web address marker completed after the view", "took:/x", 5, Expect::kept},
      {"a character cut in two by the view", "ok \xd0\x96", 4, Expect::redacted},
  };
  for (const ViewCase& c : cases) {
    // The view points into buffer with the rest of the text right behind it, so code that read on
    // to a terminator would see the completed keyword. "enter the password" has 18 bytes: a view
    // of 17 ends at "passwor" and must be kept.
    const std::string_view line = std::string_view(c.buffer).substr(0, c.size);
    EXPECT_EQ(redact_log_line(line), expected_text(c.expect, line)) << c.shows;
  }
}

TEST(RedactLogLine, MatchesSecretsExactly) {
  struct SecretCase {
    const char* shows;
    std::vector<std::string_view> secrets;
    Expect expect;
  };
  const std::string line = "join ticket Tk42 sent";
  // Begins with the whole of line, so a comparison that stopped at the end of the line would
  // report a match. It is a named string because the cases hold a view into it and need it alive
  // until the loop ends.
  const std::string longer = line + "!";
  const std::vector<SecretCase> cases = {
      {"no secrets", {}, Expect::kept},
      {"the secret in the line", {"Tk42"}, Expect::redacted},
      {"letter case matters", {"tk42"}, Expect::kept},
      {"an empty secret matches nothing", {""}, Expect::kept},
      {"an empty secret does not stop the next one", {"", "Tk42"}, Expect::redacted},
      {"a later secret in the list", {"other", "Tk42"}, Expect::redacted},
      {"a secret longer than the line", {longer}, Expect::kept},
  };
  for (const SecretCase& c : cases) {
    EXPECT_EQ(redact_log_line(line, c.secrets), expected_text(c.expect, line)) << c.shows;
  }
  const std::vector<std::string_view> secrets = {"Tk42"};
  // 5 + 4096 = 4101 bytes: the size verdict comes first, so the secret at the start does not turn
  // the result into the redaction text.
  EXPECT_EQ(redact_log_line("Tk42 " + plain_text(4096), secrets), "[OVERSIZED LINE OMITTED]");
}

TEST(RedactReportText, RedactsLineByLineAndJoinsWithLineFeeds) {
  struct ReportCase {
    const char* shows;
    std::string text;
    std::string expected;
  };
  // A line end takes at most one carriage return with it. In "a\r\r\nb" the first one therefore
  // stays in the line and, as a control character, redacts it. "\n" yields one empty line, which
  // joins to the same empty text as no lines at all, while "\n\n" yields two and so one line feed.
  // The two 3000-byte lines make 6001 bytes together and are still kept.
  const std::vector<ReportCase> cases = {
      {"an empty text has no lines", "", ""},
      {"a text without a line feed is one line", "a", "a"},
      {"CR LF and LF both end a line; the last end is dropped", "a\r\nb\n", "a\nb"},
      {"an empty line between two line feeds stays", "a\n\nb", "a\n\nb"},
      {"a lone line feed is one empty line", "\n", ""},
      {"two line feeds are two empty lines", "\n\n", "\n"},
      {"a carriage return not before a line feed stays in its line", "a\rb\nc", "[REDACTED]\nc"},
      {"only the last carriage return belongs to the line end", "a\r\r\nb", "[REDACTED]\nb"},
      {"each line is judged on its own", "start\npassword=x\nend\n", "start\n[REDACTED]\nend"},
      {"an oversized line among short ones", "a\n" + plain_text(4097) + "\nb", "a\n[OVERSIZED LINE OMITTED]\nb"},
      {"the size limit applies per line, not to the text", plain_text(3000) + "\n" + plain_text(3000),
       plain_text(3000) + "\n" + plain_text(3000)},
  };
  for (const ReportCase& c : cases) {
    EXPECT_EQ(redact_report_text(c.text), c.expected) << c.shows;
  }
}

}  // namespace
}  // namespace varn
