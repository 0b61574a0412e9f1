#pragma once
// The file operations of downloads and hash checks that the platform's File does not offer:
// block reads for hashing, and the staging file a download appends to. Every call here blocks;
// callers run them on the blocking pool. The Linux implementation is in linux/staging_io.cpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/sys_error.hpp"

namespace varn {

// Opens an existing file for reading without following a link at the last component, and
// hands each block of up to `block_bytes` to `consume` until `expected_size` bytes are read
// (or the file ends first, when it shrank meanwhile). Before anything is read:
// `symlink` for a link at the path, `not_found` when the file is missing, `invalid_data` for
// anything that is not a regular file of exactly `expected_size` bytes.
SysStatus read_file_blocks(const std::filesystem::path& path, std::uint64_t expected_size, std::size_t block_bytes,
                           const std::function<void(std::span<const std::uint8_t>)>& consume);

// A folder held open so that many files beneath it are opened relative to it: a check of
// thousands of files would otherwise have the kernel walk the folder's whole path for each.
// Only reads go through it, so threads share one.
class ReadRoot {
 public:
  ReadRoot() noexcept = default;
  ReadRoot(ReadRoot&& other) noexcept;
  ReadRoot& operator=(ReadRoot&& other) noexcept;
  ReadRoot(const ReadRoot&) = delete;
  ReadRoot& operator=(const ReadRoot&) = delete;
  ~ReadRoot();

  // The folder itself must not be a link (`symlink`) and must be a folder (`not_found`).
  static SysResult<ReadRoot> open(const std::filesystem::path& folder);

 private:
  friend SysStatus read_file_blocks_beneath(const ReadRoot&, std::string_view, std::uint64_t, std::size_t,
                                            const std::function<void(std::span<const std::uint8_t>)>&);
  explicit ReadRoot(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// read_file_blocks of the "/"-separated `relative` beneath `root`, resolved by the kernel in
// one call: a link at any component is `symlink`, a missing component or a parent that is not
// a folder `not_found`, a way out of the root `outside_root`; `unsupported` where the kernel
// cannot resolve that way (callers then take the walk that names each fault).
SysStatus read_file_blocks_beneath(const ReadRoot& root, std::string_view relative, std::uint64_t expected_size,
                                   std::size_t block_bytes,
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
