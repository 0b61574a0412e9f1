// A protected secret read after the first one of the process, with the key in the desktop's
// keyring (a private GNOME Keyring) and with the key file, side by side: the keyring is asked
// once per process, so after the first read both cost the file's read and the cipher, and the
// key file adds its own checked load.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "core/protected_secrets.hpp"
#include "testkit/private_keyring.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A session record's size.
const std::string kRecord(600, 'r');

struct Folder {
  varn::testkit::TempDir dir;
  fs::path secrets() const { return dir / "data" / "secrets"; }
};

std::unique_ptr<Folder> stored_folder() {
  auto folder = std::make_unique<Folder>();
  fs::create_directories(folder->secrets());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kRecord.data()), kRecord.size());
  if (!varn::protected_secret_write(folder->secrets(), "session", bytes)) return nullptr;
  if (!varn::protected_secret_settle_key_store(folder->secrets())) return nullptr;  // the start's look
  if (!varn::protected_secret_read(folder->secrets(), "session")) return nullptr;   // the first read
  return folder;
}

void read_loop(benchmark::State& state, const fs::path& secrets, varn::ProtectedSecretKeyStore expected) {
  if (varn::protected_secret_key_store() != expected) {
    state.SkipWithError("the key is not where this bench expects it");
    return;
  }
  for (auto _ : state) {
    auto read = varn::protected_secret_read(secrets, "session");
    if (!read || !*read) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize((*read)->data());
  }
}

void BM_SecretReadAfterTheFirst_KeyFile(benchmark::State& state) {
  static varn::testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  static std::unique_ptr<Folder> folder = stored_folder();
  if (!folder) return state.SkipWithError("setup failed");
  (void)varn::protected_secret_read(folder->secrets(), "session");  // the store of this folder, for the check
  read_loop(state, folder->secrets(), varn::ProtectedSecretKeyStore::key_file);
}

void BM_SecretReadAfterTheFirst_Keyring(benchmark::State& state) {
  static varn::testkit::PrivateKeyring keyring;
  static std::unique_ptr<Folder> folder = [] {
    varn::testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    return stored_folder();
  }();
  if (!folder) return state.SkipWithError("setup failed");
  (void)varn::protected_secret_read(folder->secrets(), "session");
  read_loop(state, folder->secrets(), varn::ProtectedSecretKeyStore::keyring);
}

BENCHMARK(BM_SecretReadAfterTheFirst_KeyFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecretReadAfterTheFirst_Keyring)->Unit(benchmark::kMicrosecond);

}  // namespace
