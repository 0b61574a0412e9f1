/*
 * Serves in-memory files over HTTPS and spoils chosen replies on demand. Every request reaches
 * handle() through the server's fallback; it picks the file and the scripted step under mutex_,
 * sets status and headers, and leaves a callback that httplib calls repeatedly for the body. Those
 * callbacks run after handle() has returned, so they hold the body and the Shared state by
 * shared_ptr. Their pauses wait on Shared's condition variable, which lets stop() cut them short.
 */
#include "testkit/download_origin.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace varn::testkit {
namespace {

// "bytes=N-" only: the engine asks for nothing else.
std::optional<std::uint64_t> open_range_start(const std::string& value) {
  constexpr std::string_view prefix = "bytes=";
  // The shortest valid value is the prefix, one digit and the dash. bytes=100- gives 100, while
  // bytes=0-99 and bytes=-5 fail because they do not end in a dash.
  if (value.size() < prefix.size() + 2 || value.compare(0, prefix.size(), prefix) != 0 || value.back() != '-') {
    return std::nullopt;
  }
  std::uint64_t start = 0;
  const char* first = value.data() + prefix.size();
  const char* last = value.data() + value.size() - 1;
  auto [end, error] = std::from_chars(first, last, start);
  // All characters before the dash must be digits, so bytes=1-2- is refused, as is a number too
  // large for 64 bits.
  if (error != std::errc() || end != last) return std::nullopt;
  return start;
}

}  // namespace

bool DownloadOrigin::Shared::wait(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex);
  // The predicate looks only at stopping, so a wake-up from resume() does not shorten a scripted
  // pause.
  woken.wait_for(lock, span, [&] { return stopping; });
  return stopping;
}

bool DownloadOrigin::Shared::wait_while_held() {
  std::unique_lock lock(mutex);
  while (!stopping && std::chrono::steady_clock::now() < held_until) woken.wait_until(lock, held_until);
  return stopping;
}

void DownloadOrigin::hold(std::chrono::milliseconds span) {
  std::lock_guard lock(shared_->mutex);
  // Replaces an earlier hold rather than adding to it. Senders notice it before their next piece.
  shared_->held_until = std::chrono::steady_clock::now() + span;
}

void DownloadOrigin::resume() {
  {
    std::lock_guard lock(shared_->mutex);
    // The clock's zero point lies in the past, so waiting senders find the hold over once they are
    // woken.
    shared_->held_until = {};
  }
  shared_->woken.notify_all();
}

DownloadOrigin::DownloadOrigin(const TestCertificates& certificates, std::uint16_t port, std::size_t threads)
    : server_(certificates, port, threads) {
  server_.set_fallback([this](const httplib::Request& request, httplib::Response& response) {
    handle(request.path, request, response);
  });
}

DownloadOrigin::~DownloadOrigin() { stop(); }

// The flag is raised and the sleepers woken before the server stops, so callbacks in a long stall
// return instead of keeping their connections busy.
void DownloadOrigin::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->woken.notify_all();
  server_.stop();
}

std::string DownloadOrigin::add_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  // A reply already under way keeps its own pointer to the old content when a path is replaced.
  files_[path] = std::make_shared<const std::string>(std::move(content));
  return server_.url(path);
}

void DownloadOrigin::script(const std::string& path, std::vector<OriginStep> steps) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(steps);
  // Counting restarts, so the first step meets the next request even if the path was requested
  // before.
  requests_seen_[path] = 0;
}

std::vector<RecordedRequest> DownloadOrigin::requests_for(const std::string& path) const {
  std::vector<RecordedRequest> found;
  for (auto& request : server_.journal()) {
    if (request.path == path) found.push_back(std::move(request));
  }
  return found;
}

void DownloadOrigin::handle(const std::string& path, const httplib::Request& request, httplib::Response& response) {
  std::shared_ptr<const std::string> file;
  OriginStep step;
  {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    if (found == files_.end()) {
      response.status = 404;
      return;
    }
    file = found->second;
    // Only requests for known files use up a step. With two steps, attempts 0 and 1 take them and
    // later ones get the default, serve.
    const std::size_t attempt = requests_seen_[path]++;
    const auto& steps = scripts_[path];
    if (attempt < steps.size()) step = steps[attempt];
  }
  // httplib would cut every reply to the Range on its own; this origin answers ranges itself so
  // that it can also answer them wrongly.
  const_cast<httplib::Request&>(request).ranges.clear();

  const std::size_t now = ++in_flight_;
  std::size_t peak = peak_in_flight_.load();
  // A failed exchange reloads peak, so the loop ends once this thread has stored its count or
  // another has stored one at least as high.
  while (now > peak && !peak_in_flight_.compare_exchange_weak(peak, now)) {
  }
  // Balances the increment once per reply: called directly where no body follows, otherwise by
  // httplib when it releases the body callback, whether or not sending succeeded.
  auto leave = [this](bool) { --in_flight_; };

  using Kind = OriginStep::Kind;
  if (step.kind == Kind::status) {
    response.status = step.status;
    leave(true);
    return;
  }
  std::uint64_t start = 0;
  if (step.kind != Kind::ignore_range && request.has_header("Range")) {
    const auto range = open_range_start(request.get_header_value("Range"));
    // A start equal to the file size is accepted and leaves an empty tail; only a start beyond it
    // gets 416.
    if (!range || *range > file->size()) {
      response.status = 416;
      leave(true);
      return;
    }
    start = *range;
  }
  // bytes=0- counts as ranged too and gets a 206 with the whole file.
  const bool ranged = start > 0 || (request.has_header("Range") && step.kind != Kind::ignore_range);
  response.status = ranged ? 206 : 200;
  if (ranged) {
    const std::uint64_t last = file->empty() ? 0 : file->size() - 1;
    response.set_header("Content-Range",
                        "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(file->size()));
  }
  if (step.kind == Kind::content_range) {
    response.status = 206;
    // Headers are a multimap, so the correct value must go first or both would be sent. An empty
    // step header leaves a 206 without Content-Range.
    response.headers.erase("Content-Range");
    if (!step.header.empty()) response.set_header("Content-Range", step.header);
  }
  if (step.kind == Kind::content_encoding) response.set_header("Content-Encoding", step.header);

  // The stored file itself when it is sent whole: a copy per request would be counted against
  // whatever shares this process with the origin.
  auto body = start == 0 ? file : std::make_shared<const std::string>(file->substr(start));
  auto shared = shared_;
  auto* sent = &body_bytes_sent_;
  if (step.kind == Kind::undeclared && step.bytes > 0) body = std::make_shared<const std::string>(body->substr(0, step.bytes));
  if (step.kind == Kind::extra_bytes) body = std::make_shared<const std::string>(*body + std::string(step.bytes, 'z'));

  // Sends at most one piece from the given offset; httplib calls again with the next offset.
  // Returning false ends the reply early and closes the connection.
  const auto send = [body, shared, sent, step](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= body->size()) return true;
    if (shared->wait_while_held()) return false;
    std::size_t piece = std::min<std::size_t>(body->size() - offset, 16384);
    switch (step.kind) {
      case Kind::truncate:
      case Kind::stall:
        if (step.kind == Kind::stall && offset == 0 && step.pause.count() > 0 && shared->wait(step.pause)) return false;
        // The file's first bytes have gone out. A stall now stays silent until stop() or ten
        // minutes pass, then closes short of the declared length as truncate does at once.
        if (offset >= step.bytes) {
          if (step.kind == Kind::stall) shared->wait(std::chrono::minutes(10));
          return false;
        }
        piece = std::min<std::size_t>(piece, step.bytes - offset);
        break;
      case Kind::drop:
        return false;
      case Kind::extra_bytes: {
        // The extra bytes go in a piece of their own, `pause` after the file.
        const std::size_t boundary = body->size() - step.bytes;
        if (offset < boundary) {
          piece = std::min(piece, boundary - offset);
        } else if (offset == boundary && step.pause.count() > 0 && shared->wait(step.pause)) {
          return false;
        }
        break;
      }
      case Kind::trickle: {
        // The pause falls after every `bytes`, however the server splits its writes, so a piece
        // larger than one write keeps its pace.
        const std::uint64_t every = std::max<std::uint64_t>(1, step.bytes);
        // With every = 10, a call at offset 25 sends 5 bytes, so the next starts at 30 and pauses.
        // The minimum of 1 avoids a division by zero.
        piece = std::min<std::size_t>(piece, every - offset % every);
        if (offset > 0 && offset % every == 0 && shared->wait(step.pause)) return false;
        break;
      }
      default:
        break;
    }
    if (!sink.write(body->data() + offset, piece)) return false;
    *sent += piece;
    return true;
  };
  if (step.kind == Kind::extra_bytes || step.kind == Kind::undeclared) {
    response.set_chunked_content_provider(
        "application/octet-stream",
        [send, body](std::size_t offset, httplib::DataSink& sink) {
          // Ends the chunked body properly, so the client sees a complete reply rather than a
          // broken connection.
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return send(offset, sink);
        },
        leave);
    return;
  }
  // An empty body still declares one byte for a drop, so that the callback runs and can close the
  // connection.
  const std::size_t declared = step.kind == Kind::drop ? std::max<std::size_t>(body->size(), 1) : body->size();
  if (declared == 0) {
    leave(true);
    return;
  }
  response.set_content_provider(
      declared, "application/octet-stream",
      [send](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send(offset, sink); }, leave);
}

}  // namespace varn::testkit
