#include "builds/build_installation.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/uuid.hpp"
#include "builds/file_hashing.hpp"
#include "builds/signed_manifest.hpp"
#include "builds/strict_directories.hpp"
#include "core/managed_paths.hpp"
#include "core/protected_secrets.hpp"
#include "core/system_helpers.hpp"
#include "platform/files.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kProgressMessage = "Проверяем и восстанавливаем файлы официальной сборки.";

LauncherError cancelled_short() { return launcher_error_recoverable("OPERATION_CANCELLED", "Операция остановлена."); }

// The state the workers of one queue share. Only touched on the queue's strand.
struct QueueRun {
  static constexpr std::size_t kNoLane = static_cast<std::size_t>(-1);

  DownloadQueue queue;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;  // one per worker
  std::vector<bool> working;
  std::size_t working_count = 0;
  std::size_t installing = 0;  // installing jobs on the pool
  std::optional<LauncherError> first_failure;
  std::optional<OneShotSender<bool>> all_ended;

  // The first failure cancels every lane still working but `slot`, the one that reports it
  // from its own frame; an installing job reports with kNoLane, so its own lane, which may be
  // fetching the next file by then, is cancelled too.
  void record(std::size_t slot, Status result) {
    if (result || first_failure) return;
    first_failure = std::move(result.error());
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (i != slot && working[i]) signals[i]->emit(asio::cancellation_type::terminal);
    }
  }

  // The queue has answered once every lane and every installing job has ended, so no staging
  // write or replace happens after the answer.
  void end_if_idle() {
    if (working_count != 0 || installing != 0) return;
    std::optional<OneShotSender<bool>> ended;
    std::swap(ended, all_ended);
    if (ended) ended->send(true);
  }
};

// Starts a fetched file's installing job on the pool, out of its lane's frame: its end is
// counted by the queue, not by the lane, so a lane cancelled meanwhile cannot answer for it.
// The outcome goes to the lane, which fetches the file again when the last write failed.
OneShotReceiver<InstallOutcome> start_install(const std::shared_ptr<QueueRun>& run, const asio::any_io_executor& strand,
                                              FetchedFile fetched) {
  auto [sender, receiver] = make_one_shot<InstallOutcome>();
  DownloadJob job = fetched.job;
  auto install = [fetched = std::move(fetched)]() mutable { return install_fetched_file(fetched); };
  auto ended = [run, job = std::move(job), sender = std::move(sender)](std::exception_ptr failure,
                                                                     InstallOutcome outcome) mutable {
    --run->installing;
    if (failure) outcome = InstallOutcome{fail(filesystem_error()), false};
    if (!outcome.fetch_again) {
      if (outcome.status) count_installed(run->queue.context, job);
      run->record(QueueRun::kNoLane, outcome.status);
    }
    sender.send(std::move(outcome));
    run->end_if_idle();
  };
  ++run->installing;
  asio::co_spawn(strand, on_blocking_pool(std::move(install)), std::move(ended));
  return std::move(receiver);
}

// One of the `concurrency` lanes: takes the next job in queue order, fetches it, and while
// that file is proved and installed on the pool, fetches the next one. A lane holds at most one
// download and one installing job, and the next file's install starts only after the previous
// one has ended.
asio::awaitable<void> download_worker(std::shared_ptr<QueueRun> run, std::size_t slot) {
  struct Installing {
    DownloadJob job;
    int attempt = 0;
    OneShotReceiver<InstallOutcome> outcome;
  };
  std::optional<Installing> previous;
  for (;;) {
    std::optional<DownloadJob> job;
    if (!run->first_failure) job = take_download_job(run->queue);
    std::optional<Result<FetchedFile>> fetched;
    if (job) fetched.emplace(co_await fetch_managed_file(run->queue.context, std::move(*job)));
    if (previous) {
      std::optional<InstallOutcome> outcome = co_await previous->outcome.receive();
      if (outcome && outcome->fetch_again && !run->first_failure) {
        // Rare (a failed last write): the file is fetched again alone in this lane.
        Status again = co_await download_managed_file(run->queue.context, std::move(previous->job), previous->attempt + 1);
        run->record(slot, std::move(again));
      }
      previous.reset();
    }
    if (!fetched) break;
    if (!*fetched) {
      run->record(slot, fail(std::move(fetched->error())));
      break;
    }
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    FetchedFile& file = **fetched;
    Installing next{file.job, file.attempt, start_install(run, strand, std::move(file))};
    previous.emplace(std::move(next));
  }
}

// A stalled download sends no pieces, and so reports nothing of its own: the bytes on disk are
// reported on every tick too, and the rate falls while nothing arrives.
asio::awaitable<void> report_progress_while_running(std::shared_ptr<QueueRun> run) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kProgressTick);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // the queue has ended
    report_download_progress(run->queue.context);
  }
}

// Runs the queue with at most `concurrency` downloads in flight. The first failure stops new
// starts, cancels the calls in flight and waits until every one has ended, so no staging write
// happens after the installation has answered. Runs on one strand with its workers, so the
// cancellation signals are emitted from the same serial context the calls run in.
asio::awaitable<Status> run_download_queue(DownloadQueue queue, std::size_t concurrency) {
  auto run = std::make_shared<QueueRun>();
  const std::size_t workers = std::min(concurrency, queue.jobs.size());
  run->queue = std::move(queue);
  if (workers == 0) co_return Status{};
  auto [sender, receiver] = make_one_shot<bool>();
  run->all_ended.emplace(std::move(sender));
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t slot = 0; slot < workers; ++slot) {
    run->signals.push_back(std::make_unique<asio::cancellation_signal>());
    run->working.push_back(true);
  }
  run->working_count = workers;
  for (std::size_t slot = 0; slot < workers; ++slot) {
    auto ended = [run, slot](std::exception_ptr failure) {
      if (failure) run->record(slot, fail(filesystem_error()));
      run->working[slot] = false;
      --run->working_count;
      run->end_if_idle();
    };
    asio::co_spawn(executor, download_worker(run, slot),
                   asio::bind_cancellation_slot(run->signals[slot]->slot(), std::move(ended)));
  }
  // Every worker and installing job ends on its own (a failure cancels the others), so this
  // wait completes; the ticks end with it.
  auto all_ended = receiver.receive();
  auto ticks = report_progress_while_running(run);
  co_await (std::move(all_ended) || std::move(ticks));
  if (run->first_failure) co_return fail(std::move(*run->first_failure));
  co_return Status{};
}

Result<VerifiedManifest> verify_manifest(const InstallPieces& pieces, std::string_view body) {
  if (pieces.unix_now) return verify_signed_manifest_at(body, *pieces.policy, 0, pieces.unix_now());
  return verify_signed_manifest(body, *pieces.policy, 0);
}

Status validate_again(const InstallPieces& pieces, const BuildManifest& manifest, std::uint64_t floor) {
  if (pieces.unix_now) return validate_build_manifest_at(manifest, *pieces.policy, floor, pieces.unix_now());
  return validate_build_manifest(manifest, *pieces.policy, floor);
}

}  // namespace

JsonResult<RevisionRecord> read_revisions_record(std::string_view text) {
  // A member of a Revision outside its two fields is skipped with whatever it holds; a channel
  // given twice is refused like any repeat at a level that is read.
  JsonReadOptions options;
  options.duplicates = DuplicateKeys::keep;
  auto parsed = parse_json_strict(text, options);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(JsonError{"revisions: not an object"});
  RevisionRecord record;
  for (const auto& [channel, value] : parsed->items()) {
    if (record.contains(channel)) return std::unexpected(JsonError{"revisions: channel given twice"});
    Revision revision;
    const FieldSpec fields[] = {u64_field("sequence", revision.sequence), text_field("sha256", revision.sha256)};
    if (auto fault = read_record(value, "Revision", fields, UnknownKeys::skip)) return std::unexpected(*fault);
    record[channel] = std::move(revision);
  }
  return record;
}

std::string write_revisions_record(const RevisionRecord& record) {
  Json out = Json::object();
  for (const auto& [channel, revision] : record) {
    Json entry = Json::object();
    entry["sequence"] = revision.sequence;
    entry["sha256"] = revision.sha256;
    out[channel] = std::move(entry);
  }
  return write_json(out);
}

Result<RevisionRecord> load_revisions(const fs::path& secrets_dir) {
  auto stored = protected_secret_read(secrets_dir, kRevisionsSecretLabel);
  if (!stored) return fail(std::move(stored.error()));
  if (!stored->has_value()) return RevisionRecord{};
  const SecretBytes& bytes = **stored;
  auto record = read_revisions_record(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return fail(invalid_response_error());
  return std::move(*record);
}

DownloadRate download_rate(const std::deque<ProgressSample>& earlier, ProgressSample now, std::uint64_t total) {
  if (earlier.empty()) return {};
  const ProgressSample* from = &earlier.front();
  for (const ProgressSample& sample : earlier) {
    if (sample.at > now.at - kSpeedWindow) break;
    from = &sample;
  }
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now.at - from->at).count();
  if (span < 1000) return {};
  // Fewer bytes than before: a source restarted the file from byte 0; nothing arrived then.
  const std::uint64_t delta = now.completed > from->completed ? now.completed - from->completed : 0;
  DownloadRate rate;
  rate.bytes_per_second = static_cast<std::uint64_t>(static_cast<long double>(delta) * 1000 / span);
  if (total > now.completed && rate.bytes_per_second > 0) {
    const std::uint64_t left = total - now.completed;
    rate.eta_seconds = left / rate.bytes_per_second + (left % rate.bytes_per_second != 0 ? 1 : 0);
  }
  return rate;
}

ProgressReporter::ProgressReporter(OperationState& ops, std::function<Clock::time_point()> now)
    : ops_(ops), now_(std::move(now)), last_emit_(now_()) {}

void ProgressReporter::emit_download_progress(std::uint64_t completed, std::uint64_t total) {
  const Clock::time_point now = now_();
  DownloadRate rate;
  {
    std::lock_guard lock(mutex_);
    if (completed != total && now - last_emit_ < std::chrono::milliseconds(100)) return;
    last_emit_ = now;
    const ProgressSample sample{now, completed};
    rate = download_rate(recent_, sample, total);
    recent_.push_back(sample);
    // The newest update at least a window old stays as the window's start; older ones go.
    while (recent_.size() > 1 && recent_[1].at <= now - kSpeedWindow) recent_.pop_front();
  }
  update_operation(ops_, [&](OperationSnapshot& snapshot) {
    snapshot.state = "downloading";
    snapshot.completed_bytes = completed;
    snapshot.total_bytes = total;
    snapshot.bytes_per_second = rate.bytes_per_second;
    snapshot.eta_seconds = rate.eta_seconds;
    snapshot.message = std::string(kProgressMessage);
  });
}

asio::awaitable<Result<VerifiedBuild>> install_build(const InstallPieces& pieces, const Server& server) {
  OperationState& ops = *pieces.ops;
  const auto& cancel = ops.cancel_requested;
  if (cancel->load()) co_return fail(cancelled_short());
  set_operation_state(ops, "checking", "Проверяем подписанную сборку и managed файлы.");

  if (!server.build_id) {
    co_return fail(launcher_error_new("BUILD_UNAVAILABLE", "Backend ещё не опубликовал сборку этого сервера."));
  }
  const std::string build_id = *server.build_id;
  if (!parse_uuid(build_id)) co_return fail(launcher_error_new("BUILD_ID_INVALID", "Backend вернул неверный build ID."));

  ApiRequest request{"/api/v1/builds/" + build_id + "/manifest", HttpMethod::get, nullptr, nullptr,
                     pieces.policy->max_manifest_bytes};
  Result<SecretBytes> reply = co_await api_request(*pieces.api, request);
  if (!reply) co_return fail(std::move(reply.error()));
  Result<VerifiedManifest> verified =
      verify_manifest(pieces, std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  if (!verified) co_return fail(std::move(verified.error()));
  const std::string manifest_sha256 = verified->manifest_sha256();
  BuildManifest manifest = std::move(*verified).take_manifest();
  if (manifest.build_id != build_id) {
    co_return fail(launcher_error_new("MANIFEST_BUILD_MISMATCH", "Signed manifest не соответствует выбранной backend сборке."));
  }

  // The record is a protected secret: its key may sit behind the desktop's keyring.
  const fs::path secrets_dir = pieces.secrets_dir;
  auto load = [secrets_dir] { return load_revisions(secrets_dir); };
  Result<RevisionRecord> revisions = co_await on_blocking_pool(std::move(load));
  if (!revisions) co_return fail(std::move(revisions.error()));
  if (const auto stored = revisions->find(manifest.release_channel); stored != revisions->end()) {
    if (auto again = validate_again(pieces, manifest, stored->second.sequence); !again) co_return fail(std::move(again.error()));
    if (stored->second.sequence == manifest.sequence && stored->second.sha256 != manifest_sha256) {
      co_return fail(launcher_error_new("MANIFEST_REVISION_CONFLICT",
                                        "Одна signed revision содержит разные manifest payload. Установка запрещена."));
    }
  }

  const fs::path instances = pieces.data_dir / "instances";
  const fs::path instance_dir = instances / server.id;
  if (auto made = ensure_managed_directory(instances, pieces.data_dir); !made) co_return fail(std::move(made.error()));
  if (auto made = ensure_managed_directory(instance_dir, pieces.data_dir); !made) co_return fail(std::move(made.error()));

  auto reporter = std::make_shared<ProgressReporter>(ops);
  const DownloadSettings settings = pieces.download_settings();
  if (auto checked = check_download_settings(*pieces.policy, settings); !checked) co_return fail(std::move(checked.error()));
  auto bucket = std::make_shared<TokenBucket>(settings.limit_kib_per_second * 1024);

  const fs::path staging_dir = instance_dir / std::string(kStagingFolderName);
  if (auto made = ensure_managed_directory(instance_dir, pieces.data_dir); !made) co_return fail(std::move(made.error()));
  if (auto made = ensure_managed_directory(staging_dir, pieces.data_dir); !made) co_return fail(std::move(made.error()));

  std::uint64_t total_bytes = 0;
  for (const ManifestFile& file : manifest.files) total_bytes += file.size;
  auto counters = std::make_shared<ProgressCounters>(manifest.files.size());

  // Every file's path (its folders made) and hash on the pool in parallel, started in manifest
  // order while the cancel flag is clear; the answers are walked in manifest order so the first
  // failure is the one reported.
  std::vector<HashCheck> checks;
  checks.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files) checks.push_back({instance_dir, file.size, file.sha256, file.path, true});
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<Result<bool>>> answers = co_await hash_files_sha256(
      detail::blocking_pool_of(executor), std::move(checks), hash_parallelism(), cancel);

  std::uint64_t still_needed = 0;
  DownloadQueue queue;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (!answers[i]) co_return fail(download_cancelled_error());
    if (!*answers[i]) co_return fail(std::move(answers[i]->error()));
    const ManifestFile& file = manifest.files[i];
    if (**answers[i]) {
      counters->set(i, file.size);
    } else {
      still_needed += file.size;
      queue.jobs.push_back(DownloadJob{i, file});
    }
  }
  if (still_needed > 0) {
    Result<std::uint64_t> free_space =
        pieces.free_disk_space ? pieces.free_disk_space(instance_dir) : available_disk_space(instance_dir);
    if (!free_space) co_return fail(std::move(free_space.error()));
    const std::uint64_t wanted = still_needed > UINT64_MAX - kStagingReserveBytes ? UINT64_MAX : still_needed + kStagingReserveBytes;
    if (*free_space < wanted) {
      co_return fail(launcher_error_new("INSUFFICIENT_DISK_SPACE",
                                        "Недостаточно места для staging и безопасного восстановления сборки."));
    }
  }
  reporter->emit_download_progress(counters->sum(), total_bytes);

  const bool downloaded_any = !queue.jobs.empty();
  if (downloaded_any) {
    Result<SharedHttpClient> client = pieces.make_download_client();
    if (!client) co_return fail(std::move(client.error()));
    DownloadContext& context = queue.context;
    context.client = std::move(*client);
    context.policy = std::make_shared<const Policy>(clone_policy(*pieces.policy));
    context.cancel_requested = cancel;
    context.progress = std::make_shared<const DownloadProgress>(
        [reporter](std::uint64_t completed, std::uint64_t total) { reporter->emit_download_progress(completed, total); });
    context.progress_counters = counters;
    context.token_bucket = bucket;
    context.staging_dir = staging_dir;
    context.instance_dir = instance_dir;
    context.total_bytes = total_bytes;
    context.timings = pieces.timings;
    const auto concurrency = static_cast<std::size_t>(settings.concurrency);
    auto strand = asio::make_strand(executor);
    Status downloaded = co_await asio::co_spawn(strand, run_download_queue(std::move(queue), concurrency), asio::use_awaitable);
    if (!downloaded) co_return fail(std::move(downloaded.error()));
  }

  Status scanned = co_await scan_strict_directories(manifest, instance_dir, true);
  if (!scanned) co_return fail(std::move(scanned.error()));
  if (cancel->load()) co_return fail(cancelled_short());

  // One sync for the whole batch of deferred replaces, before the revision vouches for them.
  // With nothing downloaded there is nothing of ours to flush, and a sync of the whole file
  // system would only wait for what other programs wrote.
  if (downloaded_any) {
    const fs::path synced = instance_dir;
    auto sync = [synced] { return sync_filesystem(synced); };
    SysStatus flushed = co_await on_blocking_pool(std::move(sync));
    if (!flushed) co_return fail(filesystem_error(flushed.error()));
  }

  const Revision revision{manifest.sequence, manifest_sha256};
  if (const auto stored = revisions->find(manifest.release_channel);
      stored != revisions->end() && stored->second == revision) {
    co_return VerifiedBuild{std::move(manifest), manifest_sha256, instance_dir};  // already recorded
  }
  (*revisions)[manifest.release_channel] = revision;
  const std::string record = write_revisions_record(*revisions);
  auto write = [secrets_dir, &record] {
    return protected_secret_write(
        secrets_dir, kRevisionsSecretLabel,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
  };
  if (Status written = co_await on_blocking_pool(std::move(write)); !written) {
    co_return fail(std::move(written.error()));
  }
  co_return VerifiedBuild{std::move(manifest), manifest_sha256, instance_dir};
}

namespace {

asio::awaitable<Result<VerifiedBuild>> prove_session_and_install(const InstallPieces& pieces, SessionStore& sessions,
                                                                 const std::string& server_id) {
  Result<SecretString> token = co_await require_access_token(sessions);
  if (!token) co_return fail(std::move(token.error()));
  token->clear();  // it only proves the session; clearing wipes the buffer
  Result<Server> server = co_await find_available_server(*pieces.api, server_id);
  if (!server) co_return fail(std::move(server.error()));
  co_return co_await install_build(pieces, *server);
}

}  // namespace

asio::awaitable<Status> prepare_build(const InstallPieces& pieces, SessionStore& sessions, std::string server_id) {
  OperationState& ops = *pieces.ops;
  if (auto begun = begin_operation(ops); !begun) co_return begun;
  // Armed until the last state is out: a publication that throws still frees the flag.
  OperationFlagGuard flag(ops);
  Result<VerifiedBuild> built = co_await prove_session_and_install(pieces, sessions, server_id);
  if (!built) {
    // Publishes first, then frees the flag, so this failure cannot overwrite the next operation.
    flag.fail(built.error());
    co_return fail(std::move(built.error()));
  }
  set_operation_state(ops, "idle", kBuildReadyMessage);
  flag.dismiss();
  release_operation(ops);
  co_return Status{};
}

}  // namespace varn
