// Stores the protection key in the keyring the way a start does, and stops dead at one step of
// it: the first key made by the first secret write, or a key file moved by the start-up look.
// Prints each step it reaches; at the chosen one it prints "stopped <step>" and waits, for the
// crash test to end it with SIGKILL. Prints "done" if it gets through.
//
//   key_steps <secrets folder> first-key|move <step>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/protected_secrets.hpp"
#include "platform/user_secret_storage.hpp"

namespace {

using namespace varn;

const char* g_stop_at = "";

const char* step_name(UserKeyStep step) {
  switch (step) {
    case UserKeyStep::keyring_note_written: return "keyring_note_written";
    case UserKeyStep::keyring_key_stored: return "keyring_key_stored";
    case UserKeyStep::keyring_key_checked: return "keyring_key_checked";
    case UserKeyStep::key_file_removed: return "key_file_removed";
  }
  return "?";
}

void on_step(UserKeyStep step) {
  const char* name = step_name(step);
  const bool stop = std::strcmp(name, g_stop_at) == 0;
  std::printf("%s%s\n", stop ? "stopped " : "", name);
  std::fflush(stdout);
  while (stop) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path secrets = argv[1];
  const std::string_view job = argv[2];
  g_stop_at = argv[3];
  set_user_key_step_observer(on_step);
  if (!protected_secret_settle_key_store(secrets)) return 3;
  if (job == "first-key") {
    const std::string_view text = "signed in";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!protected_secret_write(secrets, "session", bytes)) return 4;
  }
  std::printf("done\n");
  return 0;
}
