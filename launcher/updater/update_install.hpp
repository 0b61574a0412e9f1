#pragma once
// Installing a signed release of the launcher over the running one: the release is fetched and
// verified afresh, the package streamed into memory from an approved origin (hashed as it
// arrives), then, on the blocking pool, staged beside the executable and swapped in so that the
// folder never lacks an executable; the restart runs the new file with the same arguments.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "base/async.hpp"
#include "core/error.hpp"
#include "core/operation.hpp"
#include "updater/update_metadata.hpp"
#include "updater/update_package.hpp"

namespace varn {

// The file steps of a swap, named for the fault hook of tests.
enum class SwapStep { create_staged, write_staged, sync_staged, link_backup, replace_executable };

// Called before each step; true makes the step fail as the system would have failed it.
using SwapFaultHook = std::function<bool(SwapStep)>;

// Blocking. Checks the package again (its streamed digest against the record), writes it to
// ".varn-update.exe" beside `executable` (a new file, 0755, links never followed, flushed),
// hard-links the executable to "<name>.old", then renames the staged file over the executable.
// Any failure leaves the old executable at its name, no staged file and no backup behind.
Status install_update_file(const UpdateManifest& record, const UpdatePackage& package,
                           const std::filesystem::path& executable, const SwapFaultHook& faults = {});

// Status not 2xx, a declared length or a body beyond the signed size, transport failures.
// Streams into an UpdatePackage whose digest is fixed at the end of the body; the package is
// then checked with check_update_package.
asio::awaitable<Result<UpdatePackage>> download_update_package(const UpdateManifest& record, const Url& source,
                                                               HttpClient& client);

struct UpdateInstallPieces {
  ApiClient api;
  // A client of its own for the package, with the API client's settings.
  std::function<Result<SharedHttpClient>()> make_download_client;
  // Read once for its state key; never changed.
  OperationState* ops = nullptr;
  // Held from the start of one installation to its end; a second one is refused at once.
  std::atomic<bool>* update_in_progress = nullptr;
  std::string current_version;
  // The executable as read once at start-up; none when it could not be read.
  std::optional<std::filesystem::path> executable;
  // Does not return in the program; a test's restart returns and the installation then ends
  // with success.
  std::function<void(const std::filesystem::path&)> restart;
  SwapFaultHook faults;
};

// The command after the caller check: GAME_RUNNING while a game runs (nothing else blocks: a
// build check or download in progress is resumed after the restart), UPDATE_IN_PROGRESS,
// CHANNEL_INVALID, the release request and its verification, the download, the swap, the log
// line and the restart. The operation flag is neither tested nor taken.
asio::awaitable<Status> install_update(UpdateInstallPieces pieces, std::string channel);

}  // namespace varn
