#pragma once
// Turns a chosen server into a verified game build on disk: the signed manifest from the
// project API, proved and checked against the anti-rollback revision of its release channel,
// every managed file hashed, what is missing or damaged downloaded (bounded, rate-limited,
// resumable), the strict directories re-checked with repair, one file-system sync when anything
// was downloaded, and only then the revision recorded (unless it is already). Progress reaches
// the page through the operation snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "api/server_catalogue.hpp"
#include "auth/session_store.hpp"
#include "base/async.hpp"
#include "builds/build_manifest.hpp"
#include "builds/download_engine.hpp"
#include "builds/download_settings.hpp"
#include "core/error.hpp"
#include "core/operation.hpp"
#include "policy/policy.hpp"

namespace varn {

inline constexpr std::string_view kRevisionsSecretLabel = "revisions";
inline constexpr std::uint64_t kStagingReserveBytes = 67108864;
inline constexpr std::string_view kBuildReadyMessage = "Подпись и SHA-256 сборки проверены. Файлы готовы.";

struct Revision {
  std::uint64_t sequence = 0;
  std::string sha256;
  bool operator==(const Revision&) const = default;
};
// Keyed by release channel.
using RevisionRecord = std::map<std::string, Revision>;

// Lenient inside a Revision (unknown keys skipped; [sequence, sha256] accepted); anything else
// that is not such an object fails as a whole.
JsonResult<RevisionRecord> read_revisions_record(std::string_view text);
// Compact, each Revision as {"sequence":n,"sha256":"..."}.
std::string write_revisions_record(const RevisionRecord& record);

// Only a missing record reads as empty: a storage failure is returned, never taken for "no
// floors", so a failed read can never erase the rollback floors. Unreadable text is
// INVALID_RESPONSE.
Result<RevisionRecord> load_revisions(const std::filesystem::path& secrets_dir);

struct VerifiedBuild {
  BuildManifest manifest;
  std::string manifest_sha256;
  std::filesystem::path instance_dir;
};

struct DownloadRate {
  std::uint64_t bytes_per_second = 0;
  std::optional<std::uint64_t> eta_seconds;
  bool operator==(const DownloadRate&) const = default;
};

// One published update: when it was made and the bytes on disk then.
struct ProgressSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t completed = 0;
};

// The speed is measured over this much of the recent past, so it follows what arrives now and
// falls to 0 once nothing has arrived for that long.
inline constexpr std::chrono::milliseconds kSpeedWindow{3000};

// The rate and time left of the update `now` from the earlier published updates `earlier`
// (oldest first): bytes per second since the newest of them at least kSpeedWindow old, or
// since the oldest while the window is not full yet; 0 while that is under one second, and
// no time left unless at least one byte a second arrives.
DownloadRate download_rate(const std::deque<ProgressSample>& earlier, ProgressSample now, std::uint64_t total);

// The state behind `emit_download_progress`: at most one update per 100 ms (completion always
// passes), the rate over the recent updates (download_rate).
class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressReporter(OperationState& ops, std::function<Clock::time_point()> now = [] { return Clock::now(); });

  void emit_download_progress(std::uint64_t completed, std::uint64_t total);

 private:
  OperationState& ops_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Clock::time_point last_emit_;
  std::deque<ProgressSample> recent_;  // the published updates the rate still needs
};

// While a download queue runs, the page gets the bytes on disk at this pace even when no piece
// arrives, so a stalled download shows its speed falling to 0.
inline constexpr std::chrono::milliseconds kProgressTick{500};

// The pieces an installation needs. The caller owns them and keeps them alive until the
// awaited call returns.
struct InstallPieces {
  OperationState* ops = nullptr;  // snapshot, cancel flag and publisher
  const ApiClient* api = nullptr;
  SharedPolicy policy;
  std::filesystem::path data_dir;
  std::filesystem::path secrets_dir;
  // A copy of the current settings, taken under the caller's lock.
  std::function<DownloadSettings()> download_settings;
  // The installation's own HTTPS client (the release program: build_http_client()).
  std::function<Result<SharedHttpClient>()> make_download_client = [] { return build_http_client(); };
  DownloadTimings timings;
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_disk_space;  // none: the system's
  std::function<std::int64_t()> unix_now;                                              // none: the system clock
};

// Needs the caller to hold the operation flag; publishes "checking" and "downloading" and
// leaves the final state to the caller. Every download task has ended when it returns.
asio::awaitable<Result<VerifiedBuild>> install_build(const InstallPieces& pieces, const Server& server);

// The command body after the caller check: begin_operation, a session proof, the server,
// install_build, then "idle" or the failure, the flag released in both cases.
asio::awaitable<Status> prepare_build(const InstallPieces& pieces, SessionStore& sessions, std::string server_id);

}  // namespace varn
