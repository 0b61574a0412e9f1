#pragma once
// A failure of an operating-system service, as the platform layer reports it. Callers above
// the platform only tell its kind apart; the number is for diagnostics and tests.

#include <expected>

namespace varn {

enum class SysErrorKind {
  not_found,       // the entry or one of its parents does not exist
  already_exists,  // create-new found something at the name
  not_directory,   // a parent is not a directory
  is_directory,
  symlink,         // a symbolic link where none is allowed
  outside_root,    // a relative path that would leave the folder it is resolved beneath
  access_denied,
  cross_device,    // a rename across file systems
  too_large,
  invalid_data,    // content failed a check: a wrong size, a failed authentication
  insecure,        // an owner or mode that lets another user in
  timed_out,
  unsupported,
  other,
};

struct SysError {
  SysErrorKind kind = SysErrorKind::other;
  int code = 0;  // the system's error number, 0 when there is none
};

// The kind's name, for diagnostics and test output.
constexpr const char* sys_error_kind_name(SysErrorKind kind) {
  switch (kind) {
    case SysErrorKind::not_found: return "not_found";
    case SysErrorKind::already_exists: return "already_exists";
    case SysErrorKind::not_directory: return "not_directory";
    case SysErrorKind::is_directory: return "is_directory";
    case SysErrorKind::symlink: return "symlink";
    case SysErrorKind::outside_root: return "outside_root";
    case SysErrorKind::access_denied: return "access_denied";
    case SysErrorKind::cross_device: return "cross_device";
    case SysErrorKind::too_large: return "too_large";
    case SysErrorKind::invalid_data: return "invalid_data";
    case SysErrorKind::insecure: return "insecure";
    case SysErrorKind::timed_out: return "timed_out";
    case SysErrorKind::unsupported: return "unsupported";
    case SysErrorKind::other: return "other";
  }
  return "other";
}

template <class T>
using SysResult = std::expected<T, SysError>;
using SysStatus = std::expected<void, SysError>;

inline std::unexpected<SysError> sys_fail(SysErrorKind kind, int code = 0) {
  return std::unexpected(SysError{kind, code});
}

}  // namespace varn
