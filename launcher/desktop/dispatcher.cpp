// The command table: 29 names, each read by its argument rules before its body runs. Five
// commands are synchronous and run inline on the main thread; the rest run as tasks.

#include <array>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "base/json.hpp"
#include "base/version.hpp"
#include "desktop/app.hpp"
#include "desktop/caller_check.hpp"
#include "desktop/command_arguments.hpp"
#include "desktop/desktop_app.hpp"
#include "desktop/status_commands.hpp"
#include "api/server_catalogue.hpp"
#include "auth/microsoft_flow.hpp"
#include "auth/microsoft_link.hpp"
#include "auth/password_codes.hpp"
#include "auth/project_sign_in.hpp"
#include "auth/session_restore.hpp"
#include "builds/build_installation.hpp"
#include "builds/download_settings.hpp"
#include "updater/update_check.hpp"
#include "updater/update_install.hpp"
#include "game/crash_report.hpp"
#include "game/diagnostics.hpp"
#include "game/game_session.hpp"
#include "game/launch_sequence.hpp"
#include "community/community_actions.hpp"
#include "community/community_resources.hpp"
#include "community/skins.hpp"

namespace varn {
namespace {

// What goes back through the reply channel: a value, or a refusal (a LauncherError object or
// the shell's own text as a JSON string).
struct CommandReply {
  // A default reply counts as a success, so a path that left an outcome unassigned would resolve
  // the page's call. dispatch_command and run_async_command assign it on each branch, the catch
  // included, before they send it.
  bool ok = true;
  Json value;
};

// Turns a subsystem's answer into a reply: a value passes through as it is, an error becomes the
// object that serialize_launcher_error builds. The page gets an object from here and a plain
// string from argument_fault, and that difference in shape is how the two kinds of refusal are
// told apart.
CommandReply reply_with(Result<Json> result) {
  if (result) return {true, std::move(*result)};
  return {false, serialize_launcher_error(result.error())};
}

// For commands with nothing to return: success goes out as JSON null, so an accepted
// cancel_operation resolves with the text "null". internal_fault goes through this overload as
// well, with a Status that holds an error.
CommandReply reply_with(Status status) {
  if (status) return {true, Json(nullptr)};
  return {false, serialize_launcher_error(status.error())};
}

// No LauncherError is made on this path; the reader's text itself becomes the JSON value, quoted
// when it is written out.
CommandReply argument_fault(std::string text) { return {false, Json(std::move(text))}; }

// Settles the call with one resolve or one reject, both carrying JSON text. Call it once per reply
// channel, after the body has ended, because the page expects a single answer.
void send(ReplyChannel& reply, const CommandReply& outcome) {
  if (outcome.ok) {
    reply.resolve(write_json(outcome.value));
  } else {
    reply.reject(write_json(outcome.value));
  }
}

// Reads a command's page arguments in order; the first fault refuses the call.
using ArgumentCheck = std::function<std::optional<std::string>(const CommandArguments&, std::string_view)>;

// Turns a typed reader into a yes-or-no check: it runs the reader, throws the value away and keeps
// only the fault text. The body calls the same reader again for the value, so a row must pair a
// body with the reader that body uses, or its unchecked dereference loses its guarantee.
template <class Reader>
ArgumentCheck reads(Reader reader) {
  return [reader](const CommandArguments& args, std::string_view command) -> std::optional<std::string> {
    auto read = reader(args, command);
    if (!read) return std::move(read.error());
    return std::nullopt;
  };
}

// Accepts whatever the page sent, unread, so native_status called with {"whatever": [1, 2]} still
// runs. command_table copies this object into its rows, so the first call of command_table has to
// come after the globals here are initialised.
const ArgumentCheck kNoArguments = [](const CommandArguments&, std::string_view) -> std::optional<std::string> {
  return std::nullopt;
};

using SyncBody = std::function<CommandReply(DesktopApp&, const CallingWindow&, const CommandArguments&)>;
// The task keeps the app alive; the arguments were read once already, so re-reading succeeds.
using AsyncBody =
    std::function<asio::awaitable<CommandReply>(std::shared_ptr<DesktopApp>, CallingWindow, const CommandArguments&)>;

// One row of the table. sync_command and async_command each fill one body and leave the other
// empty, and dispatch_command looks only at whether sync is set: a row with both would run inline,
// and a row with neither would go to a task and fail on the empty function.
struct CommandSpec {
  // A view of a string literal, so it stays valid for the whole run and command_names can hand it
  // out.
  std::string_view name;
  // Gets the command's name along with the arguments so that the refusal text can say which
  // command was refused.
  ArgumentCheck arguments;
  SyncBody sync;    // set for the synchronous commands
  AsyncBody async;  // set for the asynchronous ones
};

// Gathers what an installation needs. The ops and api pointers and the settings callback refer
// into state, so the pieces must not outlive it: prepare_build_body holds the app for the length
// of its await, and game_pieces adds a keep_alive.
InstallPieces install_pieces(LauncherState& state) {
  InstallPieces pieces;
  pieces.ops = &state.ops;
  pieces.api = &state.api;
  pieces.policy = state.policy;
  pieces.data_dir = state.data_dir;
  pieces.secrets_dir = state.secrets_dir;
  // Asks for the settings at the moment of the call, not while the pieces are put together, so a
  // set_download_settings that lands in between is seen.
  pieces.download_settings = [&state] { return state.download_settings_snapshot(); };
  // The options are copied into the callback, which then needs nothing from state. When there are
  // none, make_download_client keeps its default value.
  if (state.http_options) {
    pieces.make_download_client = [options = *state.http_options] { return build_http_client(options); };
  }
  return pieces;
}

// Check the caller, read the request, then let set_download_settings judge the values and store
// them through the callback. Values that read but are out of range, such as a concurrency of 5,
// come back as DOWNLOAD_SETTINGS_INVALID and the stored settings stay as they were.
CommandReply set_download_settings_body(DesktopApp& app, const CallingWindow& window, const CommandArguments& args) {
  if (auto checked = check_ipc_origin(window); !checked) return reply_with(checked);
  // Dereferenced below without a test, because dispatch_command has already run the same reader
  // over the same arguments and refused the call on a fault.
  auto request = read_download_settings_request(args, "set_download_settings");
  LauncherState& state = *app.state();
  return reply_with(set_download_settings(*state.policy, request->concurrency, request->limit_kib_per_second,
                                          [&state](const DownloadSettings& settings) {
                                            state.set_download_settings(settings);
                                          }));
}

// The app pointer is a by-value parameter and so lives in the coroutine's frame, which keeps the
// api reference valid while the request is in flight.
asio::awaitable<CommandReply> list_servers_body(std::shared_ptr<DesktopApp> app, CallingWindow window,
                                                const CommandArguments&) {
  if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
  co_return reply_with(co_await list_servers(app->state()->api));
}

// args is a reference into the frame of run_async_command, which awaits this body to its end, so
// it holds across suspensions here. A body that started work outliving itself would have to copy
// what it needs from args.
asio::awaitable<CommandReply> prepare_build_body(std::shared_ptr<DesktopApp> app, CallingWindow window,
                                                 const CommandArguments& args) {
  if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
  auto request = read_prepare_request(args, "prepare_build");
  LauncherState& state = *app->state();
  // Kept as a named local so that the pieces live in this frame until the awaited preparation is
  // done.
  const InstallPieces pieces = install_pieces(state);
  co_return reply_with(co_await prepare_build(pieces, *state.session_store, std::move(request->server_id)));
}

// The game commands: the caller check, then the game subsystem with the launcher's pieces. The
// session the launch hands over keeps the launcher state alive (not the app, which owns the run
// time the session runs on).
GamePieces game_pieces(const std::shared_ptr<DesktopApp>& app) {
  LauncherState& state = *app->state();
  GamePieces pieces;
  pieces.install = install_pieces(state);
  pieces.sessions = state.session_store.get();
  pieces.game_stop = &state.game_stop;
  pieces.timings = state.game_timings;
  // install_update is given the address of this same flag, so the launch and the update look at
  // one shared value. Separate flags would hide one from the other.
  pieces.update_in_progress = &state.update_in_progress;
  pieces.keep_alive = app->state();
  return pieces;
}

asio::awaitable<CommandReply> launch_game_body(std::shared_ptr<DesktopApp> app, CallingWindow window,
                                               const CommandArguments& args) {
  if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
  auto request = read_launch_request(args, "launch_game");
  // Filled by position, and memory, width and height sit next to each other as numbers, so a swap
  // would compile without complaint. A request for "s", 4096, 1280, 720, false must land as
  // server, memory, width, height, fullscreen.
  LaunchSettings settings{std::move(request->server_id), request->memory_mb, request->width, request->height,
                          request->fullscreen};
  GamePieces pieces = game_pieces(app);
  co_return reply_with(co_await launch_game(std::move(pieces), std::move(settings)));
}

asio::awaitable<CommandReply> stop_game_body(std::shared_ptr<DesktopApp> app, CallingWindow window,
                                             const CommandArguments&) {
  if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
  LauncherState& state = *app->state();
  // game_stop is the object whose address game_pieces gives to launch_game; that shared object
  // links a stop command in one task to a game started from another.
  co_return reply_with(co_await stop_game(state.ops, state.game_stop));
}

asio::awaitable<CommandReply> crash_preview_body(std::shared_ptr<DesktopApp> app, CallingWindow window,
                                                 const CommandArguments&) {
  if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
  LauncherState& state = *app->state();
  co_return reply_with(co_await crash_preview(state.ops, *state.session_store));
}

asio::awaitable<CommandReply> send_crash_report_body(std::shared_ptr<DesktopApp> app, CallingWindow window,
                                                     const CommandArguments& args) {
  if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
  auto request = read_crash_submission(args, "send_crash_report");
  LauncherState& state = *app->state();
  // The lock belongs to the shared state, so overlapping reports are handed the same one. Consent
  // is passed on, not judged here: a request with consent false still reaches send_crash_report.
  co_return reply_with(co_await send_crash_report(state.ops, *state.session_store, state.crash_upload_lock,
                                                  std::move(request->report_id), request->consent));
}

CommandReply run_diagnostics_body(DesktopApp& app, const CallingWindow& window, const CommandArguments&) {
  if (auto checked = check_ipc_origin(window); !checked) return reply_with(checked);
  // The explicit Result<Json> picks the value overload of reply_with. The diagnostics have no
  // error branch here, so past the caller check this command resolves unless something throws.
  return reply_with(Result<Json>(run_diagnostics(*app.state()->policy)));
}

// Leaves async empty. Use it for bodies that finish at once: they run on the thread that called
// dispatch_command and hold it until they return.
CommandSpec sync_command(std::string_view name, ArgumentCheck arguments, SyncBody body) {
  return {name, std::move(arguments), std::move(body), nullptr};
}

// Leaves sync empty, which is what sends dispatch_command down the task path.
CommandSpec async_command(std::string_view name, ArgumentCheck arguments, AsyncBody body) {
  return {name, std::move(arguments), nullptr, std::move(body)};
}

// Account commands: the caller check, then the accounts subsystem with just the pieces it needs.
// The arguments were read once before the body ran, so reading them again cannot fail.
template <class Run>
AsyncBody account_body(Run run) {
  // The coroutine made by this lambda reads run through the closure, not from its own frame, so
  // the closure must outlive each call. It does, because it is stored in a row of the static
  // table.
  return [run](std::shared_ptr<DesktopApp> app, CallingWindow window,
               const CommandArguments& args) -> asio::awaitable<CommandReply> {
    // Comes before run is called, so for a foreign window no subsystem function is entered and no
    // request leaves the launcher.
    if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
    // run is a plain function that returns an awaitable, and an asio awaitable does not start
    // until it is awaited. By then the locals of run are gone, so run must move its strings into
    // the awaitable or point at things the app owns. A body that needs a local for the whole await
    // has to be a coroutine itself, as api_action and upload_skin are.
    co_return reply_with(co_await run(*app, args));
  };
}

CommandReply microsoft_cancel_body(DesktopApp& app, const CallingWindow& window, const CommandArguments&) {
  if (auto checked = check_ipc_origin(window); !checked) return reply_with(checked);
  // Works on the same flow object that microsoft_begin and microsoft_complete get, and runs
  // inline, so it needs no free task to reach a sign-in that is under way.
  return reply_with(microsoft_cancel(*app.flow()));
}

// Built on the first call and not changed afterwards, so pointers and references to its rows stay
// good for the whole run; run_async_command relies on that across its suspensions. The row order
// is visible outside: command_names repeats it and the tests compare it, so a new command has to
// be added in the same place there.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      sync_command("native_status", kNoArguments,
                   [](DesktopApp& app, const CallingWindow& window, const CommandArguments&) {
                     return reply_with(native_status(window, *app.state()));
                   }),
      sync_command("cancel_operation", kNoArguments,
                   [](DesktopApp& app, const CallingWindow& window, const CommandArguments&) {
                     return reply_with(cancel_operation(window, *app.state()));
                   }),
      sync_command("set_download_settings", reads(read_download_settings_request), set_download_settings_body),
      sync_command("microsoft_cancel", kNoArguments, microsoft_cancel_body),
      sync_command("run_diagnostics", kNoArguments, run_diagnostics_body),
      async_command("list_servers", kNoArguments, list_servers_body),
      async_command("authenticate_project", reads(read_login_request),
                    account_body([](DesktopApp& app, const CommandArguments& args) {
                      auto request = read_login_request(args, "authenticate_project");
                      LauncherState& state = *app.state();
                      return authenticate_project(*state.session_store, state.ops, std::move(request->identifier),
                                                  std::move(request->password));
                    })),
      async_command("register_project", reads(read_register_request),
                    account_body([](DesktopApp& app, const CommandArguments& args) {
                      auto request = read_register_request(args, "register_project");
                      LauncherState& state = *app.state();
                      // username and email are handed over as strings of their own, since a view
                      // would point into request, which ends when this lambda returns.
                      return register_project(*state.session_store, state.ops, std::string(request->username.view()),
                                              std::string(request->email.view()), std::move(request->password));
                    })),
      async_command("restore_session", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) {
                      return restore_session(*app.state()->session_store);
                    })),
      async_command("logout", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) {
                      LauncherState& state = *app.state();
                      return logout(*state.session_store, state.ops);
                    })),
      async_command("password_reset", reads(read_reset_request),
                    account_body([](DesktopApp& app, const CommandArguments& args) {
                      auto request = read_reset_request(args, "password_reset");
                      return password_reset(app.state()->api, std::move(request->email), std::move(request->code),
                                            std::move(request->password));
                    })),
      async_command("change_password", reads(read_password_change),
                    account_body([](DesktopApp& app, const CommandArguments& args) {
                      auto request = read_password_change(args, "change_password");
                      return change_password(*app.state()->session_store, std::move(request->current),
                                             std::move(request->new_password));
                    })),
      async_command("resend_email_verification", kNoArguments,
                    account_body([](DesktopApp& app, const CommandArguments&) {
                      return resend_email_verification(*app.state()->session_store);
                    })),
      async_command("verify_account_code", reads(read_code_request),
                    account_body([](DesktopApp& app, const CommandArguments& args) {
                      auto request = read_code_request(args, "verify_account_code");
                      // Anything other than "device" counts as email here, so it is the reader
                      // that keeps wrong names out: "Email" is refused as an argument and does not
                      // get this far.
                      const CodePurpose purpose = request->purpose == "device" ? CodePurpose::device : CodePurpose::email;
                      return verify_account_code(app.state()->api, purpose, std::move(request->code));
                    })),
      async_command("microsoft_begin", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) {
                      return microsoft_begin(*app.state()->policy, *app.flow());
                    })),
      async_command("microsoft_complete", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) {
                      LauncherState& state = *app.state();
                      return microsoft_complete(*state.session_store, *state.policy, *app.flow());
                    })),
      async_command("microsoft_unlink", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) {
                      return microsoft_unlink(*app.state()->session_store);
                    })),
      async_command("prepare_build", reads(read_prepare_request), prepare_build_body),
      async_command("launch_game", reads(read_launch_request), launch_game_body),
      async_command("stop_game", kNoArguments, stop_game_body),
      async_command("crash_preview", kNoArguments, crash_preview_body),
      async_command("send_crash_report", reads(read_crash_submission), send_crash_report_body),
      async_command("api_get", reads(read_resource), account_body([](DesktopApp& app, const CommandArguments& args) {
                      // The argument reader admitted only the twelve names.
                      const Resource resource = *resource_named(*read_resource(args, "api_get"));
                      LauncherState& state = *app.state();
                      return api_get(state.api, *state.session_store, resource);
                    })),
      async_command("api_action",
                    [](const CommandArguments& args, std::string_view command) -> std::optional<std::string> {
                      // Action first, then payload, and the first fault ends the check. {"action":
                      // "chat_send"} is refused for its absent payload, while the same call with
                      // "payload": null goes through.
                      if (auto action = read_action(args, command); !action) return std::move(action.error());
                      if (auto payload = read_payload(args, command); !payload) return std::move(payload.error());
                      return std::nullopt;
                    },
                    [](std::shared_ptr<DesktopApp> app, CallingWindow window,
                       const CommandArguments& args) -> asio::awaitable<CommandReply> {
                      if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
                      // Both dereferences rest on read_action having refused unknown names during
                      // the argument check. A name that the reader accepts but action_named does
                      // not know would break this line.
                      const Action action = *action_named(*read_action(args, "api_action"));
                      // Stays in this coroutine's frame until the action is finished, so passing
                      // it on by reference is sound.
                      const Json payload = std::move(*read_payload(args, "api_action"));
                      LauncherState& state = *app->state();
                      const ActionPieces pieces{&state.api, state.session_store.get(), state.open_browser};
                      co_return reply_with(co_await dispatch_api_action(pieces, action, payload));
                    }),
      async_command("get_skin", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) {
                      LauncherState& state = *app.state();
                      return get_skin(state.api, *state.session_store);
                    })),
      async_command("upload_skin", reads(read_skin_request),
                    [](std::shared_ptr<DesktopApp> app, CallingWindow window,
                       const CommandArguments& args) -> asio::awaitable<CommandReply> {
                      if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
                      // A local of the coroutine, not of an account_body function, so the model
                      // and the image text are still there while the upload waits.
                      const SkinRequest request = std::move(*read_skin_request(args, "upload_skin"));
                      LauncherState& state = *app->state();
                      co_return reply_with(
                          co_await upload_skin(state.api, *state.session_store, request.model, request.png_base64));
                    }),
      async_command("delete_skin", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) {
                      LauncherState& state = *app.state();
                      return delete_skin(state.api, *state.session_store);
                    })),
      async_command("check_update", reads(read_channel),
                    [](std::shared_ptr<DesktopApp> app, CallingWindow window,
                       const CommandArguments& args) -> asio::awaitable<CommandReply> {
                      if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
                      // The reader asks only for a string: "nightly" passes and the number 1 does
                      // not. Which channels exist is left to check_update.
                      auto channel = read_channel(args, "check_update");
                      auto found = co_await check_update(app->state()->api, std::move(*channel),
                                                         std::string(launcher_version()));
                      // found holds a different value type from Json, so its error is moved into a
                      // Result<Json> before it can be sent.
                      if (!found) co_return reply_with(Result<Json>(fail(std::move(found.error()))));
                      // Three outcomes are possible: an error above, an update as an object, or
                      // JSON null when the check worked and found nothing. The first star opens
                      // the result, the second the optional inside it.
                      co_return reply_with(Result<Json>(*found ? update_info_json(**found) : Json(nullptr)));
                    }),
      async_command("install_update", reads(read_channel),
                    [](std::shared_ptr<DesktopApp> app, CallingWindow window,
                       const CommandArguments& args) -> asio::awaitable<CommandReply> {
                      if (auto checked = check_ipc_origin(window); !checked) co_return reply_with(checked);
                      auto channel = read_channel(args, "install_update");
                      LauncherState& state = *app->state();
                      UpdateInstallPieces pieces;
                      pieces.api = state.api;
                      if (state.http_options) {
                        pieces.make_download_client = [options = *state.http_options] {
                          return build_http_client(options);
                        };
                      }
                      pieces.ops = &state.ops;
                      pieces.update_in_progress = &state.update_in_progress;
                      pieces.current_version = std::string(launcher_version());
                      pieces.executable = app->shell().executable_path();
                      // Holds the app by shared pointer, so the shell can still be reached through
                      // it for as long as the update keeps this callback.
                      pieces.restart = [app](const std::filesystem::path& executable) {
                        app->shell().restart_application(executable);
                      };
                      // Only a shell that returns from the restart (tests) gets this answer.
                      co_return reply_with(co_await install_update(std::move(pieces), std::move(*channel)));
                    }),
  };
  return table;
}

// Returns a pointer into the static table, or nullptr for an unknown name. "Native_status" and
// "native_status " with a trailing space both miss.
const CommandSpec* find_command(std::string_view name) {
  // std::string_view equality compares the length first, then the bytes: exact, case-sensitive.
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// A body that throws is a fault of ours, not of the call: the page still gets its one reply,
// and the log its INTERNAL_ERROR line. Neither the command nor the exception's text is logged:
// the log's entries are fixed, and the text may quote whatever the body was handling.
CommandReply internal_fault() { return reply_with(Status(fail(internal_error()))); }

// spec may be a reference because table rows live for the whole run. call is taken by value, which
// keeps the reply channel and the window in this frame while the body is suspended.
asio::awaitable<void> run_async_command(const CommandSpec& spec, std::shared_ptr<DesktopApp> app, CommandCall call) {
  CommandReply outcome;
  try {
    CommandArguments args(call.arguments.view());
    // Drops the raw text, which may hold a password, before a body that can wait on the network
    // for a long time. It has to follow the construction of args, which reads that text.
    call.arguments.clear();
    // Runs before the body and therefore before the caller check, so a foreign window that sends
    // bad arguments gets the argument text and not IPC_ORIGIN_FORBIDDEN.
    if (auto fault = spec.arguments(args, spec.name)) {
      outcome = argument_fault(std::move(*fault));
    } else {
      outcome = co_await spec.async(std::move(app), call.window, args);
    }
  } catch (...) {
    outcome = internal_fault();
  }
  // Outside the try on purpose of order: if sending throws, the catch above must not try to answer
  // a second time. The exception then leaves the task and reaches the handler given to co_spawn.
  send(*call.reply, outcome);
}

}  // namespace

// Returns false only for an unknown name, and then the reply is untouched and the caller has to
// answer. True means the call was taken, even if it was refused. The app must be owned by a
// shared_ptr, because shared_from_this throws otherwise.
bool dispatch_command(DesktopApp& app, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->sync) {
    CommandReply outcome;
    // The same steps as in run_async_command, without a task: parse, clear, check, run. The
    // exception stops here as well and does not travel into the shell's own call.
    try {
      CommandArguments args(call.arguments.view());
      call.arguments.clear();
      if (auto fault = spec->arguments(args, spec->name)) {
        outcome = argument_fault(std::move(*fault));
      } else {
        outcome = spec->sync(app, call.window, args);
      }
    } catch (...) {
      outcome = internal_fault();
    }
    send(*call.reply, outcome);
    return true;
  }
  // The task answers from inside; what could still escape it (the reply itself failing) has
  // nobody left to answer, so it leaves an INTERNAL_ERROR line rather than nothing.
  asio::co_spawn(app.runtime().executor(), run_async_command(*spec, app.shared_from_this(), std::move(call)),
                 [](std::exception_ptr escaped) {
                   // Making the error is what leaves the log line, so its value is dropped.
                   if (escaped) (void)internal_error();
                 });
  // Says only that the task was started. Its reply may come before or after this return.
  return true;
}

// Copied from the table once, in table order. The span stays valid because the vector behind it is
// static.
std::span<const std::string_view> command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const CommandSpec& spec : command_table()) out.push_back(spec.name);
    return out;
  }();
  return names;
}

}  // namespace varn
