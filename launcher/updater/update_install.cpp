#include "updater/update_install.hpp"

#include <exception>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "policy/approved_sources.hpp"
#include "updater/update_check.hpp"
#include "updater/update_cleanup.hpp"
#include "updater/process_services.hpp"

namespace varn {
namespace {

LauncherError folder_denied() {
  return launcher_error_new("UPDATE_INSTALL_DENIED",
                            "Нет доступа к папке лаунчера. Установите обновление через установщик.");
}

bool injected(const SwapFaultHook& faults, SwapStep step) { return faults && faults(step); }

// The staged file, complete and on the disk, or nothing at its name.
Status write_staged(const UpdatePackage& package, const std::filesystem::path& staged, const SwapFaultHook& faults) {
  // A fresh file, never an existing one opened again: an old name could be a link or share
  // its data with another file, and truncating that would damage what it points at.
  (void)remove_file(staged);
  if (injected(faults, SwapStep::create_staged)) return fail(folder_denied());
  auto file = create_new_file(staged, FileMode::executable);
  if (!file) return fail(folder_denied());
  bool written = !injected(faults, SwapStep::write_staged);
  if (written) {
    package.for_each_block([&](std::span<const std::uint8_t> block) {
      written = file->write_all(block).has_value();
      return written;
    });
  }
  const bool synced = written && !injected(faults, SwapStep::sync_staged) && file->sync().has_value();
  const bool closed = file->close().has_value();
  if (!written || !synced || !closed) {
    (void)remove_file(staged);
    return fail(folder_denied());
  }
  return {};
}

struct FlagRelease {
  std::atomic<bool>* flag = nullptr;
  ~FlagRelease() {
    if (flag != nullptr) flag->store(false);
  }
};

}  // namespace

Status install_update_file(const UpdateManifest& record, const UpdatePackage& package,
                           const std::filesystem::path& executable, const SwapFaultHook& faults) {
  if (auto checked = check_update_package(record, package); !checked) return checked;
  const std::filesystem::path staged = staged_update_path(executable);
  if (auto staged_ok = write_staged(package, staged, faults); !staged_ok) return staged_ok;

  // There is no signer check on Linux: the signed record's size and SHA-256 are the proof.
  const std::filesystem::path backup = backup_executable_path(executable);
  (void)remove_file(backup);
  // A second name for the old release first, so the executable's own name is never empty.
  if (injected(faults, SwapStep::link_backup) || !hard_link_file(executable, backup)) {
    (void)remove_file(staged);
    return fail(folder_denied());
  }
  SysStatus moved = injected(faults, SwapStep::replace_executable)
                        ? SysStatus(std::unexpected(SysError{SysErrorKind::other, 0}))
                        : replace_file_atomically(staged, executable, Durability::write_through);
  // A failure after the rename (only the folder's flush) still leaves the new release in
  // place, with the backup as the file the old image runs from; that is an installation.
  if (!moved && query_entry(staged).has_value()) {
    (void)remove_file(staged);
    (void)remove_file(backup);
    return fail(launcher_error_new("ATOMIC_REPLACE_FAILED", "Linux не смог атомарно заменить проверенный файл."));
  }
  write_log(LogLevel::info, LogTarget::update, "installed " + record.version + " (sequence " + std::to_string(record.sequence) + ")");
  return {};
}

asio::awaitable<Result<UpdatePackage>> download_update_package(const UpdateManifest& record, const Url& source,
                                                               HttpClient& client) {
  HttpRequest request;
  request.method = HttpMethod::get;
  request.url = source.href();
  HttpResult<HttpResponse> opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(network_error(opened.error().timed_out()));
  HttpResponse& response = *opened;
  if (response.status() < 200 || response.status() > 299) {
    co_return fail(launcher_error_recoverable("UPDATE_DOWNLOAD_FAILED", "Не удалось загрузить обновление."));
  }
  if (const auto declared = response.content_length(); declared && *declared != record.size) {
    co_return fail(
        launcher_error_new("UPDATE_HASH_INVALID", "Размер обновления не совпадает с подписанным описанием."));
  }
  UpdatePackage package(record.size);
  WipedBytes piece;
  while (true) {
    HttpResult<bool> more = co_await response.read_some(piece);
    if (!more) co_return fail(network_error(more.error().timed_out()));
    if (!*more) break;
    if (!package.append(std::span<const std::uint8_t>(piece.data(), piece.size()))) {
      response.abandon();
      co_return fail(launcher_error_new("UPDATE_HASH_INVALID", "Обновление больше подписанного размера."));
    }
  }
  package.finish();
  co_return Result<UpdatePackage>(std::move(package));
}

asio::awaitable<Status> install_update(UpdateInstallPieces pieces, std::string channel) {
  // Only a game that runs blocks, and only at the start. A build check or download goes on
  // until the restart ends it; its staging files stay, and the next prepare_build or launch
  // resumes them. The operation flag belongs to the build and the launch: it is neither read
  // nor taken here.
  if (operation_snapshot(*pieces.ops).state == "running") {
    co_return fail(launcher_error_new("GAME_RUNNING", "Закройте игру перед обновлением лаунчера."));
  }
  if (pieces.update_in_progress->exchange(true)) {
    co_return fail(launcher_error_new("UPDATE_IN_PROGRESS", "Обновление уже устанавливается."));
  }
  FlagRelease update_slot{pieces.update_in_progress};

  if (auto valid = check_update_channel(channel); !valid) co_return fail(std::move(valid.error()));

  Result<SecretBytes> reply = co_await fetch_release_record(pieces.api, channel);
  if (!reply) {
    if (reply.error().code == "RESOURCE_NOT_FOUND") {
      co_return fail(launcher_error_new("UPDATE_NOT_AVAILABLE", "Новой версии нет."));
    }
    co_return fail(std::move(reply.error()));
  }
  const Policy& policy = *pieces.api.policy;
  const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto record = verify_update_metadata(text, policy, pieces.current_version, channel_sequence_floor(policy, channel));
  reply = SecretBytes{};
  if (!record) {
    if (record.error().code == "UPDATE_POLICY_REJECTED") {
      co_return fail(launcher_error_new("UPDATE_NOT_AVAILABLE", "Новой версии нет."));
    }
    co_return fail(std::move(record.error()));
  }
  if (record->channel != channel) co_return fail(other_channel_error());
  auto source = approve_component_source(policy, record->url, FileKind::project_core);
  if (!source) co_return fail(std::move(source.error()));

  auto client = pieces.make_download_client ? pieces.make_download_client() : build_http_client();
  if (!client) co_return fail(std::move(client.error()));
  Result<UpdatePackage> package = co_await download_update_package(*record, *source, **client);
  if (!package) co_return fail(std::move(package.error()));
  if (auto checked = check_update_package(*record, *package); !checked) co_return fail(std::move(checked.error()));

  if (!pieces.executable) {
    co_return fail(launcher_error_new("UPDATE_INSTALL_DENIED", "Не удалось определить путь лаунчера."));
  }
  const std::filesystem::path executable = *pieces.executable;
  const UpdateManifest& verified = *record;
  const UpdatePackage& bytes = *package;
  const SwapFaultHook& faults = pieces.faults;
  std::optional<Status> installed;
  try {
    installed = co_await on_blocking_pool([&verified, &bytes, &executable, &faults] {
      return install_update_file(verified, bytes, executable, faults);
    });
  } catch (...) {
    installed.reset();
  }
  if (!installed) {
    co_return fail(launcher_error_new("UPDATE_INSTALL_DENIED", "Установка обновления прервана."));
  }
  if (!*installed) co_return fail(std::move(installed->error()));

  if (pieces.restart) pieces.restart(executable);
  co_return Status{};
}

}  // namespace varn
