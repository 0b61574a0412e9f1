#pragma once
// The file operations of downloads and hash checks that the platform's File does not offer:
// block reads for hashing, and the staging file a download appends to. Every call here blocks;
// callers run them on the blocking pool. The Linux implementation is in linux/staging_io.cpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "platform/sys_error.hpp"

namespace varn {

// Opens an existing file for reading without following a link at the last component, and
// hands each block of up to `block_bytes` to `consume` until the end. Before anything is read:
// `symlink` for a link at the path, `not_found` when the file is missing, `invalid_data` for
// anything that is not a regular file of exactly `expected_size` bytes.
SysStatus read_file_blocks(const std::filesystem::path& path, std::uint64_t expected_size, std::size_t block_bytes,
                           const std::function<void(std::span<const std::uint8_t>)>& consume);

enum class StagingOpenFault {
  failed,             // the open itself (or the later seek or truncate) failed
  shared_or_special,  // more than one link, a folder or a link: never written through
  not_regular,
};

// A staging file opened for this process alone: an advisory exclusive lock keeps a second
// writer (another launcher, another job) out while the download runs.
class StagingFile {
 public:
  StagingFile() noexcept = default;
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  bool is_open() const noexcept { return fd_ >= 0; }
  SysStatus write_all(std::span<const std::uint8_t> bytes);
  // Closes now; a delayed write error surfaces here.
  SysStatus close();

  // `create_new`: the name must be free (fails if something appeared since it was looked at).
  // `offset` 0 cuts the file to nothing; otherwise writes go to its end.
  static std::expected<StagingFile, std::pair<StagingOpenFault, SysError>> open(const std::filesystem::path& path,
                                                                                bool create_new, std::uint64_t offset);

 private:
  explicit StagingFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// Sets the mode of an existing file to 0755 (the pinned Java must be executable), not
// following a link at the last component.
SysStatus make_file_executable(const std::filesystem::path& path);

}  // namespace varn
