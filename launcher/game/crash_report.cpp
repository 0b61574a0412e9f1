/*
 * Builds a redacted text report from a game's exit code, its captured output and facts about the
 * build, then previews it and uploads it on consent. Preview and upload both read the last crash
 * held in the operation state and compare its account key with the current session ID, so a report
 * stays with the session it was made under. An upload confirmed by the backend clears that crash;
 * after a failed one it stays and can be sent again.
 */
#include "game/crash_report.hpp"

#include "auth/secret_json.hpp"
#include "base/uuid.hpp"
#include "base/version.hpp"
#include "core/log_redaction.hpp"
#include "game/join_credential.hpp"
#include "platform/system_info.hpp"

namespace varn {
namespace {

LauncherError auth_required() { return launcher_error_new("AUTH_REQUIRED", "Войдите в аккаунт проекта."); }

Json optional_exit(std::optional<std::int32_t> exit_code) { return exit_code ? Json(*exit_code) : Json(nullptr); }

}  // namespace

std::vector<std::string> collect_managed_mods(const std::vector<ManifestFile>& files, std::size_t limit) {
  std::vector<std::string> mods;
  for (const ManifestFile& file : files) {
    if (mods.size() >= limit) break;
    if (file.path.starts_with("mods/")) mods.push_back(file.path);
  }
  return mods;
}

CrashContext capture_crash_context(std::string account_key, const BuildManifest& manifest,
                                   std::string minecraft_version, std::uint64_t allocated_mib,
                                   std::uint64_t physical_mib) {
  CrashContext context;
  context.account_key = std::move(account_key);
  context.build_id = manifest.build_id;
  context.minecraft_version = std::move(minecraft_version);
  context.loader = manifest.loader;
  context.java_version = manifest.java.version;
  context.managed_mods = collect_managed_mods(manifest.files, kManagedModsMax);
  context.allocated_ram_mb = allocated_mib;
  context.physical_ram_mb = physical_mib;
  return context;
}

// The time is checked before anything is built, so a missing clock reading yields an error and no
// partial report.
Result<LastCrash> build_crash_report(CrashContext context, std::optional<std::int32_t> exit_code,
                                     const OutputCapture& capture, std::optional<std::uint64_t> now_unix_seconds) {
  if (!now_unix_seconds) return fail(launcher_error_new("SYSTEM_TIME_INVALID", "Системное время некорректно."));
  const std::uint64_t now = *now_unix_seconds;
  Json header = Json::object();
  header["allocated_ram_mb"] = context.allocated_ram_mb;
  header["architecture"] = "x86_64";
  header["build_id"] = context.build_id;
  header["exit_code"] = optional_exit(exit_code);
  header["java_version"] = context.java_version;
  header["launcher_version"] = std::string(launcher_version());
  header["loader"] = context.loader;
  header["managed_mods"] = Json::array();
  for (const auto& mod : context.managed_mods) header["managed_mods"].push_back(mod);
  header["minecraft_version"] = context.minecraft_version;
  header["os"] = "linux";
  const auto os_version = os_version_text();
  header["os_version"] = os_version ? Json(*os_version) : Json(nullptr);
  header["physical_ram_mb"] = context.physical_ram_mb;
  header["schema_version"] = 1;
  header["timestamp"] = now;
  WipedString text;
  try {
    // Invalid UTF-8 in a field, a mod path for instance, is written as the replacement character
    // instead of throwing.
    const std::string written = header.dump(2, ' ', false, Json::error_handler_t::replace);
    text.append(written);
  } catch (...) {
    return fail(invalid_response_error());
  }
  text.append("\n\nJVM output (filtered, bounded tail):\n");
  {
    OutputTail tail = capture.tail();
    if (tail.truncated) text.append("[EARLIER OUTPUT OMITTED]\n");
    for (const auto& line : tail.lines) {
      text.append(line);
      text.push_back('\n');
    }
  }
  // Redaction covers the header and the output together and runs before the size check, so the
  // limit applies to the redacted text. A report of exactly the limit passes.
  std::string report = redact_report_text(text);
  if (report.size() > kCrashReportMaxBytes) {
    return fail(launcher_error_new("CRASH_TOO_LARGE", "Диагностический отчёт превышает безопасный размер."));
  }
  LastCrash crash;
  crash.account_key = std::move(context.account_key);
  crash.preview.id = random_uuid_v4().to_string();
  crash.preview.build_id = std::move(context.build_id);
  if (exit_code) crash.preview.exit_code = *exit_code;
  crash.preview.created_at = static_cast<std::int64_t>(now);
  crash.preview.report = std::move(report);
  return crash;
}

Result<LastCrash> build_crash_report(CrashContext context, std::optional<std::int32_t> exit_code,
                                     const OutputCapture& capture) {
  auto now = unix_time_now();
  // A failed clock reading becomes none here, which the overload above reports as
  // SYSTEM_TIME_INVALID.
  return build_crash_report(std::move(context), exit_code, capture,
                            now ? std::optional<std::uint64_t>(*now) : std::nullopt);
}

Json serialize_crash_preview(const CrashPreview& preview) {
  Json out = Json::object();
  out["id"] = preview.id;
  out["buildId"] = preview.build_id;
  out["exitCode"] = preview.exit_code ? Json(*preview.exit_code) : Json(nullptr);
  // The time was stored as a signed value; casting back gives the original unsigned number.
  out["createdAt"] = static_cast<std::uint64_t>(preview.created_at);
  out["report"] = preview.report;
  return out;
}

asio::awaitable<Result<Json>> crash_preview(OperationState& ops, SessionStore& sessions) {
  std::string session_id;
  {
    SessionGuard guard = co_await sessions.lock_session();
    if (!guard.session()) co_return fail(auth_required());
    session_id = std::string(guard.session()->session_id.view());
  }
  auto crash = last_crash(ops);
  // No crash and a crash of another session give the same null, so the caller cannot tell them
  // apart.
  if (!crash || crash->account_key != session_id) co_return Json(nullptr);
  co_return serialize_crash_preview(crash->preview);
}

asio::awaitable<Status> send_crash_report(OperationState& ops, SessionStore& sessions, AsyncMutex& upload_lock,
                                          std::string report_id, bool consent) {
  if (!is_canonical_uuid(report_id)) {
    co_return fail(launcher_error_new("INVALID_RESOURCE_ID", "Неверный ID отчёта."));
  }
  if (!consent) co_return fail(launcher_error_new("CONSENT_REQUIRED", "Для отправки отчёта требуется ваше согласие."));
  // A second upload is refused at once instead of queued. The lock is held until the coroutine
  // ends, past the clearing of the crash, so a repeat after a success finds no report and sends
  // nothing.
  auto upload = upload_lock.try_lock();
  if (!upload) co_return fail(launcher_error_new("CRASH_UPLOAD_ACTIVE", "Отчёт уже отправляется."));
  auto crash = last_crash(ops);
  if (!crash || crash->preview.id != report_id) {
    co_return fail(launcher_error_new("CRASH_REPORT_UNAVAILABLE", "Отчёт отсутствует или уже отправлен."));
  }
  Json body = Json::object();
  body["build_id"] = crash->preview.build_id;
  body["consent"] = true;
  body["exit_code"] = crash->preview.exit_code ? Json(*crash->preview.exit_code) : Json(nullptr);
  body["launcher_version"] = std::string(launcher_version());
  body["report"] = crash->preview.report;
  body["report_id"] = crash->preview.id;
  // Declared after the body, so it is destroyed first, while the body still exists, on every
  // return below.
  JsonWipeGuard wipe_body(body);
  // Only an initial value: each path through the block below either returns or replaces it with
  // the real reply.
  Result<Json> reply = fail(auth_required());
  {
    // Held from the account check through renewal to the end of the request. The session lock is
    // taken only for short reads inside it and released before the renewal and the upload are
    // awaited.
    AuthLockGuard auth = co_await sessions.lock_auth();
    std::string session_id;
    {
      SessionGuard guard = co_await sessions.lock_session();
      if (!guard.session()) co_return fail(auth_required());
      session_id = std::string(guard.session()->session_id.view());
    }
    if (session_id != crash->account_key) {
      co_return fail(launcher_error_new("CRASH_SESSION_CHANGED", "Аккаунт изменился. Этот отчёт недоступен."));
    }
    auto now = sessions.now();
    if (!now) co_return fail(std::move(now.error()));
    // Saturates instead of wrapping, since a wrapped sum would be small and make an expiring
    // session look fresh. If the margin were 60 and the time 1000, a session expiring at 1060
    // would be renewed and one expiring at 1061 would not.
    const std::uint64_t threshold = *now > UINT64_MAX - kSessionRenewalMarginSeconds ? UINT64_MAX
                                                                                     : *now + kSessionRenewalMarginSeconds;
    bool renew = false;
    {
      SessionGuard guard = co_await sessions.lock_session();
      // A session that has gone leaves this false; the token read below then answers
      // AUTH_REQUIRED.
      renew = guard.session() && guard.session()->expires_at <= threshold;
    }
    if (renew) {
      auto renewed = co_await refresh_session(sessions, auth);
      if (!renewed) co_return fail(std::move(renewed.error()));
    }
    SecretString token;
    {
      SessionGuard guard = co_await sessions.lock_session();
      if (!guard.session()) co_return fail(auth_required());
      // Read after the renewal, so a renewed token is the one sent.
      token = guard.session()->access_token;
    }
    reply = co_await api_request_json(sessions.api_client(), kCrashReportsRoute, HttpMethod::post, &token, &body);
  }
  if (!reply) co_return fail(std::move(reply.error()));
  const Json* id = reply->is_object() && reply->contains("id") ? &(*reply)["id"] : nullptr;
  // The backend must echo the report's ID. Any other reply counts as a failure and the report is
  // kept.
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != report_id) {
    co_return fail(launcher_error_new("CRASH_RESPONSE_INVALID", "Backend не подтвердил ID отправленного отчёта."));
  }
  // Clearing goes by ID because another crash may have taken this one's place while the upload was
  // awaited.
  clear_last_crash_if(ops, report_id);
  co_return Status{};
}

}  // namespace varn
