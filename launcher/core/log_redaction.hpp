#pragma once
// The one rule that decides whether a line may be stored (log, game output, crash reports).
// A line is kept unchanged or replaced as a whole; nothing is masked inside it, and the
// replacement texts hold no part of the line.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace varn {

inline constexpr std::string_view kRedactedText = "[REDACTED]";
inline constexpr std::string_view kOversizedLineText = "[OVERSIZED LINE OMITTED]";
// A longer line is replaced without being read, which bounds the work per line.
inline constexpr std::size_t kRedactionLineMaxBytes = 4096;

// Returns the line unchanged, kRedactedText when it might carry a secret, personal data, a
// path or a token (or holds any of `secrets`, or is not valid UTF-8), or kOversizedLineText
// when it is longer than kRedactionLineMaxBytes. Pure; allocates only the result.
std::string redact_log_line(std::string_view line, std::span<const std::string_view> secrets = {});
// The same judgement without a copy: `line` itself, or one of the two fixed texts.
std::string_view redacted_view(std::string_view line, std::span<const std::string_view> secrets = {});

// Every line of `text` through redact_log_line with no secrets. Lines end at "\n" (a "\r"
// right before it belongs to the line end); the results are joined by single "\n" with none
// after the last.
std::string redact_report_text(std::string_view text);

}  // namespace varn
