// Fuzzes the line redaction: whatever the bytes, a line comes back unchanged or as one of
// the two replacement texts, and a report keeps its line count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/log_redaction.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The lines redact_report_text cuts a text into.
std::size_t report_line_count(std::string_view text) {
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    ++lines;
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

void check_line(std::string_view line, std::span<const std::string_view> secrets) {
  const std::string result = varn::redact_log_line(line, secrets);
  if (line.size() > varn::kRedactionLineMaxBytes) {
    require(result == varn::kOversizedLineText);
    return;
  }
  require(result == line || result == varn::kRedactedText);
  // (A line that is itself the replacement text cannot tell kept from replaced.)
  if (result == line && line != varn::kRedactedText) {
    // A kept line holds none of the markers the rule looks for.
    require(line.find('@') == std::string_view::npos);
    require(line.find(":/") == std::string_view::npos && line.find(":\\") == std::string_view::npos);
    require(!line.starts_with("\\\\"));
    for (const unsigned char c : line) require(c == '\t' || (c >= 0x20 && c != 0x7f));
    for (const std::string_view secret : secrets) {
      require(secret.empty() || line.find(secret) == std::string_view::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The first byte chooses how much of the rest is the secret; the remainder is the line.
  std::string_view secret;
  std::string_view line = input;
  if (!input.empty()) {
    const std::size_t secret_size = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 16, input.size() - 1);
    secret = input.substr(1, secret_size);
    line = input.substr(1 + secret_size);
  }
  const std::string_view secrets[] = {"", secret};
  check_line(line, secrets);
  check_line(input, {});
  // A line that holds a secret is replaced.
  if (!secret.empty() && input.size() <= varn::kRedactionLineMaxBytes) {
    const std::string_view own[] = {secret};
    require(varn::redact_log_line(input, own) == varn::kRedactedText);
  }

  const std::string report = varn::redact_report_text(input);
  std::size_t result_lines = report.empty() ? 0 : 1;
  for (const char c : report) result_lines += c == '\n';
  const std::size_t input_lines = report_line_count(input);
  // An empty report is one empty line or none; otherwise the counts match.
  require(result_lines == input_lines || (report.empty() && input_lines <= 1));
  require(report.find('\r') == std::string::npos);

  // Each line of the report is its input line (without the line end) or a replacement.
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < input.size() && result_lines > 0) {
    const std::size_t in_end = std::min(input.find('\n', in), input.size());
    std::string_view in_line = input.substr(in, in_end - in);
    if (in_end < input.size() && in_line.ends_with('\r')) in_line.remove_suffix(1);
    const std::size_t out_end = std::min(report.find('\n', out), report.size());
    const std::string_view out_line = std::string_view(report).substr(out, out_end - out);
    require(out_line == in_line || out_line == varn::kRedactedText || out_line == varn::kOversizedLineText);
    in = in_end + 1;
    out = out_end + 1;
  }
  return 0;
}
