#include "shell/gtk_shell.hpp"
#include "shell/font_binding.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#ifdef VARNOLET_AUTOMATION
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#endif

#include "base/secret.hpp"
#include "base/version.hpp"
#include "platform/child_process.hpp"
#include "shell/render_mode.hpp"
#include "shell/view_settings.hpp"
#include "shell/window_permissions.hpp"

namespace varn {
namespace {

// --- the main thread -----------------------------------------------------------------------

struct MainTask {
  std::function<void()> run;
};

gboolean run_main_task(gpointer data) {
  try {
    static_cast<MainTask*>(data)->run();
  } catch (...) {
    // A failing task must not unwind into GLib's C frames; there is nobody to tell.
  }
  return G_SOURCE_REMOVE;
}

void delete_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

// Always queues, also from the main thread, so a reply is never returned inside the call
// that made it.
void post_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask{std::move(task)}, delete_main_task);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- replies to the page -------------------------------------------------------------------

// The reply handle of one call; touched on the main thread only.
//
// Every answer goes back as the text of an error message, never as a JS value: WebKit reads a
// reply value in its own JS context of the moment, which it replaces after about ten idle
// seconds, and a value made in any other context corrupts both engines' heaps (its string is
// put in the wrong engine's atom table, and freed twice later). A late answer has no way to the
// context of the moment; the error message makes no JS value, and the page reads the answer from
// the rejection.
struct PendingReply {
  WebKitScriptMessageReply* reply;

  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The answer is JSON text, which the page parses: member order and integers above 2^53 survive.
  void answer(const std::string& text) {
    // WebKit reads the message as UTF-8 and up to its first NUL; JSON text has neither fault, so
    // this only stands guard.
    const bool readable = text.find('\0') == std::string::npos &&
                          g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
    webkit_script_message_reply_return_error_message(
        reply, readable ? text.c_str() : "{\"error\":\"the reply could not be sent\"}");
  }
};

class ScriptReplyChannel final : public ReplyChannel {
 public:
  explicit ScriptReplyChannel(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
  ~ScriptReplyChannel() override {
    // The last reference may go on a worker thread; WebKit's objects are released on main.
    if (!on_main_thread()) post_main([pending = std::move(pending_)]() mutable { pending.reset(); });
  }

  void resolve(std::string json_text) override { send("{\"ok\":" + json_text + "}"); }
  void reject(std::string json_text) override { send("{\"error\":" + json_text + "}"); }

 private:
  void send(std::string text) {
    if (answered_.exchange(true)) return;  // one reply per call
    post_main([pending = pending_, text = std::move(text)] { pending->answer(text); });
  }

  std::shared_ptr<PendingReply> pending_;
  std::atomic<bool> answered_{false};
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* property = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (property != nullptr && jsc_value_is_string(property)) {
    char* raw = jsc_value_to_string(property);
    text = std::string(raw);
    secure_wipe(raw, text->size());
    g_free(raw);
  }
  if (property != nullptr) g_object_unref(property);
  return text;
}

// --- the shell -----------------------------------------------------------------------------

struct LastPress {
  guint button = 0;
  int x_root = 0, y_root = 0;
  guint32 time = 0;
};

class GtkShell final : public ShellSeam {
 public:
  GtkShell(AppContext context, ShellHooks hooks) : context_(std::move(context)), hooks_(std::move(hooks)) {}

  // Fails only when the window or its view cannot be made.
  bool create_window(bool gpu_available);
  void start_setup() {
    g_idle_add_full(G_PRIORITY_HIGH, &GtkShell::run_setup, this, nullptr);
  }
  int exit_status() const { return exit_status_; }
  void present() {
    if (window_ != nullptr) gtk_window_present(window_);
  }

  void emit(std::string_view event, std::string payload_json) override {
    post_main([this, name = std::string(event), payload = std::move(payload_json)] { deliver_event(name, payload); });
  }
  void post_to_main(std::function<void()> task) override { post_main(std::move(task)); }

 private:
  static gboolean run_setup(gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_command_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self);
  static gboolean on_window_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self);
#ifdef VARNOLET_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  bool handle_automation_command(const CommandCall& call);
#endif

  CallingWindow calling_window() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return CallingWindow{std::string(context_.window.label), uri ? std::optional<std::string>(uri) : std::nullopt};
  }
  void handle_command(CommandCall call);
  void run_window_operation(WindowOperation operation);
  void deliver_event(const std::string& name, const std::string& payload);
  void fail_fatally(const std::string& text) {
    std::fprintf(stderr, "varnolet: %s\n", text.c_str());
    exit_status_ = 101;
    gtk_main_quit();
  }

  AppContext context_;
  ShellHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool ready_ = false;                 // setup has returned successfully
  bool obscured_ = false;              // another window covers all of ours
  std::deque<CommandCall> early_calls_;  // calls that arrived before that
  LastPress last_press_;
  int exit_status_ = 0;
};

GtkShell* g_shell = nullptr;  // main thread only

gboolean GtkShell::run_setup(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  Status status = self->hooks_.setup ? self->hooks_.setup(*self) : Status{};
  if (!status) {
    self->fail_fatally("the setup step failed: " + launcher_error_display(status.error()));
    return G_SOURCE_REMOVE;
  }
  self->ready_ = true;
  while (!self->early_calls_.empty()) {
    CommandCall call = std::move(self->early_calls_.front());
    self->early_calls_.pop_front();
    self->handle_command(std::move(call));
  }
  return G_SOURCE_REMOVE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<AssetResponse> answer;
  if (uri != nullptr && is_local_app_origin(uri) && self->context_.assets != nullptr)
    answer = serve_asset(*self->context_.assets, webkit_uri_scheme_request_get_path(request), kLocalOrigin,
                         self->context_.policy);
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The header map below replaces everything, yet WebKit still needs the bare type set here,
  // or the module script is refused and the page turns into a download.
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_command_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto pending = std::make_shared<PendingReply>(reply);
  auto channel = std::make_shared<ScriptReplyChannel>(pending);
  std::optional<std::string> name, arguments;
  if (jsc_value_is_object(value)) {
    name = string_property(value, "command");
    arguments = string_property(value, "args");
  }
  if (!name || !arguments) {
    channel->reject(json_string("the call could not be read: it needs a command name and its arguments as text"));
    return TRUE;
  }
  CommandCall call{std::move(*name), SecretString(std::move(*arguments)), self->calling_window(), channel};
  if (!self->ready_) {
    self->early_calls_.push_back(std::move(call));
    return TRUE;
  }
  self->handle_command(std::move(call));
  return TRUE;
}

void GtkShell::handle_command(CommandCall call) {
  // The window's address is read when the call arrives, so a later navigation cannot lend a
  // queued call another origin.
  std::shared_ptr<ReplyChannel> channel = call.reply;
  std::string name = call.name;
#ifdef VARNOLET_AUTOMATION
  if (handle_automation_command(call)) return;
#endif
  bool known = hooks_.command ? hooks_.command(std::move(call)) : false;
  if (!known) channel->reject(json_string("command " + name + " not found"));
}

gboolean GtkShell::on_window_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string name;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    name = raw;
    g_free(raw);
  }
  CallingWindow window = self->calling_window();
  auto operation = permit_window_operation(name, window.label,
                                           window.url ? std::optional<std::string_view>(*window.url) : std::nullopt);
  PendingReply pending(reply);
  pending.answer(operation ? std::string("{\"ok\":null}") : "{\"error\":" + json_string(kWindowOperationRefused) + "}");
  // Answered first: closing destroys the view that would carry the answer.
  if (operation) self->run_window_operation(*operation);
  return TRUE;
}

void GtkShell::run_window_operation(WindowOperation operation) {
  switch (operation) {
    case WindowOperation::listen:
    case WindowOperation::unlisten:
      // Events always reach the page's one entry point; the page keeps its own listeners.
      break;
    case WindowOperation::close:
      gtk_window_close(window_);
      break;
    case WindowOperation::minimize:
      gtk_window_iconify(window_);
      break;
    case WindowOperation::toggle_maximize:
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
      break;
    case WindowOperation::start_dragging:
      // The page asks on pointer-down; the press it means is the last one the view saw.
      if (last_press_.button != 0)
        gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.x_root,
                                   last_press_.y_root, last_press_.time);
      break;
  }
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
    self->last_press_ = LastPress{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                                  event->time};
  return FALSE;  // the page still gets the press
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The caller check trusts the view's address, so the view never leaves the local origin.
    if (uri == nullptr || !is_local_app_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  gtk_main_quit();
}

// WebKit stops painting a view whose window is unmapped or iconified, but not one whose window
// another window covers: the page's endless animations would keep a core busy for nothing. The
// page is told, and holds them until the window shows again.
gboolean GtkShell::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const bool obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  if (self->view_ == nullptr || obscured == self->obscured_) return FALSE;
  self->obscured_ = obscured;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // A text, as the event path passes: a boolean value did not reach the page.
  g_variant_builder_add(&builder, "{sv}", "state", g_variant_new_string(obscured ? "obscured" : "shown"));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(self->view_, "globalThis.__varnObscured?.(state)", -1, arguments,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
  return FALSE;
}

void GtkShell::deliver_event(const std::string& name, const std::string& payload) {
  if (view_ == nullptr) return;
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
      !g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr))
    return;
  // Name and payload go in as values; nothing of them is pasted into script text.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(view_, "globalThis.__varnEvent?.(name, payload)", -1, arguments,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

#ifdef VARNOLET_AUTOMATION
void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Varnolet");
  // WebDriver reports this as the browser's version; a restarted build must say its own.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(std::string(launcher_version()).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), data);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->view_;  // the driver works on the one existing view
}

// The answer `automation_echo` gives for its arguments, or nothing when they do not read. With
// `repeat` the value is a text and the answer holds it that many times over: a large answer of a
// short call, since the call's own value is made a JS value in WebKit's engine here, and the test
// of large answers must not load that engine instead.
std::optional<std::string> echo_answer(const nlohmann::ordered_json& arguments) {
  constexpr std::uint64_t kLargestEcho = 16u << 20;
  if (!arguments.is_object() || !arguments.contains("value")) return std::nullopt;
  if (arguments.contains("delayMs") && !arguments["delayMs"].is_number_unsigned()) return std::nullopt;
  const auto& value = arguments["value"];
  if (!arguments.contains("repeat")) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto& repeat = arguments["repeat"];
  if (!value.is_string() || !repeat.is_number_unsigned()) return std::nullopt;
  const auto& once = value.get_ref<const std::string&>();
  const auto times = repeat.get<std::uint64_t>();
  if (times > kLargestEcho / std::max<std::uint64_t>(1, once.size())) return std::nullopt;
  std::string text;
  text.reserve(once.size() * times);
  for (auto n = times; n > 0; --n) text += once;
  return json_string(text);
}

// Test builds only: lets the real-window test send an event through the shell's own path, and
// have an answer come back after a delay, each from a worker thread, as the run time's publishers
// and commands do.
bool GtkShell::handle_automation_command(const CommandCall& call) {
  if (call.name != "automation_emit" && call.name != "automation_echo") return false;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::parse(call.arguments.view(), nullptr, false);
  if (call.name == "automation_echo") {
    std::optional<std::string> answer = echo_answer(arguments);
    if (!answer) {
      call.reply->reject(json_string(
          "automation_echo needs a value and may take delayMs, and repeat with a text for at most 16 MiB"));
      return true;
    }
    const auto delay = std::chrono::milliseconds(arguments.value("delayMs", std::uint64_t{0}));
    std::thread([value = std::move(*answer), delay, reply = call.reply] {
      std::this_thread::sleep_for(delay);
      reply->resolve(value);
    }).detach();
    return true;
  }
  if (!arguments.is_object() || !arguments.contains("event") || !arguments["event"].is_string() ||
      !arguments.contains("payload")) {
    call.reply->reject(json_string("automation_emit needs event and payload"));
    return true;
  }
  std::thread([this, event = arguments["event"].get<std::string>(), payload = arguments["payload"].dump(),
               reply = call.reply] {
    emit(event, payload);
    reply->resolve("null");
  }).detach();
  return true;
}
#endif

bool GtkShell::create_window(bool gpu_available) {
  const WindowConfig& config = context_.window;
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, "varn", &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "varn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "varn");
#ifdef VARNOLET_AUTOMATION
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  // Only a start by WebDriver (which hands the launcher its inspector address) is automated:
  // WebKit never opens the file chooser for a view marked so, and the same build started by
  // hand, or driven through X input, must keep it.
  const gboolean automated = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr ? TRUE : FALSE;
#else
  constexpr gboolean automated = FALSE;
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::varn", G_CALLBACK(&GtkShell::on_command_message), this);
  g_signal_connect(content, "script-message-with-reply-received::varnWindow", G_CALLBACK(&GtkShell::on_window_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "varn", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "varnWindow", nullptr);
  mark_cpu_painting(content, gpu_available);

  WebKitSettings* settings = new_view_settings(gpu_available);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation", automated,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (view == nullptr) return false;
  view_ = WEBKIT_WEB_VIEW(view);
  GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0, config.background.blue / 255.0,
                     config.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkShell::on_button_press), this);
  // The view, not the window, carries the minimum, so the client-side frame is not counted in it.
  gtk_widget_set_size_request(view, static_cast<int>(config.min_width), static_cast<int>(config.min_height));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return false;
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, std::string(config.title).c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
  if (!config.decorations) {
    // An empty, unshown title bar keeps client-side decorations (resize edges and shadow)
    // without a visible frame; the page draws its own title bar.
    GtkWidget* titlebar = gtk_event_box_new();
    gtk_window_set_titlebar(window_, titlebar);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "varn-main");
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[160];
  std::snprintf(rule, sizeof rule, "window.varn-main { background-color: rgba(%u,%u,%u,%.3f); }",
                config.background.red, config.background.green, config.background.blue,
                config.background.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  if (context_.icon.width > 0 &&
      context_.icon.rgba.size() == static_cast<std::size_t>(context_.icon.width * context_.icon.height * 4)) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               context_.icon.width, context_.icon.height, context_.icon.width * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(&GtkShell::on_visibility), this);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(view_, std::string(config.url).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  return true;
}

}  // namespace

std::string run_shell(AppContext context, ShellHooks hooks) {
  // Before GTK starts: the program name names the web view's storage folder and the window class.
  g_set_prgname(std::string(kApplicationId).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  const bool gpu_available = gpu_render_node_available();
  choose_cpu_painting(gpu_available);
  // Before GTK and the web process read the font configuration.
  apply_font_binding(std::filesystem::path(g_get_user_cache_dir()) / std::string(kApplicationId));
  if (!gtk_init_check(nullptr, nullptr)) return "the display cannot be opened";
  // Never destroyed: events and replies posted from other threads may still name it.
  auto* shell = new GtkShell(std::move(context), std::move(hooks));
  g_shell = shell;
  if (!shell->create_window(gpu_available)) {
    std::fprintf(stderr, "varnolet: the main window cannot be created\n");
    std::fflush(stderr);
    _exit(101);
  }
  shell->start_setup();
  gtk_main();
  // Worker threads of the run time may still be busy; ending here skips destructors that
  // would wait for them. The clean-up is the one the update's restart runs: the game's group
  // ended with what the game started, then the standard streams flushed within a short bound.
  run_exit_clean_up();
  _exit(shell->exit_status());
}

void present_main_window() {
  post_main([] {
    if (g_shell != nullptr) g_shell->present();
  });
}

}  // namespace varn
