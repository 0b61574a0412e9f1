#pragma once
// Shared by the Linux implementations only: the door to a File's descriptor and the one
// mapping from errno to the platform's error kinds.

#include "platform/files.hpp"
#include "platform/sys_error.hpp"

namespace varn {

struct FileHandleAccess {
  static File adopt(int descriptor) noexcept { return File(descriptor); }
  static int native(const File& file) noexcept { return file.handle_; }
};

SysError sys_error_from_errno(int error_number) noexcept;
inline std::unexpected<SysError> sys_fail_errno(int error_number) noexcept {
  return std::unexpected(sys_error_from_errno(error_number));
}

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int descriptor) noexcept : fd_(descriptor) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int descriptor = fd_;
    fd_ = -1;
    return descriptor;
  }
  void reset(int descriptor = -1) noexcept;

 private:
  int fd_ = -1;
};

namespace platform_detail {
// The component walk that `open_beneath` falls back to when openat2 is missing; exposed so
// that the tests run it on kernels that have openat2.
SysResult<File> open_beneath_by_walk(const std::filesystem::path& root, std::string_view relative, OpenIntent intent);
}  // namespace platform_detail

}  // namespace varn
