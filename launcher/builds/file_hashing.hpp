#pragma once
// Whether a file on disk is exactly a manifest entry: its size, then the SHA-256 of its whole
// content. The one file check of installations, downloads and the integrity re-check.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "builds/build_manifest.hpp"
#include "core/error.hpp"

namespace varn {

inline constexpr std::size_t kHashBlockBytes = 65536;

// Blocking. A link at the path is PATH_REPARSE_POINT; a missing file, something that is not a
// regular file, or a file of another size is false; failing to examine, open or read it is
// FILESYSTEM_ERROR; otherwise whether the lower-case hex digest equals `sha256` byte for byte.
Result<bool> file_matches_sha256(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

// file_matches_sha256 against the entry, on the blocking pool of the calling coroutine's run time.
asio::awaitable<Result<bool>> hash_file_sha256(const std::filesystem::path& path, const ManifestFile& file);

struct HashCheck {
  std::filesystem::path path;  // the file, or with `relative` the root it is resolved under
  std::uint64_t size = 0;
  std::string sha256;
  // When set, the check first resolves this managed path under `path` (resolve_managed_path
  // with `create_parents`), on the pool like the hash; a failure there is the check's answer.
  std::optional<std::string> relative;
  bool create_parents = false;
};

// How many checks an installation and the integrity re-check hash at once: one for each hardware
// thread (at least two). The verify benchmark asks it too, so it measures what a player's
// machine runs.
std::size_t hash_parallelism();

// Hashes every check on `pool`, at most `parallelism` at once, started in the given order. The
// workers own copies of what they need, so an abandoned wait leaves nothing dangling.
// A check starts only while `stop` is clear and no earlier-started check has failed; one that
// never started is none. So, walking the answers in order, the first that is an error or none
// is the first failure in manifest order (none meaning the stop flag ended it).
asio::awaitable<std::vector<std::optional<Result<bool>>>> hash_files_sha256(asio::thread_pool& pool,
                                                                            std::vector<HashCheck> checks,
                                                                            std::size_t parallelism,
                                                                            std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace varn
