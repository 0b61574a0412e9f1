#include "builds/file_hashing.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "builds/staging_io.hpp"
#include "core/managed_paths.hpp"
#include "platform/cpu_placement.hpp"
#include "platform/files.hpp"

namespace varn {

Result<bool> file_matches_sha256(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) {
  // The open itself answers the look before it: it follows no link at the path (a link is the
  // reparse error), and its descriptor's type and size decide the rest, so nothing can change
  // between the look and the read, and a check costs two system calls fewer.
  Sha256 hash;
  auto read = read_file_blocks(path, size, kHashBlockBytes,
                               [&](std::span<const std::uint8_t> block) { hash.update(block); });
  if (!read) {
    switch (read.error().kind) {
      case SysErrorKind::symlink:
        // The reparse test names it (or answers anew if the link went away meanwhile).
        if (auto safe = reject_reparse_point(path); !safe) return fail(std::move(safe.error()));
        return false;
      case SysErrorKind::not_found:  // missing, or a parent that is not a folder
      case SysErrorKind::invalid_data:  // not a regular file, or not the signed size
        return false;
      default:
        return fail(filesystem_error(read.error()));
    }
  }
  const Sha256Digest digest = hash.finish();
  return hex_lower(digest) == sha256;
}

asio::awaitable<Result<bool>> hash_file_sha256(const std::filesystem::path& path, const ManifestFile& file) {
  const std::filesystem::path target = path;
  const std::uint64_t size = file.size;
  const std::string sha256 = file.sha256;
  // A named job: g++ 12 destroys a temporary inside a co_await expression twice.
  auto job = [target, size, sha256] { return file_matches_sha256(target, size, sha256); };
  co_return co_await on_blocking_pool(std::move(job));
}

std::size_t hash_parallelism() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

namespace {

struct HashRun {
  std::vector<HashCheck> checks;
  std::shared_ptr<const std::atomic<bool>> stop;
  asio::thread_pool* pool = nullptr;
  std::vector<std::optional<Result<bool>>> answers;
  std::mutex mutex;
  std::size_t next = 0;
  bool failed = false;
  std::size_t running = 0;
  std::optional<OneShotSender<bool>> done;
  // The first check's root, held open for every check beneath it; none when it cannot be
  // opened (each check then meets the walk's own answer for it).
  std::once_flag root_once;
  std::optional<ReadRoot> root;

  const ReadRoot* root_for(const HashCheck& check) {
    const std::filesystem::path& first = checks.front().path;
    std::call_once(root_once, [&] {
      if (auto opened = ReadRoot::open(first)) root.emplace(std::move(*opened));
    });
    return root && check.relative && check.path.native() == first.native() ? &*root : nullptr;
  }

  // Hands out the next check, or none when the run must start nothing more.
  std::optional<std::size_t> take_next() {
    std::lock_guard lock(mutex);
    if (failed || next >= checks.size() || stop->load()) return std::nullopt;
    return next++;
  }
};

Result<bool> run_check(const HashCheck& check, const ReadRoot* root) {
  if (!check.relative) return file_matches_sha256(check.path, check.size, check.sha256);
  if (root) {
    // The usual case, a file that is there, in one open resolved beneath the held root: the
    // kernel refuses a link at any component and a way out, as the walk below would, without
    // the walk's look at each prefix.
    if (auto valid = validate_relative_path(*check.relative); !valid) return fail(std::move(valid.error()));
    Sha256 hash;
    auto read = read_file_blocks_beneath(*root, *check.relative, check.size, kHashBlockBytes,
                                         [&](std::span<const std::uint8_t> block) { hash.update(block); });
    if (read) return hex_lower(hash.finish()) == check.sha256;
    if (read.error().kind == SysErrorKind::invalid_data) return false;
    // Any other outcome is the walk's to answer: it names each fault (a link, a parent that is
    // a file) and makes the folders an installation needs.
  }
  Result<std::filesystem::path> target = resolve_managed_path(check.path, *check.relative, check.create_parents);
  if (!target) return fail(std::move(target.error()));
  return file_matches_sha256(*target, check.size, check.sha256);
}

void finish_worker(const std::shared_ptr<HashRun>& run) {
  std::optional<OneShotSender<bool>> done;
  // The last worker frees the checks after the answer is sent: freeing thousands of them took
  // ~1 ms on the caller's path whenever the caller happened to let go of the run last.
  std::vector<HashCheck> spent;
  {
    std::lock_guard lock(run->mutex);
    if (--run->running == 0) {
      std::swap(done, run->done);
      spent = std::move(run->checks);
    }
  }
  if (done) done->send(true);
}

// A worker takes checks until nothing is left, then counts itself out.
void work(const std::shared_ptr<HashRun>& run) {
  for (;;) {
    const std::optional<std::size_t> index = run->take_next();
    if (!index) break;
    const HashCheck& check = run->checks[*index];
    Result<bool> answer = run_check(check, run->root_for(check));
    std::lock_guard lock(run->mutex);
    if (!answer) run->failed = true;
    run->answers[*index] = std::move(answer);
  }
  finish_worker(run);
}

// The first worker starts the others from the pool and keeps its own processor; each other
// worker takes a processor of its own, never the first one's, so none stops the posting (see
// ProcessorPin). Where there are fewer processors than workers the scheduler places them.
void start_workers(const std::shared_ptr<HashRun>& run, std::size_t workers) {
  asio::post(*run->pool, [run, workers] {
    // A lone worker has nothing to be kept apart from.
    const std::vector<int> processors = workers > 1 ? usable_processors() : std::vector<int>{};
    const bool pin = processors.size() >= workers;
    const ProcessorPin own(pin ? processors[0] : -1);
    for (std::size_t i = 1; i < workers; ++i) {
      asio::post(*run->pool, [run, processor = pin ? processors[i] : -1] {
        const ProcessorPin pinned(processor);
        work(run);
      });
    }
    work(run);
  });
}

}  // namespace

asio::awaitable<std::vector<std::optional<Result<bool>>>> hash_files_sha256(asio::thread_pool& pool,
                                                                            std::vector<HashCheck> checks,
                                                                            std::size_t parallelism,
                                                                            std::shared_ptr<const std::atomic<bool>> stop) {
  auto run = std::make_shared<HashRun>();
  const std::size_t count = checks.size();
  run->checks = std::move(checks);
  run->stop = std::move(stop);
  run->pool = &pool;
  run->answers.resize(count);
  if (count == 0) co_return std::move(run->answers);
  auto [sender, receiver] = make_one_shot<bool>();
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallelism, count));
  run->done.emplace(std::move(sender));
  run->running = workers;
  start_workers(run, workers);
  // Every worker ends on its own (a check is never cut), so this wait always completes.
  co_await receiver.receive();
  std::lock_guard lock(run->mutex);
  co_return std::move(run->answers);
}

}  // namespace varn
