/*
 * Turns the JSON text of a page call into typed request records, or into one refusal sentence
 * naming the command and the argument at fault. The text is parsed once, when CommandArguments is
 * built, and the readers then ask it for the top-level key they need. Most readers go through
 * read_request, which fills a record from a table of field names and store functions; the rest
 * take a single value directly. The readers check names and JSON types, and leave the meaning of
 * the values to whoever uses the record.
 */
#include "desktop/command_arguments.hpp"

#include <array>

namespace varn {
namespace {

using FieldRead = std::function<std::optional<JsonError>(const SecretJson*)>;
using Field = SecretFieldSpec;

// These wrappers give the readers one plain single-argument form that can be handed to `into`.
JsonResult<std::string> text_of(const SecretJson& value) { return read_text(value); }
JsonResult<std::uint64_t> u64_of(const SecretJson& value) { return read_u64(value); }
JsonResult<std::uint32_t> u32_of(const SecretJson& value) { return read_u32(value); }
JsonResult<bool> flag_of(const SecretJson& value) { return read_flag(value); }

// Stores a read value into `out`, turning the reader's error into the field's fault.
template <class T, class Reader>
FieldRead into(T& out, Reader reader) {
  // `out` is captured by reference, so the record it belongs to must stay where it is until the
  // fields have been read. The value is dereferenced without a null check, so this suits only
  // fields listed with false, the ones that must be present.
  return [&out, reader](const SecretJson* value) -> std::optional<JsonError> {
    auto read = reader(*value);
    if (!read) return read.error();
    out = std::move(*read);
    return std::nullopt;
  };
}

// Straight from the wiped tree into the secret buffer, with no plain copy between.
FieldRead into_secret(SecretString& out) {
  return [&out](const SecretJson* value) -> std::optional<JsonError> {
    auto read = read_text_view(*value);
    if (!read) return read.error();
    out = SecretString(*read);
    return std::nullopt;
  };
}

// Passes the pointer on unchecked, because read_optional_text deals with an absent value itself.
// That is why this kind of reader goes with fields listed with true.
FieldRead into_optional_text(std::optional<std::string>& out) {
  return [&out](const SecretJson* value) -> std::optional<JsonError> {
    auto read = read_optional_text(value);
    if (!read) return read.error();
    out = std::move(*read);
    return std::nullopt;
  };
}

FieldRead into_optional_secret(std::optional<SecretString>& out) {
  return [&out](const SecretJson* value) -> std::optional<JsonError> {
    auto read = read_optional_text_view(value);
    if (!read) return read.error();
    // Two layers are unwrapped here: the first star opens the result, the second the optional
    // inside it. With no text, `out` is left as it was.
    if (*read) out.emplace(**read);
    return std::nullopt;
  };
}

// The accepted values of `purpose` in a code request.
constexpr std::array<std::string_view, 2> kCodePurposes = {"device", "email"};

// The shared path of the record readers: find "request", build the field table over a fresh
// record, let read_record fill it, then hand the record out. On a fault the partly filled record
// is dropped and only the sentence is returned.
template <class Record>
ArgumentResult<Record> read_request(const CommandArguments& args, std::string_view command, std::string_view record_name,
                                    UnknownKeys unknown, const std::function<std::vector<Field>(Record&)>& fields) {
  auto member = args.member(command, "request");
  // This description is already a full refusal built by member(), so it is passed on as it is.
  // Wrapping it again would repeat the "invalid args" opening; the fault from read_record below is
  // still bare and does need wrapping.
  if (!member) return std::unexpected(member.error().description);
  Record record;
  // The table holds references into `record`, so it must be built after the record and used before
  // the record is moved out.
  std::vector<Field> specs = fields(record);
  if (auto fault = read_record(**member, record_name, specs, unknown)) {
    return std::unexpected(argument_refusal(command, "request", fault->description));
  }
  return record;
}

}  // namespace

CommandArguments::CommandArguments(std::string_view text) {
  JsonReadOptions options;
  // Repeated keys are kept so that member() can name the one that was repeated, rather than the
  // whole text being refused here without a command or key to blame.
  options.duplicates = DuplicateKeys::keep;
  auto parsed = parse_secret_json(text, options);
  // A parse failure is not reported at this point. `value_` stays empty, and member() turns that
  // into a refusal once a command asks for a key.
  if (parsed) value_ = std::move(*parsed);
}

// The pointer returned leads into this object's own tree, so it is valid only as long as the
// CommandArguments is. Only the key asked for is counted, so a repeat of some other top-level key
// does not produce this refusal.
JsonResult<const SecretJson*> CommandArguments::member(std::string_view command, std::string_view key) const {
  if (!value_) {
    return std::unexpected(JsonError{argument_refusal(
        command, key, "the argument object is not a valid JSON text")});
  }
  if (value_->is_object()) {
    if (const SecretJson* found = unique_member(*value_, key)) return found;
    std::size_t count = 0;
    // The count tells a repeated key from a missing one. With {"request":1,"request":2} it reaches
    // 2 and the refusal says duplicate; with {} it stays 0 and the code falls through to the
    // missing-key text.
    for (const auto& member : *value_->get_ptr<const SecretJson::object_t*>()) count += member.first == key ? 1 : 0;
    if (count > 1) {
      return std::unexpected(JsonError{argument_refusal(command, key, "duplicate key `" + std::string(key) + "`")});
    }
  }
  // Also reached when the text is valid JSON but not an object, such as [] or null: the key is
  // then simply reported as missing.
  std::string fault = "command ";
  fault.append(command).append(" missing required key ").append(key);
  return std::unexpected(JsonError{argument_refusal(command, key, fault)});
}

// For command "x", key "request" and fault "bad" the result is: invalid args `request` for command
// `x`: bad.
std::string argument_refusal(std::string_view command, std::string_view key, std::string_view fault) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(fault);
  return text;
}

ArgumentResult<PrepareRequest> read_prepare_request(const CommandArguments& args, std::string_view command) {
  return read_request<PrepareRequest>(args, command, "struct PrepareRequest", UnknownKeys::refuse,
                                      [](PrepareRequest& r) {
                                        return std::vector<Field>{{"serverId", false, into(r.server_id, text_of)}};
                                      });
}

// Nothing beyond the JSON type and the integer width is checked: memoryMb is read as 64 bits,
// width and height as 32. A memoryMb of 0 passes through to the caller unchanged.
ArgumentResult<LaunchRequest> read_launch_request(const CommandArguments& args, std::string_view command) {
  return read_request<LaunchRequest>(args, command, "struct LaunchRequest", UnknownKeys::refuse, [](LaunchRequest& r) {
    return std::vector<Field>{{"serverId", false, into(r.server_id, text_of)},
                                  {"memoryMb", false, into(r.memory_mb, u64_of)},
                                  {"width", false, into(r.width, u32_of)},
                                  {"height", false, into(r.height, u32_of)},
                                  {"fullscreen", false, into(r.fullscreen, flag_of)}};
  });
}

ArgumentResult<DownloadSettingsRequest> read_download_settings_request(const CommandArguments& args,
                                                                       std::string_view command) {
  return read_request<DownloadSettingsRequest>(
      args, command, "struct DownloadSettingsRequest", UnknownKeys::refuse, [](DownloadSettingsRequest& r) {
        return std::vector<Field>{{"concurrency", false, into(r.concurrency, u64_of)},
                                      {"limitKibPerSecond", false, into(r.limit_kib_per_second, u64_of)}};
      });
}

ArgumentResult<CrashSubmission> read_crash_submission(const CommandArguments& args, std::string_view command) {
  return read_request<CrashSubmission>(args, command, "struct CrashSubmission", UnknownKeys::refuse,
                                       [](CrashSubmission& r) {
                                         return std::vector<Field>{{"reportId", false, into(r.report_id, text_of)},
                                                                       {"consent", false, into(r.consent, flag_of)}};
                                       });
}

// The image stays as Base64 text; it is not decoded or measured here.
ArgumentResult<SkinRequest> read_skin_request(const CommandArguments& args, std::string_view command) {
  return read_request<SkinRequest>(args, command, "struct SkinRequest", UnknownKeys::refuse, [](SkinRequest& r) {
    return std::vector<Field>{{"model", false, into(r.model, text_of)},
                                  {"pngBase64", false, into(r.png_base64, text_of)}};
  });
}

ArgumentResult<PasswordChange> read_password_change(const CommandArguments& args, std::string_view command) {
  return read_request<PasswordChange>(args, command, "struct PasswordChange", UnknownKeys::refuse,
                                      [](PasswordChange& r) {
                                        // The JSON key is "new", but `new` is a reserved word in
                                        // C++, hence the different member name. Both passwords go
                                        // straight into secret buffers.
                                        return std::vector<Field>{{"current", false, into_secret(r.current)},
                                                                      {"new", false, into_secret(r.new_password)}};
                                      });
}

// All three fields are optional, so an empty object is accepted. Which of them a given step needs
// is for the caller to decide.
ArgumentResult<ResetRequest> read_reset_request(const CommandArguments& args, std::string_view command) {
  return read_request<ResetRequest>(args, command, "struct ResetRequest", UnknownKeys::refuse, [](ResetRequest& r) {
    return std::vector<Field>{{"email", true, into_optional_text(r.email)},
                                  {"code", true, into_optional_secret(r.code)},
                                  {"password", true, into_optional_secret(r.password)}};
  });
}

ArgumentResult<CodeRequest> read_code_request(const CommandArguments& args, std::string_view command) {
  return read_request<CodeRequest>(args, command, "struct CodeRequest", UnknownKeys::refuse, [](CodeRequest& r) {
    return std::vector<Field>{{"purpose", false,
                                   [&r](const SecretJson* value) -> std::optional<JsonError> {
                                     auto name = read_name(*value, kCodePurposes);
                                     if (!name) return name.error();
                                     r.purpose = std::string(*name);
                                     return std::nullopt;
                                   }},
                                  {"code", false, into_secret(r.code)}};
  });
}

// Login and registration pass UnknownKeys::skip where the other records here pass refuse, so an
// extra key in the request does not fail the call.
ArgumentResult<LoginRequest> read_login_request(const CommandArguments& args, std::string_view command) {
  return read_request<LoginRequest>(args, command, "struct LoginRequest", UnknownKeys::skip, [](LoginRequest& r) {
    return std::vector<Field>{{"identifier", false, into_secret(r.identifier)},
                                  {"password", false, into_secret(r.password)}};
  });
}

ArgumentResult<RegisterRequest> read_register_request(const CommandArguments& args, std::string_view command) {
  return read_request<RegisterRequest>(args, command, "struct RegisterRequest", UnknownKeys::skip,
                                       [](RegisterRequest& r) {
                                         return std::vector<Field>{{"username", false, into_secret(r.username)},
                                                                       {"email", false, into_secret(r.email)},
                                                                       {"password", false, into_secret(r.password)}};
                                       });
}

namespace {

// For arguments that sit at the top level as a plain name, not inside "request". The fault from
// read_name is bare, so it is wrapped with the command and key here.
ArgumentResult<std::string> read_named(const CommandArguments& args, std::string_view command, std::string_view key,
                                       std::span<const std::string_view> names) {
  auto member = args.member(command, key);
  if (!member) return std::unexpected(member.error().description);
  auto name = read_name(**member, names);
  if (!name) return std::unexpected(argument_refusal(command, key, name.error().description));
  return std::string(*name);
}

}  // namespace

ArgumentResult<std::string> read_resource(const CommandArguments& args, std::string_view command) {
  return read_named(args, command, "resource", kResourceNames);
}

ArgumentResult<std::string> read_action(const CommandArguments& args, std::string_view command) {
  return read_named(args, command, "action", kActionNames);
}

// Any JSON value will do, null included, as long as the key is there exactly once. The result is
// an ordinary Json copy, separate from the secret tree, and its shape is not checked here.
ArgumentResult<Json> read_payload(const CommandArguments& args, std::string_view command) {
  auto member = args.member(command, "payload");
  if (!member) return std::unexpected(member.error().description);
  return to_plain_json(**member);
}

// Checks only that the value is text; unlike read_named it has no list to compare it with.
ArgumentResult<std::string> read_channel(const CommandArguments& args, std::string_view command) {
  auto member = args.member(command, "channel");
  if (!member) return std::unexpected(member.error().description);
  auto text = read_text(**member);
  if (!text) return std::unexpected(argument_refusal(command, "channel", text.error().description));
  // The result type differs from that of `text`, so the string is moved out explicitly to avoid a
  // copy.
  return std::move(*text);
}

}  // namespace varn
