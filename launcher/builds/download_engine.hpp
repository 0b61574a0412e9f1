#pragma once
// Brings one managed file of a signed build onto the disk: approved source, resumable staging
// file, strict reply checks (status, Content-Range, Content-Encoding, Content-Length, never more
// bytes than signed), the shared rate limit, SHA-256 of the finished file, an atomic move into
// place and a last hash of the installed file. Transient failures get three attempts in all.
// See docs/download-engine.md.

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/http.hpp"
#include "builds/build_manifest.hpp"
#include "builds/staging_io.hpp"
#include "builds/token_bucket.hpp"
#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

inline constexpr std::string_view kStagingFolderName = ".varn-staging";
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::string_view kDownloadCancelledMessage =
    "Операция остановлена. Проверенные файлы сохранены, partial download можно продолжить.";

struct DownloadJob {
  std::uint64_t index = 0;  // position in the manifest's files
  ManifestFile file;
};

using DownloadProgress = std::function<void(std::uint64_t completed, std::uint64_t total)>;
// One slot per manifest file (the bytes known to be on disk for it, one writer each) and their
// sum, kept up to date by every write: progress is reported after every body piece, and adding
// up thousands of slots each time would cost more than the piece itself.
class ProgressCounters {
 public:
  explicit ProgressCounters(std::size_t slots) : slots_(slots) {}
  std::size_t size() const noexcept { return slots_.size(); }
  std::uint64_t get(std::size_t index) const noexcept {
    assert(index < slots_.size());
    return slots_[index].load(std::memory_order_relaxed);
  }
  void set(std::size_t index, std::uint64_t value) noexcept {
    assert(index < slots_.size());
    const std::uint64_t before = slots_[index].exchange(value, std::memory_order_relaxed);
    total_.fetch_add(value - before, std::memory_order_relaxed);  // wraps like the sum itself
  }
  // The sum of every slot, with 64-bit wrapping addition.
  std::uint64_t sum() const noexcept { return total_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::atomic<std::uint64_t>> slots_;
  std::atomic<std::uint64_t> total_{0};
};

struct DownloadTimings {
  // The pause after attempt k is base × 2^k.
  std::chrono::milliseconds retry_backoff_base{1000};
  // A download that keeps receiving bytes is never cut; one that receives none for this long is.
  std::chrono::milliseconds stall_timeout{60000};
  // An attempt whose rate stays below the floor for `rate_floor_over` ends as timed out and the
  // next attempt resumes it: an origin that sends a byte now and then would outlast any stall
  // time-out. Far below any real line, so a slow but steady file is never cut; time the engine
  // holds the transfer back (the rate limit, the disk) is not measured.
  std::size_t rate_floor_bytes_per_second = 1024;
  std::chrono::seconds rate_floor_over{60};
};

// The shared handles of one installation; each engine call gets its own copy.
struct DownloadContext {
  SharedHttpClient client;
  SharedPolicy policy;
  std::shared_ptr<const std::atomic<bool>> cancel_requested;
  std::shared_ptr<const DownloadProgress> progress;
  std::shared_ptr<ProgressCounters> progress_counters;  // one slot per manifest file
  std::shared_ptr<TokenBucket> token_bucket;
  std::filesystem::path staging_dir;
  std::filesystem::path instance_dir;
  std::uint64_t total_bytes = 0;
  DownloadTimings timings;
};

LauncherError download_cancelled_error();

// `<staging_dir>/<sha256>-<index>.part`
std::filesystem::path staging_file_path(const std::filesystem::path& staging_dir, const DownloadJob& job);

// The exact Content-Range a 206 must carry for a resume from `offset` of a `size`-byte file.
std::string expected_content_range(std::uint64_t offset, std::uint64_t size);

// Blocking. Refuses a link, opens (creating it new when nothing is there) for this writer
// alone, refuses a second hard link or anything but a regular file, then cuts it to nothing
// (offset 0) or positions at its end.
Result<StagingFile> open_staging_file(const std::filesystem::path& path, std::uint64_t offset);

// One file, start to finish, from attempt `first_attempt` (0: the first; a later one waits its
// back-off first). Dropping the call leaves the staging file with what was written.
asio::awaitable<Status> download_managed_file(DownloadContext context, DownloadJob job, int first_attempt = 0);

// The two halves of download_managed_file, for a caller that fetches one file while the
// previous one is proved and installed on the blocking pool.
struct StagingWriter;
// Every byte of one file has arrived; the piece that completes it is still to be written,
// together with the proofs.
struct FetchedFile {
  DownloadJob job;
  std::filesystem::path staging;
  std::filesystem::path instance_dir;
  int attempt = 0;                        // the attempt that fetched it
  std::shared_ptr<StagingWriter> writer;  // none: nothing is left to write
  WipedBytes bytes;
};

struct InstallOutcome {
  Status status;
  // The last write failed and attempts are left: fetch again from `attempt + 1`.
  bool fetch_again = false;
};

// The network half: approved source, the attempts and their back-off, the reply checks and
// every write but the last. A cancel that comes after the last byte keeps the bytes staged and
// fails. Never throws.
asio::awaitable<Result<FetchedFile>> fetch_managed_file(DownloadContext context, DownloadJob job, int first_attempt = 0);

// Blocking. The installing half: the last write, the staging file's hash (a mismatch deletes
// it), its code signature where demanded, the target's path, the atomic replace and the
// installed file's hash.
InstallOutcome install_fetched_file(FetchedFile& fetched);

// The file's progress slot says it is whole; called once its installation succeeded.
void count_installed(const DownloadContext& context, const DownloadJob& job);

// The jobs still to start, strictly in manifest order, and the handles each call gets.
struct DownloadQueue {
  std::deque<DownloadJob> jobs;
  DownloadContext context;
};

// The next job in manifest order, or none when the queue is empty.
std::optional<DownloadJob> take_download_job(DownloadQueue& queue);

// The sum of every slot (wrapping), handed to the context's progress callback.
void report_download_progress(const DownloadContext& context);

}  // namespace varn
