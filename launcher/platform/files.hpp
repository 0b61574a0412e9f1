#pragma once
// File-system calls for everything the launcher manages. Symbolic links are never followed
// unless a name says so (`query_entry_following`), folders the launcher creates are private to
// the user (0700) and so are its files (0600).
//
// Failures keep the system's error number in `SysError::code`. A missing entry and a parent
// that is not a folder are both `not_found` (a path through a file names nothing, as on every
// platform we serve); the code still tells ENOTDIR apart for diagnostics.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sys_error.hpp"

namespace varn {

enum class EntryType { regular, directory, symlink, other };

struct EntryInfo {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;  // bytes for a regular file; whatever the system reports otherwise

  bool operator==(const EntryInfo&) const = default;
};

// The entry itself: a symbolic link is reported as `symlink`, never followed.
SysResult<EntryInfo> query_entry(const std::filesystem::path& path);
// The entry a symbolic link at the last component points to (links are followed).
SysResult<EntryInfo> query_entry_following(const std::filesystem::path& path);

// Call these two as `varn::create_directory` / `varn::create_directories`: with a path argument,
// argument-dependent lookup also finds std::filesystem's functions of the same names.
//
// One folder, mode 0700; `already_exists` when anything is at the name.
SysStatus create_directory(const std::filesystem::path& path);
// The folder and every missing parent, each 0700. An existing folder (or a link to one among
// the parents) is fine; a file in the way is `not_directory` (or `already_exists` for the
// last component).
SysStatus create_directories(const std::filesystem::path& path);

// Mode of a file the launcher creates. The umask does not narrow it: it is set exactly.
enum class FileMode {
  owner_only,  // 0600
  executable,  // 0755: the launcher's own executable and the pinned Java
};

// An open file, closed when the object goes. Move-only.
class File {
 public:
  File() noexcept = default;  // a closed file
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const noexcept { return handle_ >= 0; }

  // Writes every byte, continuing after partial writes and interrupted calls.
  SysStatus write_all(std::span<const std::uint8_t> bytes);
  SysStatus write_all(std::string_view text);
  // Flushes the file's data and metadata to the disk.
  SysStatus sync();
  // Everything from the current position to the end; `too_large` when there is more than
  // `max_bytes`, so a file that grows while it is read is still capped.
  SysResult<std::vector<std::uint8_t>> read_all(std::uint64_t max_bytes);
  // The file's current size in bytes.
  SysResult<std::uint64_t> size() const;
  // Closes now and reports a failure of the close (which may carry a delayed write error).
  SysStatus close();

 private:
  friend struct FileHandleAccess;  // the platform implementation's door to the handle
  explicit File(int handle) noexcept : handle_(handle) {}
  int handle_ = -1;
};

// Creates the file, failing with `already_exists` when anything is at the name (a dangling
// symbolic link included: it is never followed). Opened for writing.
SysResult<File> create_new_file(const std::filesystem::path& path, FileMode mode = FileMode::owner_only);
// Opens an existing regular file for reading; a link at the last component is `symlink`, a
// folder `is_directory`, anything else that is not a regular file `other`.
SysResult<File> open_for_read(const std::filesystem::path& path);
// Opens the file for appending, creating it 0600 when it is missing. Every write lands at the
// end of the file, whatever else writes to it; `size()` tells where that end was on opening.
// Renaming the file while it is open is fine (the log rotation does it).
SysResult<File> open_append(const std::filesystem::path& path);

enum class Durability {
  write_through,  // the source's data, then the folder entry, are on the disk before returning
  deferred,       // the caller flushes a whole batch later with `sync_filesystem`
};

// Moves `source` over `destination` in one step (a reader sees the old file or the new one).
// Both must lie on one file system: across two, `cross_device`, and the source stays where it
// was. Neither name is followed if it is a symbolic link; the link itself would be moved or
// replaced, so callers that must refuse links test for them first.
SysStatus replace_file_atomically(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  Durability durability = Durability::write_through);
// A plain rename that replaces an existing `to` (the log rotation); nothing is flushed.
SysStatus rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file or a symbolic link (never what it points to); `not_found` when missing,
// `is_directory` for a folder.
SysStatus remove_file(const std::filesystem::path& path);
// Removes an empty folder; `not_found` when missing.
SysStatus remove_empty_directory(const std::filesystem::path& path);
// Flushes everything written on the file system that holds `path`: one call after a batch of
// `Durability::deferred` replaces costs far less than a flush per file.
SysStatus sync_filesystem(const std::filesystem::path& path);
// Flushes a folder's own entries (a rename or removal inside it) to the disk.
SysStatus sync_folder(const std::filesystem::path& folder);
// Bytes available to this user on the file system that holds `path`.
SysResult<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// What `open_beneath` opens the file for.
enum class OpenIntent {
  read,              // an existing regular file
  create_new_write,  // a new file (0600); `already_exists` when the name is taken
  write_existing,    // an existing regular file, for writing from its start, not truncated
  append,            // appending; created 0600 when missing
};

// Opens `relative` ("/"-separated) beneath the folder `root` with no check-then-use race: no
// component may be a symbolic link (`symlink`); an absolute path, a ".." component, an empty
// or "." component or a NUL byte is refused (`outside_root`) before anything is opened. `root`
// itself is taken as given (its ancestors are not examined) but must not be a link.
SysResult<File> open_beneath(const std::filesystem::path& root, std::string_view relative, OpenIntent intent);

}  // namespace varn
