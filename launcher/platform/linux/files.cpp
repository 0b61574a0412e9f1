/*
 * Wraps Linux file calls so that failures come back as a SysError rather than an exception. The
 * opening functions hold a raw descriptor in a UniqueFd while they check it, then release it into
 * a File, which closes it in turn; a failure on the way closes it too. Paths beneath a root are
 * split and vetted first, then opened by openat2 or, where that is refused, by a walk one
 * component at a time. Both routes share flags_for and finish_open, so an intent means the same on
 * either.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "platform/linux/file_handle.hpp"

namespace varn {

// The raw number travels with the kind, so an errno that falls to `other`, such as ENOTEMPTY, can
// still be told apart by its code.
SysError sys_error_from_errno(int error_number) noexcept {
  SysErrorKind kind = SysErrorKind::other;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:  // a parent that is a file: the path names nothing
      kind = SysErrorKind::not_found;
      break;
    case EEXIST:
      kind = SysErrorKind::already_exists;
      break;
    case EISDIR:
      kind = SysErrorKind::is_directory;
      break;
    case ELOOP:   // O_NOFOLLOW met a link, or RESOLVE_NO_SYMLINKS did
    case EMLINK:  // what some systems give O_NOFOLLOW instead
      kind = SysErrorKind::symlink;
      break;
    case EACCES:
    case EPERM:
      kind = SysErrorKind::access_denied;
      break;
    case EXDEV:
      kind = SysErrorKind::cross_device;
      break;
    case EFBIG:
      kind = SysErrorKind::too_large;
      break;
    case ETIMEDOUT:
      kind = SysErrorKind::timed_out;
      break;
    case ENOSYS:
    case EOPNOTSUPP:
      kind = SysErrorKind::unsupported;
      break;
    default:
      break;
  }
  return SysError{kind, error_number};
}

// Closes what is held before taking the new descriptor, so the argument must not be the descriptor
// already held. With the default of -1 this simply closes.
void UniqueFd::reset(int descriptor) noexcept {
  if (fd_ >= 0) ::close(fd_);  // Linux frees the descriptor even when close reports EINTR
  fd_ = descriptor;
}

namespace {

// For a link examined with lstat the size is the length of its target text, not the size of the
// file it leads to.
EntryInfo entry_info_from(const struct stat& st) {
  EntryType type = EntryType::other;
  if (S_ISREG(st.st_mode)) {
    type = EntryType::regular;
  } else if (S_ISDIR(st.st_mode)) {
    type = EntryType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    type = EntryType::symlink;
  }
  return EntryInfo{type, static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size)};
}

// Opening with O_NONBLOCK keeps a FIFO or device at the name from stalling us; once the entry
// is known to be a regular file the flag is dropped again.
SysStatus require_regular_and_block(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return sys_fail(SysErrorKind::is_directory, EISDIR);
  if (!S_ISREG(st.st_mode)) return sys_fail(SysErrorKind::other);
  // F_SETFL replaces the whole set of status flags, so the present ones are read first; otherwise
  // clearing O_NONBLOCK would also drop O_APPEND from a log.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return sys_fail_errno(errno);
  return {};
}

mode_t mode_bits(FileMode mode) { return mode == FileMode::executable ? 0755 : 0600; }

// A trailing slash leaves a path without a filename, so parent_path only strips the slash: "a/b/"
// becomes "a/b". The root has no filename either and is its own parent; the comparison with
// root_path ends the loop there.
std::filesystem::path without_trailing_separators(std::filesystem::path path) {
  while (!path.empty() && !path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

// A bare name such as "settings" has an empty parent, which open would refuse, so the current
// folder is named as "." instead.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = without_trailing_separators(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The open call's arguments for one intent; check_regular says whether finish_open must still find
// out what kind of entry was opened.
struct IntentFlags {
  int flags;
  mode_t mode;
  bool check_regular;
};

// create_new_write skips the regular-file check because O_CREAT with O_EXCL succeeds only by
// making a new regular file. The intents that may meet an existing entry carry O_NONBLOCK until
// that check is done. An intent outside the listed ones opens for reading.
IntentFlags flags_for(OpenIntent intent) {
  constexpr int common = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  switch (intent) {
    case OpenIntent::read:
      return {O_RDONLY | O_NONBLOCK | common, 0, true};
    case OpenIntent::create_new_write:
      return {O_WRONLY | O_CREAT | O_EXCL | common, 0600, false};
    case OpenIntent::write_existing:
      return {O_WRONLY | O_NONBLOCK | common, 0, true};
    case OpenIntent::append:
      return {O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | common, 0600, true};
  }
  return {O_RDONLY | O_NONBLOCK | common, 0, true};
}

// The relative path as its components; a path that could leave the root or is malformed is
// refused before anything is opened.
SysResult<std::vector<std::string_view>> split_beneath(std::string_view relative) {
  std::vector<std::string_view> parts;
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
    return sys_fail(SysErrorKind::outside_root);
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part covers doubled and trailing slashes alike: "a/b/" yields "a", "b" and then "",
    // and is refused. ".." is refused even where it would stay inside, as in "a/../b".
    if (part.empty() || part == "." || part == "..") return sys_fail(SysErrorKind::outside_root);
    // The parts are views into the caller's text, which must outlive them.
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The root as an O_PATH descriptor: it may be any folder we can search, but not a link.
SysResult<UniqueFd> open_root(const std::filesystem::path& root) {
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the link has to be
  // recognised by fstat below.
  UniqueFd fd(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sys_fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail_errno(errno);
  if (S_ISLNK(st.st_mode)) return sys_fail(SysErrorKind::symlink, ELOOP);
  if (!S_ISDIR(st.st_mode)) return sys_fail(SysErrorKind::not_found, ENOTDIR);
  return fd;
}

// Takes ownership of the descriptor at once, so every failing return closes it. A newly created
// file gets its mode set again, since the umask may have narrowed what openat applied.
SysResult<File> finish_open(int raw_fd, const IntentFlags& how, OpenIntent intent) {
  UniqueFd fd(raw_fd);
  if (how.check_regular) {
    auto regular = require_regular_and_block(fd.get());
    if (!regular) return std::unexpected(regular.error());
  } else if (intent == OpenIntent::create_new_write && ::fchmod(fd.get(), how.mode) != 0) {
    return sys_fail_errno(errno);
  }
  return FileHandleAccess::adopt(fd.release());
}

}  // namespace

// A rename or a new name lives in the folder, not in the file, so syncing the file alone does not
// make the name survive a crash.
SysStatus sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sys_fail_errno(errno);
  if (::fsync(fd.get()) != 0) return sys_fail_errno(errno);
  return {};
}

// ---- File

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

// One write may take only part of the span, so the rest is offered again until nothing is left. On
// failure some of the bytes may already be in the file.
SysStatus File::write_all(std::span<const std::uint8_t> bytes) {
  if (handle_ < 0) return sys_fail(SysErrorKind::other, EBADF);
  while (!bytes.empty()) {
    ssize_t written = ::write(handle_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return sys_fail_errno(errno);
    }
    // No progress on a non-empty span would repeat for ever, so it is turned into an error.
    if (written == 0) return sys_fail(SysErrorKind::other, EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

SysStatus File::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SysStatus File::sync() {
  if (handle_ < 0) return sys_fail(SysErrorKind::other, EBADF);
  if (::fsync(handle_) != 0) return sys_fail_errno(errno);
  return {};
}

// Reads from the current position to the end, or fails with too_large and returns no partial data.
// The reported size only sets the first buffer, as the file may grow or shrink while it is read.
SysResult<std::vector<std::uint8_t>> File::read_all(std::uint64_t max_bytes) {
  // The largest value is kept as it is, because adding one would wrap to zero.
  if (handle_ < 0) return sys_fail(SysErrorKind::other, EBADF);
  // One byte past the cap is read to tell "exactly the cap" from "more than the cap".
  const std::uint64_t limit = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  std::uint64_t hint = 0;
  if (auto known = size(); known) hint = *known;
  constexpr std::uint64_t kFirstChunk = 64 * 1024;
  constexpr std::uint64_t kLargestFirstBuffer = std::uint64_t{1} << 30;
  // The spare byte lets the end of the file show up without growing the buffer. Ten bytes under a
  // cap of 10 give min(11, 11, 2^30) = 11: one read fetches 10, the next has one byte of room and
  // returns 0. Under a cap of 9 the buffer is 10, and filling it proves the file too large.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min({hint + 1, limit, kLargestFirstBuffer})));
  if (bytes.size() < kFirstChunk) bytes.resize(static_cast<std::size_t>(std::min(kFirstChunk, limit)));
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (used > max_bytes) return sys_fail(SysErrorKind::too_large);
      // The buffer must really grow here, since a read into no room returns 0 and would pass for
      // the end of the file. Under a finite cap a buffer filled to the limit has already failed as
      // too_large, so one that is full here is still below it.
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, limit)));
    }
    ssize_t got = ::read(handle_, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys_fail_errno(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used > max_bytes) return sys_fail(SysErrorKind::too_large);
  }
  bytes.resize(used);
  return bytes;
}

SysResult<std::uint64_t> File::size() const {
  if (handle_ < 0) return sys_fail(SysErrorKind::other, EBADF);
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return sys_fail_errno(errno);
  return static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
}

// Unlike the destructor, this reports what close says, which can include a late write error. The
// handle is given up before the result is known, so a second call does nothing and succeeds, and
// the descriptor is not closed twice.
SysStatus File::close() {
  if (handle_ < 0) return {};
  int result = ::close(std::exchange(handle_, -1));
  if (result != 0 && errno != EINTR) return sys_fail_errno(errno);
  return {};
}

// ---- entries and folders

SysResult<EntryInfo> query_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys_fail_errno(errno);
  return entry_info_from(st);
}

SysResult<EntryInfo> query_entry_following(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys_fail_errno(errno);
  return entry_info_from(st);
}

SysStatus create_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return sys_fail_errno(errno);
  return {};
}

// Climbs by recursion to the nearest existing ancestor, then makes the levels on the way back:
// with only "a" present, "a/b/c" makes "a/b" and then "a/b/c". Levels made before a failure stay.
SysStatus create_directories(const std::filesystem::path& requested) {
  std::filesystem::path path = without_trailing_separators(requested);
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sys_fail(SysErrorKind::already_exists, EEXIST);
  }
  // Handled here because the general mapping would turn ENOTDIR into not_found, hiding that a file
  // stands where a parent folder is needed.
  if (errno == ENOTDIR) return sys_fail(SysErrorKind::not_directory, ENOTDIR);
  if (errno != ENOENT) return sys_fail_errno(errno);

  std::filesystem::path parent = path.parent_path();
  // An empty parent means the current folder, and the root is its own parent; either would make
  // the recursion pointless or endless.
  if (!parent.empty() && parent != path) {
    auto made = varn::create_directories(parent);
    if (!made) {
      // Something other than a folder in the parent's place is in the way of this path.
      if (made.error().kind == SysErrorKind::already_exists) return sys_fail(SysErrorKind::not_directory, ENOTDIR);
      return made;
    }
  }
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Saved now because the stat below overwrites errno, and the mkdir failure is the one to report.
  int failure = errno;
  // Another process may have made it between our test and our mkdir.
  if (failure == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return sys_fail_errno(failure);
}

// ---- opening

SysResult<File> create_new_file(const std::filesystem::path& path, FileMode mode) {
  // O_EXCL also refuses a name held by a link, even a dangling one, so nothing is created at the
  // link's target.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode_bits(mode)));
  if (!fd.valid()) return sys_fail_errno(errno);
  // The umask may have taken bits away; the launcher's modes are exact.
  if (::fchmod(fd.get(), mode_bits(mode)) != 0) {
    // Kept before the close and unlink, which may change errno. The name is removed because this
    // call created it, and a file with the wrong mode must not stay behind.
    int failure = errno;
    fd.reset();
    ::unlink(path.c_str());
    return sys_fail_errno(failure);
  }
  return FileHandleAccess::adopt(fd.release());
}

SysResult<File> open_for_read(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return sys_fail_errno(errno);
  auto regular = require_regular_and_block(fd.get());
  if (!regular) return std::unexpected(regular.error());
  return FileHandleAccess::adopt(fd.release());
}

// Creates a missing file with 0600, less whatever the umask takes; an existing file keeps its own
// mode. O_APPEND puts each write at the end at that moment, so several open handles do not
// overwrite one another.
SysResult<File> open_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) return sys_fail_errno(errno);
  auto regular = require_regular_and_block(fd.get());
  if (!regular) return std::unexpected(regular.error());
  return FileHandleAccess::adopt(fd.release());
}

// ---- moving and removing

SysStatus replace_file_atomically(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  Durability durability) {
  {
    // Opened even for deferred durability, since this is what refuses a link, a folder or a
    // missing source before the destination is touched.
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return sys_fail_errno(errno);
    auto regular = require_regular_and_block(fd.get());
    if (!regular) return regular;
    // The data must be on the disk before the name points at it, or a crash could leave a
    // complete-looking name over a short file.
    if (durability == Durability::write_through && ::fsync(fd.get()) != 0) return sys_fail_errno(errno);
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) return sys_fail_errno(errno);
  // The rename has already happened by now, so an error from here means the new name may not be
  // durable, not that the old file is still in place.
  if (durability == Durability::write_through) return sync_folder(folder_of(destination));
  return {};
}

SysStatus rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_fail_errno(errno);
  return {};
}

SysStatus remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return sys_fail_errno(errno);
  return {};
}

SysStatus remove_empty_directory(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return sys_fail_errno(errno);
  return {};
}

// Any entry will do, as syncfs flushes the whole file system that holds it; O_NONBLOCK keeps a
// FIFO at the path from stalling the open.
SysStatus sync_filesystem(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return sys_fail_errno(errno);
  if (::syncfs(fd.get()) != 0) return sys_fail_errno(errno);
  return {};
}

SysResult<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return sys_fail_errno(errno);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. Both are widened first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// ---- beneath a root

namespace platform_detail {

SysResult<File> open_beneath_by_walk(const std::filesystem::path& root, std::string_view relative, OpenIntent intent) {
  auto parts = split_beneath(relative);
  if (!parts) return std::unexpected(parts.error());
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  UniqueFd folder = std::move(*root_fd);
  // Stops before the last component, which is opened with the intent's own flags below. A single
  // name skips the loop and opens straight in the root.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    std::string name((*parts)[i]);
    // Each step holds the folder it came from, so a component swapped for a link after we
    // looked at it cannot redirect the walk.
    UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return sys_fail_errno(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return sys_fail_errno(errno);
    if (S_ISLNK(st.st_mode)) return sys_fail(SysErrorKind::symlink, ELOOP);
    if (!S_ISDIR(st.st_mode)) return sys_fail(SysErrorKind::not_found, ENOTDIR);
    // Closes the previous folder, so the walk holds at most two folder descriptors however deep
    // the path is.
    folder = std::move(next);
  }
  IntentFlags how = flags_for(intent);
  std::string last(parts->back());
  int fd = ::openat(folder.get(), last.c_str(), how.flags, how.mode);
  if (fd < 0) return sys_fail_errno(errno);
  return finish_open(fd, how, intent);
}

}  // namespace platform_detail

// Splits the path even though openat2 gets it whole: the kernel would accept "a/../b" or "a//b",
// and both routes must refuse the same paths. The parts themselves are used only by the walk.
SysResult<File> open_beneath(const std::filesystem::path& root, std::string_view relative, OpenIntent intent) {
  auto parts = split_beneath(relative);
  if (!parts) return std::unexpected(parts.error());
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());

  IntentFlags how = flags_for(intent);
  // Zeroed because openat2 rejects settings it does not expect; for the same reason flags_for
  // gives mode 0 wherever O_CREAT is absent.
  struct open_how request {};
  request.flags = static_cast<std::uint64_t>(how.flags);
  request.mode = how.mode;
  request.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string text(relative);
  long fd = -1;
  // EAGAIN is the kernel asking for a retry after a concurrent rename; a few tries suffice.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = ::syscall(SYS_openat2, root_fd->get(), text.c_str(), &request, sizeof request);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  if (fd < 0) {
    int failure = errno;
    // Kernels before 5.6 lack openat2, and some sandboxes filter it (with ENOSYS or EPERM); the
    // walk gives the same answers, a genuine EPERM included.
    if (failure == ENOSYS || failure == EPERM) return platform_detail::open_beneath_by_walk(root, relative, intent);
    // Under RESOLVE_BENEATH this errno means the path tried to leave the root, so the general
    // mapping to cross_device would mislead.
    if (failure == EXDEV) return sys_fail(SysErrorKind::outside_root, EXDEV);
    return sys_fail_errno(failure);
  }
  return finish_open(static_cast<int>(fd), how, intent);
}

}  // namespace varn
