/*
 * Takes one game from chosen settings to a running JVM. launch_game claims the operation flag and
 * awaits run_launch_sequence, which feeds each step's result to later ones and returns at the
 * first failure. The session is consulted twice: a token check before the install, then
 * read_launch_session for the bearer and the texts that game output is redacted against. Once the
 * JVM runs, its process, join pipe, frame and output pumps move into one shared hand-over for a
 * detached monitor. An update in progress is looked for before the flag is taken and again right
 * before the start.
 */
#include "game/launch_sequence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/server_catalogue.hpp"
#include "auth/secret_json.hpp"
#include "base/utf8.hpp"
#include "builds/strict_directories.hpp"
#include "core/managed_paths.hpp"
#include "game/game_operation_guard.hpp"
#include "platform/system_info.hpp"

namespace varn {
namespace {

LauncherError cancelled() { return launcher_error_recoverable("OPERATION_CANCELLED", "Операция остановлена."); }

// The update's restart ends whatever the launcher started, so no game starts while one installs.
LauncherError update_installing() {
  return launcher_error_recoverable("UPDATE_INSTALLING",
                                    "Лаунчер устанавливает обновление. Запустите игру, когда оно закончится.");
}

// A null flag pointer counts as no update in progress.
bool update_installing_now(const GamePieces& pieces) {
  return pieces.update_in_progress != nullptr && pieces.update_in_progress->load();
}

// Shared by two outcomes of the probe: output over the cap, and an exit that is not a plain 0.
LauncherError java_version_invalid() {
  return launcher_error_new("JAVA_VERSION_INVALID", "Java version probe завершилась некорректно.");
}

std::string lossy_text(const WipedBytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes.data(), bytes.size());
  return out;
}

// The secrets object is still open for additions here: the tokens go in first, the join ticket
// later, and only then does it become the const pointer the pumps share.
struct LaunchSession {
  SecretString bearer;
  std::string account_key;
  std::shared_ptr<KnownSecrets> known_secrets = std::make_shared<KnownSecrets>();
};

// The same locking and renewal rule as require_access_token, keeping what the launch needs.
asio::awaitable<Result<LaunchSession>> read_launch_session(SessionStore& sessions) {
  // Held until the function returns, so the expiry check, the renewal and the final read run under
  // one auth lock, which refresh_session also takes as an argument.
  AuthLockGuard auth = co_await sessions.lock_auth();
  auto now = sessions.now();
  if (!now) co_return fail(std::move(now.error()));
  // Saturates instead of wrapping: near UINT64_MAX a wrapped sum would be a tiny threshold, and a
  // session due for renewal would look fresh. With a margin of m, a session ending at now + m is
  // renewed and one ending at now + m + 1 is kept.
  const std::uint64_t threshold =
      *now > UINT64_MAX - kSessionRenewalMarginSeconds ? UINT64_MAX : *now + kSessionRenewalMarginSeconds;
  bool renew = false;
  {
    // The inner scope gives the session lock back before the renewal; just the answer is carried
    // out of it.
    SessionGuard guard = co_await sessions.lock_session();
    if (!guard.session()) co_return fail(launcher_error_new("AUTH_REQUIRED", "Войдите в аккаунт проекта."));
    renew = guard.session()->expires_at <= threshold;
  }
  if (renew) {
    auto renewed = co_await refresh_session(sessions, auth);
    if (!renewed) co_return fail(std::move(renewed.error()));
  }
  // Read afresh because a renewal may have replaced the tokens, and checked again because the
  // session lock was free in between.
  SessionGuard guard = co_await sessions.lock_session();
  if (!guard.session()) co_return fail(launcher_error_new("AUTH_REQUIRED", "Войдите в аккаунт проекта."));
  LaunchSession session;
  session.bearer = guard.session()->access_token;
  session.account_key = std::string(guard.session()->session_id.view());
  session.known_secrets->add(guard.session()->access_token.view());
  session.known_secrets->add(guard.session()->refresh_token.view());
  co_return session;
}

// Asks the API for a credential for this build, named by id and manifest hash, on one server. The
// bearer is passed on by pointer, so the caller's session must stay alive until the reply is in.
asio::awaitable<Result<JoinCredential>> request_join_credential(const ApiClient& api, const SecretString& bearer,
                                                                const VerifiedBuild& build, const Server& server) {
  Json body = Json::object();
  body["build_id"] = build.manifest.build_id;
  body["manifest_sha256"] = build.manifest_sha256;
  body["server_id"] = server.id;
  // Declared after the body, so it is destroyed first and the JSON still exists at that point.
  JsonWipeGuard wipe(body);
  ApiRequest request{std::string(kJoinSessionsRoute), HttpMethod::post, &bearer, &body, kApiRecordReplyBytes};
  Result<SecretBytes> reply = co_await api_request(api, request);
  if (!reply) co_return fail(std::move(reply.error()));
  auto credential = deserialize_join_credential(
      std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  // Cleared before the parse result is looked at, so a malformed reply is dropped as early as a
  // good one.
  reply->clear();
  if (!credential) co_return fail(invalid_response_error());
  co_return std::move(*credential);
}

// The settings and token checks come before the install, so a launch that cannot succeed fails
// early; the credential is requested after the install and the probe. Both parameters are
// references, so the caller must keep them alive while this is suspended. Failures are only
// returned here: publishing them and freeing the operation is left to launch_game.
asio::awaitable<Status> run_launch_sequence(GamePieces& pieces, const LaunchSettings& settings) {
  OperationState& ops = *pieces.install.ops;
  const auto is_cancelled = [&ops] { return ops.cancel_requested->load(); };
  const auto step_done = [&pieces](std::string_view step) {
    if (pieces.timings.step_done) pieces.timings.step_done(step);
  };

  // A supplied hook replaces the system query.
  const std::optional<std::uint64_t> memory =
      pieces.total_memory_bytes ? pieces.total_memory_bytes() : total_physical_memory_bytes();
  if (!memory) co_return fail(launcher_error_new("MEMORY_UNAVAILABLE", "Linux не смог определить объём RAM."));
  // Bytes to whole MiB: 8589934592 >> 20 is 8192, and a remainder is dropped.
  const std::uint64_t total_mib = *memory >> 20;
  if (auto valid = validate_launch_settings(settings, total_mib); !valid) co_return valid;
  {
    // The token itself is thrown away. The call makes a missing session fail before the install
    // rather than after it.
    auto token = co_await require_access_token(*pieces.sessions);
    if (!token) co_return fail(std::move(token.error()));
  }
  auto server = co_await find_available_server(*pieces.install.api, settings.server_id);
  if (!server) co_return fail(std::move(server.error()));
  auto build = co_await install_build(pieces.install, *server);
  if (!build) co_return fail(std::move(build.error()));
  step_done("install_check");
  set_operation_state(ops, "preparing", "Проверяем pinned Java runtime и готовим игровую сессию.");
  if (is_cancelled()) co_return fail(cancelled());
  if (auto scanned = co_await scan_strict_directories(build->manifest, build->instance_dir, false); !scanned) {
    co_return scanned;
  }
  step_done("first_scan");
  // The manifest names the executable, so its path is resolved against the instance directory and
  // checked for a reparse point before the probe runs it.
  auto java_path = resolve_managed_path(build->instance_dir, build->manifest.java.executable_path, false);
  if (!java_path) co_return fail(std::move(java_path.error()));
  if (auto plain = reject_reparse_point(*java_path); !plain) co_return plain;
  {
    // Borrows locals of this coroutine, which stay alive because the coroutine waits for the pool.
    // The pool is needed because the probe blocks its thread.
    auto probe = [&] {
      return probe_java_version(*java_path, build->instance_dir, build->manifest.java, build->manifest.java_major,
                                pieces.timings.java_probe);
    };
    if (auto probed = co_await on_blocking_pool(probe); !probed) co_return probed;
  }
  step_done("java_probe");
  // Read only now because the install and the probe may have outlasted the token checked at the
  // start.
  auto session = co_await read_launch_session(*pieces.sessions);
  if (!session) co_return fail(std::move(session.error()));
  auto credential = co_await request_join_credential(*pieces.install.api, session->bearer, *build, *server);
  if (!credential) co_return fail(std::move(credential.error()));
  if (auto valid = validate_join_credential(*credential, *server); !valid) co_return valid;
  step_done("join_request");
  if (is_cancelled()) co_return fail(cancelled());
  auto pipe = create_join_pipe();
  if (!pipe) co_return fail(std::move(pipe.error()));
  auto frame = encode_join_frame(*credential);
  if (!frame) co_return fail(std::move(frame.error()));
  auto arguments = build_launch_arguments(build->manifest, build->instance_dir, *credential, settings);
  if (!arguments) co_return fail(std::move(arguments.error()));
  // Must happen before the pumps are spawned: each line splitter takes its views of the secrets
  // once, when it is built, so a later addition would not be redacted.
  session->known_secrets->add(credential->ticket.view());
  CrashContext context = capture_crash_context(std::move(session->account_key), build->manifest,
                                               server->minecraft_version, settings.memory_mb, total_mib);
  SharedKnownSecrets secrets = std::move(session->known_secrets);
  auto capture = std::make_shared<OutputCapture>();
  auto command = prepare_java_command(*java_path, build->instance_dir);
  if (!command) co_return fail(std::move(command.error()));
  command->arguments = std::move(*arguments);
  // The child learns the socket's path from this variable; the encoded frame travels in the
  // hand-over instead.
  command->environment.emplace_back(std::string(kJoinPipeVariable), pipe->socket.path());
  command->pipe_output = true;
  set_operation_state(ops, "starting", "Запускаем проверенную JVM. Подтверждение сервера выполняет VarnGate.");
  if (is_cancelled()) co_return fail(cancelled());
  step_done("command_ready");
  // Repeated because the directories may have changed while the probe and the join request ran.
  if (auto scanned = co_await scan_strict_directories(build->manifest, build->instance_dir, false); !scanned) {
    co_return scanned;
  }
  step_done("second_scan");
  // An update may have begun while the build was checked: the last point before anything runs.
  if (update_installing_now(pieces)) co_return fail(update_installing());
  auto child = start_child_process(*command);
  if (!child) {
    co_return fail(launcher_error_new("JVM_START_FAILED", "Linux не смог запустить проверенный Java runtime."));
  }
  if (child->pid() == 0) co_return fail(launcher_error_new("JVM_START_FAILED", "JVM не вернула process ID."));
  step_done("jvm_start");

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Pipe, frame, child and context are moved in, so the locals must not be used below. The
  // one-shot receiver is a placeholder until the real one is stored, and the empty braces start
  // the pump list.
  auto session_state = std::make_shared<GameHandOver>(GameHandOver{
      pieces, std::move(*pipe), std::move(*frame), make_one_shot<bool>().second, std::move(*child), {},
      std::move(context), capture});
  // A stream without a valid pipe gets no pump, so the list may hold fewer than two. Both pumps
  // write to the same capture.
  for (auto [pipe_of, name] : {std::pair{0, "stdout"}, std::pair{1, "stderr"}}) {
    ChildPipe stream = pipe_of == 0 ? session_state->child.take_stdout() : session_state->child.take_stderr();
    if (!stream.valid()) continue;
    session_state->pumps.push_back(spawn_output_pump(executor, std::move(stream), name, capture, secrets));
  }
  auto [stop_sender, stop_receiver] = make_one_shot<bool>();
  session_state->stop = std::move(stop_receiver);
  {
    // Replaces the sender of an earlier game under the lock, and does so before the monitor is
    // spawned, so the stop channel is in place when it starts.
    AsyncMutexGuard guard = co_await pieces.game_stop->lock.lock();
    pieces.game_stop->sender.reset();
    pieces.game_stop->sender.emplace(std::move(stop_sender));
  }
  auto monitor = monitor_game_session(std::move(session_state));
  asio::co_spawn(game_monitor_executor(executor), std::move(monitor), asio::detached);
  co_return Status{};
}

}  // namespace

// Reads both output streams until they close, the cap is passed or time runs out, then judges the
// exit code and finally the version text. One deadline covers the reading and the wait for the
// exit.
Status probe_java_version(const std::filesystem::path& java_path, const std::filesystem::path& instance_dir,
                          const JavaRuntime& java, std::uint32_t java_major, std::chrono::milliseconds time_limit) {
  auto command = prepare_java_command(java_path, instance_dir);
  if (!command) return fail(std::move(command.error()));
  command->arguments = {"-version"};
  auto started = start_child_process(*command);
  if (!started) return fail(launcher_error_new("JAVA_UNAVAILABLE", "Не удалось запустить pinned Java version probe."));
  ChildProcess child = std::move(*started);  // killed when released before it ended
  ChildPipe streams[2] = {child.take_stdout(), child.take_stderr()};
  WipedBytes outputs[2];
  bool open[2] = {streams[0].valid(), streams[1].valid()};
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  // Clamped at 0: 30 ms past the deadline gives 0, not -30.
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  bool oversized = false;
  std::array<std::uint8_t, 4096> buffer{};
  while ((open[0] || open[1]) && !oversized) {
    bool progressed = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      // With both pipes open each wait is at most 10 ms, so a silent stream cannot hold up the
      // other. With one left it is up to 100 ms, cut to the time remaining: 40 ms left waits 40.
      if (!streams[i].wait_readable(open[1 - i] ? 10 : std::min(left_ms(), 100))) continue;
      auto got = streams[i].read(buffer);
      // A read error closes the stream just as its end does; the exit code and the text then
      // decide.
      if (!got || *got == 0) {
        open[i] = false;
        continue;
      }
      progressed = true;
      outputs[i].insert(outputs[i].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
      // Enough to know the answer: stop reading.
      if (outputs[0].size() + outputs[1].size() > kJavaProbeOutputMaxBytes) oversized = true;
    }
    // Returning here releases the child, which kills it. Rounds that read something skip this
    // check, but each adds at least one byte, so the output cap bounds them.
    if (!progressed && left_ms() == 0) {
      return fail(launcher_error_new("JAVA_CHECK_TIMEOUT", "Проверенная Java не ответила на version probe."));
    }
  }
  if (oversized) {
    // The answer is known: a probe that keeps printing, or keeps its pipes open, must not
    // hold the launch until the time limit.
    child.kill();
    child.wait_for(-1);
    return fail(java_version_invalid());
  }
  // Closed pipes do not mean the process has ended, so it gets whatever is left of the same time
  // limit.
  auto ended = child.wait_for(left_ms());
  if (!ended) return fail(launcher_error_new("JAVA_CHECK_TIMEOUT", "Проверенная Java не ответила на version probe."));
  // A process ended by a signal has no exit code and is refused like a non-zero one.
  if (!ended->exit_code || *ended->exit_code != 0) return fail(java_version_invalid());
  // Both streams count, because Java prints its version on standard error.
  const std::string text = lossy_text(outputs[0]) + lossy_text(outputs[1]);
  const JavaVersionReading reading = read_java_version_text(text);
  // The version text must match exactly and the major must agree too: 1.8.0_392 passes with major
  // 8 and fails with major 1.
  if (reading.version != java.version || !reading.major || *reading.major != java_major) {
    return fail(launcher_error_new("JAVA_VERSION_MISMATCH", "Pinned Java version не совпадает с signed build requirement."));
  }
  return {};
}

// Takes its arguments by value so they live in the coroutine frame, where run_launch_sequence can
// refer to them across suspensions.
asio::awaitable<Status> launch_game(GamePieces pieces, LaunchSettings settings) {
  OperationState& ops = *pieces.install.ops;
  // Refused before the operation begins: the launch bar keeps the state it shows.
  if (update_installing_now(pieces)) co_return fail(update_installing());
  // A refusal returns before the guard exists, so it cannot free a flag this launch does not hold.
  if (auto begun = begin_operation(ops); !begun) co_return begun;
  // From here every way out frees the launcher, an exception's too.
  OperationFlagGuard operation = game_operation_guard(ops, *pieces.game_stop);
  Status launched = co_await run_launch_sequence(pieces, settings);
  if (!launched) {
    // Published first, the flag freed after, so this failure cannot overwrite the next
    // operation's first state.
    operation.fail(launched.error());
    co_return launched;
  }
  // The session monitor owns the operation now.
  operation.dismiss();
  co_return Status{};
}

}  // namespace varn
