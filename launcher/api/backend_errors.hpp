#pragma once
// The backend's own error codes that the launcher shows with a message of its own. A code
// outside the table is never shown: the caller falls back to the HTTP status.

#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace varn {

struct BackendErrorCode {
  std::string_view code;
  std::string_view message;
  bool recoverable;
};

// The whole table, sorted by code.
std::span<const BackendErrorCode> backend_error_codes();

// The error for a code in the table (matched byte for byte, no folding or trimming), created
// (and so logged) with the table's message and recoverable flag; nothing otherwise.
std::optional<LauncherError> map_api_error_code(std::string_view code);

}  // namespace varn
