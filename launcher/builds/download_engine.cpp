#include "builds/download_engine.hpp"

#include <exception>
#include <optional>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "builds/file_hashing.hpp"
#include "core/managed_paths.hpp"
#include "core/system_helpers.hpp"
#include "platform/files.hpp"
#include "policy/approved_sources.hpp"

namespace varn {

namespace fs = std::filesystem;

// The staging file of one attempt. It is opened by the first pool job that writes to it, so a
// small file costs one pool job for its open, its bytes and its flush together.
struct StagingWriter {
  fs::path path;
  std::uint64_t offset = 0;  // where the attempt starts: 0 cuts the file, otherwise appends
  std::optional<StagingFile> file;

  // Blocking.
  Status write(std::span<const std::uint8_t> bytes, bool flush) {
    if (!file) {
      Result<StagingFile> opened = open_staging_file(path, offset);
      if (!opened) return fail(std::move(opened.error()));
      file.emplace(std::move(*opened));
    }
    if (!bytes.empty()) {
      if (auto written = file->write_all(bytes); !written) return fail(filesystem_error(written.error()));
    }
    if (flush) {
      if (auto closed = file->close(); !closed) return fail(filesystem_error(closed.error()));
    }
    return {};
  }
};

namespace {

LauncherError staging_size_invalid() {
  return launcher_error_new("STAGING_INVALID", "Partial file имеет недопустимый размер или тип.");
}

bool visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

LauncherError http_failure_error(const HttpFailure& failure) {
  if (failure.cancelled()) return download_cancelled_error();
  return network_error(failure.timed_out());
}

bool cancelled(const DownloadContext& context) { return context.cancel_requested->load(); }

void set_counter(const DownloadContext& context, const DownloadJob& job, std::uint64_t value) {
  context.progress_counters->set(job.index, value);
}

asio::awaitable<void> pause_for(std::chrono::nanoseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// The replace without a flush of its own: the installation syncs the file system once for all
// files before it records the revision (a file a crash left short fails the next hash check).
Status install_staged_file(const fs::path& staging, const fs::path& target) {
  if (auto checked = reject_reparse_point(staging); !checked) return checked;
  if (auto checked = reject_reparse_point(target); !checked) return checked;
  if (auto replaced = replace_file_atomically(staging, target, Durability::deferred); !replaced) {
    return fail(launcher_error_new("ATOMIC_REPLACE_FAILED", "Linux не смог атомарно заменить проверенный файл."));
  }
  return {};
}

// A named job (see on_blocking_pool); the writer is shared so that a job still running when
// the frame goes keeps the descriptor alive.
auto write_job(std::shared_ptr<StagingWriter> writer, WipedBytes bytes, bool flush) {
  return [writer = std::move(writer), bytes = std::move(bytes), flush] { return writer->write(bytes, flush); };
}

// What a successful attempt leaves to the installing job: the piece that completed the signed
// size, written and flushed there together with the proofs. No writer: nothing is left.
struct AttemptTail {
  std::shared_ptr<StagingWriter> writer;
  WipedBytes bytes;
};

// One attempt; success means the staging file holds exactly the signed size once `tail` is
// written. `address` is the approved URL's serialisation: the request goes where the approval
// looked, never to what another URL reader would make of the manifest's text.
asio::awaitable<Status> run_attempt(const DownloadContext& context, const DownloadJob& job, const std::string& address,
                                    const fs::path& staging, AttemptTail& tail) {
  const ManifestFile& file = job.file;
  if (cancelled(context)) co_return fail(download_cancelled_error());
  if (auto safe = reject_reparse_point(staging); !safe) co_return safe;

  // One stat, made inline like the reparse test just before it: a pool job here would cost two
  // thread wake-ups per file, most of a small file's time.
  SysResult<EntryInfo> info = query_entry_following(staging);
  std::uint64_t offset = 0;
  bool exists = false;
  if (!info) {
    if (info.error().kind != SysErrorKind::not_found) co_return fail(filesystem_error(info.error()));
  } else {
    if (info->type != EntryType::regular || info->size > file.size) co_return fail(staging_size_invalid());
    offset = info->size;
    exists = true;
  }
  if (exists && offset == file.size) {
    set_counter(context, job, offset);
    report_download_progress(context);
    co_return Status{};
  }

  HttpRequest request;
  request.method = HttpMethod::get;
  request.url = address;
  request.headers.push_back(HttpHeader{"Accept-Encoding", SecretString(std::string("identity")), false});
  if (offset > 0) {
    request.headers.push_back(HttpHeader{"Range", SecretString("bytes=" + std::to_string(offset) + "-"), false});
  }
  request.stall_timeout = context.timings.stall_timeout;
  request.rate_floor = HttpRateFloor{context.timings.rate_floor_bytes_per_second, context.timings.rate_floor_over};
  HttpResult<HttpResponse> opened = co_await context.client->open(std::move(request));
  if (!opened) co_return fail(http_failure_error(opened.error()));
  HttpResponse response = std::move(*opened);

  const int status = response.status();
  if (status >= 300 && status <= 399) {
    co_return fail(launcher_error_new("SOURCE_REDIRECT_FORBIDDEN",
                                      "Источник пытается перенаправить загрузку. Требуется approved прямой HTTPS URL."));
  }
  if (status == 200) {
    offset = 0;
  } else if (status == 206) {
    const std::optional<std::string_view> range = response.header("Content-Range");
    if (!range || !visible_ascii(*range) || *range != expected_content_range(offset, file.size)) {
      co_return fail(launcher_error_new("DOWNLOAD_RANGE_INVALID", "HTTP Range не соответствует signed размеру файла."));
    }
  } else {
    co_return fail(launcher_error_recoverable("DOWNLOAD_HTTP_ERROR", "Официальный источник не вернул файл."));
  }
  if (const auto encoding = response.header("Content-Encoding"); encoding && *encoding != "identity") {
    co_return fail(launcher_error_new("DOWNLOAD_ENCODING_INVALID",
                                      "Компонент должен передаваться без прозрачной подмены content encoding."));
  }
  if (const auto declared = response.content_length(); declared && *declared != file.size - offset) {
    co_return fail(
        launcher_error_new("DOWNLOAD_SIZE_INVALID", "Content-Length не совпадает с signed размером компонента."));
  }

  auto writer = std::make_shared<StagingWriter>();
  writer->path = staging;
  writer->offset = offset;
  set_counter(context, job, offset);
  report_download_progress(context);

  WipedBytes piece;
  // The piece that completes the signed size waits for the end of the body: then it is written
  // with the proofs; anything else after it (more bytes, a failure) writes it first.
  std::optional<WipedBytes> held;
  for (;;) {
    HttpResult<bool> more = co_await response.read_some(piece);
    const bool ended = more && !*more;
    if (held && !ended) {
      const std::size_t length = held->size();
      auto write = write_job(writer, std::move(*held), true);
      held.reset();
      Status written = co_await on_blocking_pool(std::move(write));
      if (!written) co_return written;
      offset += length;
      set_counter(context, job, offset);
      report_download_progress(context);
    }
    if (!more) co_return fail(http_failure_error(more.error()));
    if (ended) break;
    if (cancelled(context)) co_return fail(download_cancelled_error());
    const std::size_t length = piece.size();
    if (length > file.size - offset) {
      co_return fail(
          launcher_error_new("DOWNLOAD_SIZE_INVALID", "Источник передал больше bytes, чем разрешает signed manifest."));
    }
    if (length == file.size - offset) {
      held = std::move(piece);
      piece = WipedBytes{};
    } else {
      auto write = write_job(writer, std::move(piece), false);
      piece = WipedBytes{};
      Status written = co_await on_blocking_pool(std::move(write));
      if (!written) co_return written;
      offset += length;
      set_counter(context, job, offset);
      report_download_progress(context);
    }
    if (context.token_bucket && context.token_bucket->rate() != 0) co_await context.token_bucket->pay(length);
  }
  if (held) {
    tail.writer = std::move(writer);
    tail.bytes = std::move(*held);
    co_return Status{};
  }
  if (offset != file.size) {
    // What was written is flushed (an empty reply still opens, and so cuts or creates, the file).
    auto flush = write_job(writer, WipedBytes{}, true);
    Status flushed = co_await on_blocking_pool(std::move(flush));
    if (!flushed) co_return flushed;
    co_return fail(launcher_error_recoverable("DOWNLOAD_INCOMPLETE", "Загрузка оборвалась до signed размера файла."));
  }
  // An empty file: its staging file is made by the installing job.
  tail.writer = std::move(writer);
  co_return Status{};
}

// Blocking. The steps after a complete download, in order: the staging file's hash (a mismatch
// deletes it), its code signature where the entry demands one, the target's path, the atomic
// replace, and the installed file's hash.
Status prove_and_install(const fs::path& staging, const ManifestFile& file, const fs::path& instance_dir) {
  Result<bool> staged = file_matches_sha256(staging, file.size, file.sha256);
  if (!staged) return fail(std::move(staged.error()));
  if (!*staged) {
    (void)remove_file(staging);
    return fail(launcher_error_new("FILE_HASH_MISMATCH", "SHA-256 загруженного файла не совпадает. Файл не установлен."));
  }
  if (file.provenance && file.provenance->authenticode_required) {
    const std::string publisher = file.provenance->authenticode_publisher.value_or("");
    if (auto verified = verify_authenticode(staging, publisher); !verified) return verified;
  }
  auto target = resolve_managed_path(instance_dir, file.path, true);
  if (!target) return fail(std::move(target.error()));
  if (file.kind == FileKind::java) {
    if (auto made = make_file_executable(staging); !made) return fail(filesystem_error(made.error()));
  }
  if (auto installed = install_staged_file(staging, *target); !installed) return installed;
  Result<bool> placed = file_matches_sha256(*target, file.size, file.sha256);
  if (!placed) return fail(std::move(placed.error()));
  if (!*placed) {
    return fail(launcher_error_new("FILE_TAMPERED", "Managed файл изменился после atomic install. Запуск запрещён."));
  }
  return {};
}

// A failed attempt is tried again when it may pass next time and attempts are left.
bool worth_again(const LauncherError& error, int attempt) {
  return error.recoverable && error.code != "OPERATION_CANCELLED" && attempt < kDownloadAttempts - 1;
}

asio::awaitable<Result<FetchedFile>> fetch_file_steps(const DownloadContext& context, DownloadJob job,
                                                      int first_attempt) {
  const ManifestFile& file = job.file;
  auto approved = approve_component_source(*context.policy, file.url, file.kind);
  if (!approved) co_return fail(std::move(approved.error()));
  const std::string address = approved->href();
  fs::path staging = staging_file_path(context.staging_dir, job);

  for (int attempt = first_attempt;; ++attempt) {
    // The cancel flag is not read during the pause; the attempt reads it first.
    if (attempt > 0) co_await pause_for(context.timings.retry_backoff_base * (1 << (attempt - 1)));
    AttemptTail tail;
    Status result = co_await run_attempt(context, job, address, staging, tail);
    if (result) {
      if (cancelled(context)) {
        // The staging file keeps every byte that arrived.
        if (tail.writer) {
          auto flush = write_job(std::move(tail.writer), std::move(tail.bytes), true);
          Status flushed = co_await on_blocking_pool(std::move(flush));
          if (!flushed) co_return fail(std::move(flushed.error()));
        }
        co_return fail(download_cancelled_error());
      }
      co_return FetchedFile{std::move(job), std::move(staging), context.instance_dir, attempt, std::move(tail.writer),
                            std::move(tail.bytes)};
    }
    if (!worth_again(result.error(), attempt)) co_return fail(std::move(result.error()));
  }
}

}  // namespace

LauncherError download_cancelled_error() {
  return launcher_error_recoverable("OPERATION_CANCELLED", kDownloadCancelledMessage);
}

fs::path staging_file_path(const fs::path& staging_dir, const DownloadJob& job) {
  return staging_dir / (job.file.sha256 + "-" + std::to_string(job.index) + ".part");
}

std::string expected_content_range(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t last = size == 0 ? 0 : size - 1;
  return "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

Result<StagingFile> open_staging_file(const fs::path& path, std::uint64_t offset) {
  if (auto safe = reject_reparse_point(path); !safe) return fail(std::move(safe.error()));
  auto info = query_entry_following(path);
  bool create_new = false;
  if (!info) {
    if (info.error().kind != SysErrorKind::not_found) return fail(filesystem_error(info.error()));
    create_new = true;
  }
  auto opened = StagingFile::open(path, create_new, offset);
  if (!opened) {
    switch (opened.error().first) {
      case StagingOpenFault::failed:
        return fail(filesystem_error(opened.error().second));
      case StagingOpenFault::shared_or_special:
        return fail(launcher_error_new(
            "STAGING_HARDLINK_OR_REPARSE",
            "Staging file должен быть обычным файлом с единственной hardlink и без reparse attributes."));
      case StagingOpenFault::not_regular:
        return fail(launcher_error_new("STAGING_INVALID", "Staging path не является обычным файлом."));
    }
  }
  return std::move(*opened);
}

void report_download_progress(const DownloadContext& context) {
  const std::uint64_t sum = context.progress_counters->sum();
  if (context.progress && *context.progress) (*context.progress)(sum, context.total_bytes);
}

asio::awaitable<Result<FetchedFile>> fetch_managed_file(DownloadContext context, DownloadJob job, int first_attempt) {
  try {
    co_return co_await fetch_file_steps(context, std::move(job), first_attempt);
  } catch (const boost::system::system_error&) {
    // A timer or lock wait cut by the owner's cancellation: the installation is abandoning us.
    co_return fail(download_cancelled_error());
  } catch (const std::bad_alloc&) {
    co_return fail(filesystem_error());
  }
}

InstallOutcome install_fetched_file(FetchedFile& fetched) {
  if (fetched.writer) {
    Status written = fetched.writer->write(fetched.bytes, true);
    fetched.writer.reset();
    fetched.bytes = WipedBytes{};
    if (!written) {
      // The last write belongs to the attempt: its failure is the attempt's, tried again.
      const bool again = worth_again(written.error(), fetched.attempt);
      return {std::move(written), again};
    }
  }
  return {prove_and_install(fetched.staging, fetched.job.file, fetched.instance_dir), false};
}

void count_installed(const DownloadContext& context, const DownloadJob& job) {
  set_counter(context, job, job.file.size);
  report_download_progress(context);
}

asio::awaitable<Status> download_managed_file(DownloadContext context, DownloadJob job, int first_attempt) {
  for (int attempt = first_attempt;;) {
    Result<FetchedFile> fetched = co_await fetch_managed_file(context, job, attempt);
    if (!fetched) co_return fail(std::move(fetched.error()));
    // The last write, the proof, the replace and the second proof in one pool job: one hop
    // instead of several, and no rename or folder creation inline on the downloads' strand.
    attempt = fetched->attempt + 1;
    auto install = [fetched = std::move(*fetched)]() mutable { return install_fetched_file(fetched); };
    InstallOutcome outcome;
    try {
      outcome = co_await on_blocking_pool(std::move(install));
    } catch (const std::bad_alloc&) {
      co_return fail(filesystem_error());
    }
    if (outcome.fetch_again) continue;
    if (outcome.status) count_installed(context, job);
    co_return std::move(outcome.status);
  }
}

std::optional<DownloadJob> take_download_job(DownloadQueue& queue) {
  if (queue.jobs.empty()) return std::nullopt;
  DownloadJob job = std::move(queue.jobs.front());
  queue.jobs.pop_front();
  return job;
}

}  // namespace varn
