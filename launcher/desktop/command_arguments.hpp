#pragma once
// The argument records the page sends with its commands, read before any command body runs.
// A record that carries a password, code or token keeps it in wiped storage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/secret.hpp"

namespace varn {

struct PrepareRequest {
  std::string server_id;
};

struct LaunchRequest {
  std::string server_id;
  std::uint64_t memory_mb = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool fullscreen = false;
};

struct DownloadSettingsRequest {
  std::uint64_t concurrency = 0;
  std::uint64_t limit_kib_per_second = 0;
};

struct CrashSubmission {
  std::string report_id;
  bool consent = false;
};

struct SkinRequest {
  std::string model;
  std::string png_base64;
};

struct PasswordChange {
  SecretString current;
  SecretString new_password;
};

struct ResetRequest {
  std::optional<std::string> email;
  std::optional<SecretString> code;
  std::optional<SecretString> password;
};

struct CodeRequest {
  std::string purpose;  // "device" or "email"
  SecretString code;
};

struct LoginRequest {
  SecretString identifier;
  SecretString password;
};

struct RegisterRequest {
  SecretString username;
  SecretString email;
  SecretString password;
};

inline constexpr std::string_view kResourceNames[] = {
    "friends", "friend_requests", "chat",    "conversations", "news",   "store",
    "devices", "crashes",         "config",  "blocks",        "orders", "telegram"};
inline constexpr std::string_view kActionNames[] = {
    "friend_request", "friend_accept",  "friend_reject", "friend_cancel",  "friend_remove",   "user_block",
    "user_unblock",   "chat_history",   "chat_send",     "chat_read",      "chat_report",     "device_revoke",
    "store_checkout", "telegram_link",  "telegram_open", "telegram_unlink", "telegram_alerts"};

// The page's argument object, parsed once per call into wiped storage, since it may hold a
// password: neither the parse nor the release leaves a copy of a text behind. Members the
// command does not read are never looked at, whatever they hold (a key given twice inside
// them included); a key the command reads must be given once.
class CommandArguments {
 public:
  // `text` is what the page sent; it is not required to parse unless a key is read.
  explicit CommandArguments(std::string_view text);
  CommandArguments(const CommandArguments&) = delete;
  CommandArguments& operator=(const CommandArguments&) = delete;
  ~CommandArguments() = default;

  // Each reader yields the value or the fault text of the shell's invalid-argument refusal.
  JsonResult<const SecretJson*> member(std::string_view command, std::string_view key) const;

 private:
  std::optional<SecretJson> value_;
};

template <class T>
using ArgumentResult = std::expected<T, std::string>;

// The shell's refusal text for an unreadable argument, as a JSON string's content.
std::string argument_refusal(std::string_view command, std::string_view key, std::string_view fault);

ArgumentResult<PrepareRequest> read_prepare_request(const CommandArguments& args, std::string_view command);
ArgumentResult<LaunchRequest> read_launch_request(const CommandArguments& args, std::string_view command);
ArgumentResult<DownloadSettingsRequest> read_download_settings_request(const CommandArguments& args,
                                                                       std::string_view command);
ArgumentResult<CrashSubmission> read_crash_submission(const CommandArguments& args, std::string_view command);
ArgumentResult<SkinRequest> read_skin_request(const CommandArguments& args, std::string_view command);
ArgumentResult<PasswordChange> read_password_change(const CommandArguments& args, std::string_view command);
ArgumentResult<ResetRequest> read_reset_request(const CommandArguments& args, std::string_view command);
ArgumentResult<CodeRequest> read_code_request(const CommandArguments& args, std::string_view command);
ArgumentResult<LoginRequest> read_login_request(const CommandArguments& args, std::string_view command);
ArgumentResult<RegisterRequest> read_register_request(const CommandArguments& args, std::string_view command);
ArgumentResult<std::string> read_resource(const CommandArguments& args, std::string_view command);
ArgumentResult<std::string> read_action(const CommandArguments& args, std::string_view command);
ArgumentResult<Json> read_payload(const CommandArguments& args, std::string_view command);
ArgumentResult<std::string> read_channel(const CommandArguments& args, std::string_view command);


}  // namespace varn
