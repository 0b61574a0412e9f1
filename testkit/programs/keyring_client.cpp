// A client of the test's private keyring, started by the keyring tests as a process of its own.
//
//   keyring_client look <secrets folder>   one start's look at the key, then a read of "session";
//                                          prints "ok" or the error's code, exit 0 on "ok"
//   keyring_client sign-in <secrets folder> a start's look, then the session read, written as a
//                                          sign-in does when there is none, and read back;
//                                          prints "ok" or the first error's code, exit 0 on "ok"
//   keyring_client busy                    another desktop program busy on the keyring: stores a
//                                          password of its own, prints "busy", then looks it up
//                                          over and over until it is killed

#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/protected_secrets.hpp"

namespace {

const SecretSchema kOtherProgram = {
    "org.example.OtherProgram", SECRET_SCHEMA_NONE, {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// What a start does first: the key store settled, then the session read. An error's code, or
// the session (none where there is none).
using StartRead = std::expected<std::optional<varn::SecretBytes>, std::string>;
StartRead start_and_read_session(const std::filesystem::path& secrets) {
  if (auto settled = varn::protected_secret_settle_key_store(secrets); !settled) return std::unexpected(settled.error().code);
  auto session = varn::protected_secret_read(secrets, "session");
  if (!session) return std::unexpected(session.error().code);
  return std::move(*session);
}

int report(const std::string& outcome) {
  std::printf("%s\n", outcome.c_str());
  return outcome == "ok" ? 0 : 1;
}

int look(const std::filesystem::path& secrets) {
  auto session = start_and_read_session(secrets);
  if (!session) return report(session.error());
  return report(*session ? "ok" : "none");
}

int sign_in(const std::filesystem::path& secrets) {
  const std::string_view text = "signed in";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string outcome = "ok";
  if (auto session = start_and_read_session(secrets); !session) {
    outcome = session.error();
  } else if (!*session) {
    if (auto written = varn::protected_secret_write(secrets, "session", bytes); !written) {
      outcome = written.error().code;
    } else if (auto back = varn::protected_secret_read(secrets, "session"); !back) {
      outcome = back.error().code;
    } else if (!*back || !std::ranges::equal((*back)->view(), bytes)) {
      outcome = "not read back";
    }
  } else if (!std::ranges::equal((*session)->view(), bytes)) {
    outcome = "another session";
  }
  return report(outcome);
}

int busy() {
  GError* error = nullptr;
  secret_password_store_sync(&kOtherProgram, SECRET_COLLECTION_DEFAULT, "other program", "password", nullptr, &error,
                             "account", "someone", nullptr);
  if (error) g_clear_error(&error);
  std::printf("busy\n");
  std::fflush(stdout);
  for (;; ::usleep(3000)) {
    gchar* found = secret_password_lookup_sync(&kOtherProgram, nullptr, &error, "account", "someone", nullptr);
    if (found) secret_password_free(found);
    if (error) g_clear_error(&error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "look") return look(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "sign-in") return sign_in(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "busy") return busy();
  return 2;
}
