#include "builds/staging_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace varn {
namespace {

SysError from_errno(int number) {
  switch (number) {
    case ENOENT: return {SysErrorKind::not_found, number};
    case ENOTDIR: return {SysErrorKind::not_found, number};
    case EEXIST: return {SysErrorKind::already_exists, number};
    case EISDIR: return {SysErrorKind::is_directory, number};
    case ELOOP: return {SysErrorKind::symlink, number};
    case EACCES:
    case EPERM: return {SysErrorKind::access_denied, number};
    case EXDEV: return {SysErrorKind::cross_device, number};
    default: return {SysErrorKind::other, number};
  }
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// What follows the open of a file to hash: its type and size, then its blocks to the end.
SysStatus read_open_file(const Fd& fd, std::uint64_t expected_size, std::size_t block_bytes,
                         const std::function<void(std::span<const std::uint8_t>)>& consume) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected_size) {
    return sys_fail(SysErrorKind::invalid_data);
  }
  // A file that one block holds is read by one call; the hint would only cost a system call.
  if (expected_size > block_bytes) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per thread, kept: a fresh zeroed block per file cost more than hashing a small one.
  thread_local std::vector<std::uint8_t> block;
  if (block.size() < block_bytes) block.resize(block_bytes);
  // Reads stop at the size just checked: asking once more only to be told "end of file" was
  // one system call in five for a small file. A file that shrank meanwhile ends early, and its
  // shorter content is what the caller judges.
  std::uint64_t left = expected_size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_bytes));
    const ssize_t got = ::read(fd.get(), block.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (got == 0) return {};
    consume(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  return {};
}

// Flags of every open for hashing: no link followed, and a FIFO cannot block the open.
constexpr int kHashOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

SysStatus read_file_blocks(const std::filesystem::path& path, std::uint64_t expected_size, std::size_t block_bytes,
                           const std::function<void(std::span<const std::uint8_t>)>& consume) {
  const int raw = ::open(path.c_str(), kHashOpenFlags);
  if (raw < 0) return std::unexpected(from_errno(errno));
  return read_open_file(Fd(raw), expected_size, block_bytes, consume);
}

ReadRoot::ReadRoot(ReadRoot&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ReadRoot& ReadRoot::operator=(ReadRoot&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReadRoot::~ReadRoot() {
  if (fd_ >= 0) ::close(fd_);
}

SysResult<ReadRoot> ReadRoot::open(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(from_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(from_errno(errno));
  if (S_ISLNK(info.st_mode)) return sys_fail(SysErrorKind::symlink, ELOOP);
  if (!S_ISDIR(info.st_mode)) return sys_fail(SysErrorKind::not_found, ENOTDIR);
  return ReadRoot(fd.release());
}

SysStatus read_file_blocks_beneath(const ReadRoot& root, std::string_view relative, std::uint64_t expected_size,
                                   std::size_t block_bytes,
                                   const std::function<void(std::span<const std::uint8_t>)>& consume) {
  if (root.fd_ < 0 || relative.empty() || relative.find('\0') != std::string_view::npos) {
    return sys_fail(SysErrorKind::unsupported);
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(kHashOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string text(relative);
  const long raw = ::syscall(SYS_openat2, root.fd_, text.c_str(), &how, sizeof how);
  if (raw < 0) {
    switch (errno) {
      case ELOOP: return sys_fail(SysErrorKind::symlink, ELOOP);
      case ENOENT:
      case ENOTDIR: return sys_fail(SysErrorKind::not_found, errno);
      case EXDEV: return sys_fail(SysErrorKind::outside_root, EXDEV);
      // Missing or filtered openat2, or a rename racing the lookup (EAGAIN).
      case ENOSYS:
      case EPERM:
      case EAGAIN: return sys_fail(SysErrorKind::unsupported, errno);
      default: return std::unexpected(from_errno(errno));
    }
  }
  return read_open_file(Fd(static_cast<int>(raw)), expected_size, block_bytes, consume);
}

StagingFile::StagingFile(StagingFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

SysStatus StagingFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (put == 0) return sys_fail(SysErrorKind::other);
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

SysStatus StagingFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(from_errno(errno));
  return {};
}

std::expected<StagingFile, std::pair<StagingOpenFault, SysError>> StagingFile::open(const std::filesystem::path& path,
                                                                                    bool create_new,
                                                                                    std::uint64_t offset) {
  using Failure = std::pair<StagingOpenFault, SysError>;
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create_new) flags |= O_CREAT | O_EXCL;
  const int raw = ::open(path.c_str(), flags, 0600);
  if (raw < 0) {
    const int number = errno;
    // O_NOFOLLOW on a link, or a folder opened for writing, is a special entry, not an I/O fault.
    if (number == ELOOP || number == EISDIR) return std::unexpected(Failure{StagingOpenFault::shared_or_special, from_errno(number)});
    return std::unexpected(Failure{StagingOpenFault::failed, from_errno(number)});
  }
  Fd fd(raw);
  // Share mode 0 has no direct counterpart; an exclusive lock keeps out every cooperating writer.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(Failure{StagingOpenFault::failed, from_errno(errno)});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(Failure{StagingOpenFault::shared_or_special, from_errno(errno)});
  if (info.st_nlink != 1 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return std::unexpected(Failure{StagingOpenFault::shared_or_special, SysError{SysErrorKind::other, 0}});
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(Failure{StagingOpenFault::not_regular, SysError{SysErrorKind::other, 0}});
  // O_NONBLOCK kept a FIFO or device from hanging the open; on a regular file Linux ignores it
  // (writes to one always block), so it stays set rather than costing two more system calls.
  if (offset != 0) {
    if (::lseek(fd.get(), 0, SEEK_END) < 0) return std::unexpected(Failure{StagingOpenFault::failed, from_errno(errno)});
  } else if (!create_new && ::ftruncate(fd.get(), 0) != 0) {  // a file made just now is empty
    return std::unexpected(Failure{StagingOpenFault::failed, from_errno(errno)});
  }
  return StagingFile(fd.release());
}

SysStatus make_file_executable(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::unexpected(from_errno(errno));
  Fd fd(raw);
  if (::fchmod(fd.get(), 0755) != 0) return std::unexpected(from_errno(errno));
  return {};
}

}  // namespace varn
