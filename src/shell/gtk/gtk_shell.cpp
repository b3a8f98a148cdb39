#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <future>
#include <utility>

#include "config/assets.hpp"

namespace velmora::shell::gtk {

using nlohmann::json;

// Hides the command bridge from every frame but the top one: frames of other
// origins never reach it, and the application's own pages need it only at the
// top.
constexpr char kFrameGuardScript[] =
    "(function () {\n"
    "  if (window.top === window) return;\n"
    "  var ns = window.webkit;\n"
    "  if (!ns) return;\n"
    "  var handlers = ns.messageHandlers;\n"
    "  var handler = handlers && handlers.velmora;\n"
    "  if (handler) {\n"
    "    var proto = Object.getPrototypeOf(handler);\n"
    "    try { delete proto.postMessage; } catch (e) {}\n"
    "    try { Object.defineProperty(proto, 'postMessage', { value: undefined }); } catch (e) {}\n"
    "  }\n"
    "  try { delete Object.getPrototypeOf(ns).messageHandlers; } catch (e) {}\n"
    "})();\n";

constexpr char kEmitFunction[] =
    "if (typeof globalThis.__velmoraEmit === 'function') "
    "globalThis.__velmoraEmit(event, JSON.parse(payload));";

constexpr char kReadyCommand[] = "__velmora_ready";
constexpr guint kReadySeconds = 15;
constexpr int kReadyRestarts = 3;

struct GtkShell::Win {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  DownloadHandler on_download;
  std::vector<std::function<void(WindowEvent)>> watchers;
  std::function<bool()> on_close;  // true keeps the window open
  bool crashed = false;            // the web process ended; no page since
  guint watchdog = 0;
  int restarts = 0;
  bool ready = false;
  bool page_confirms_close = false;  // outside close requests go to the page
  bool closing_by_page = false;      // the page's own close, until its delete event arrives
  bool decorated = true;
  bool resizable = true;
  int last_x = INT_MIN, last_y = INT_MIN, last_w = -1, last_h = -1;
};

namespace {

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void notify(GtkShell::Win& win, WindowEvent event) {
  // A watcher may add watchers; iterate over a copy.
  auto watchers = win.watchers;
  for (auto& watcher : watchers) watcher(event);
}

int scale_of(GtkShell::Win& win) { return std::max(1, gtk_widget_get_scale_factor(win.window)); }

Monitor monitor_info(GdkMonitor* monitor) {
  Monitor out;
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  out.geometry = {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale};
  out.work_area = {work.x * scale, work.y * scale, work.width * scale, work.height * scale};
  out.scale = scale;
  out.primary = gdk_monitor_is_primary(monitor);
  return out;
}

// The answer handle of one bridge message: the reply goes back on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply* pending, const core::Answer& answer) {
  // The envelope is written around the value's own text, so the value keeps its
  // declared key order, and a pre-written answer (the whole mailbox can be tens
  // of megabytes) goes out without being parsed and written again.
  std::string text;
  if (answer.ok() && answer.raw()) {
    text = "{\"ok\":" + *answer.raw() + "}";
  } else if (answer.ok()) {
    text = "{\"ok\":" + answer.value().dump(-1, ' ', false, json::error_handler_t::replace) + "}";
  } else {
    json envelope;
    envelope["error"] = answer.error();
    text = dump(envelope);
  }
  // The page parses the text itself (web/BRIDGE.md): handed over as one ASCII
  // string it reaches the page far sooner than as a value (seconds sooner for
  // a large mailbox).
  const std::string ascii = ascii_json_text(text);
  GBytes* bytes = g_bytes_new(ascii.data(), ascii.size());
  JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

}  // namespace

// GTK and WebKit callbacks (friends of the shell).
struct ShellCallbacks {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    GtkShell* shell = win->shell;
    // Answered once, from any thread; always delivered on the main thread.
    core::AnswerFn answer = [shell, pending](core::Answer result) {
      if (shell->in_event_loop()) {
        send_reply(pending, result);
        return;
      }
      auto shared = std::make_shared<core::Answer>(std::move(result));
      if (!shell->enqueue([pending, shared] { send_reply(pending, *shared); })) {
        // The loop has ended; nobody waits for the answer any more.
      }
    };
    char* text = jsc_value_to_json(value, 0);
    json message = text ? json::parse(text, nullptr, false) : json();
    g_free(text);
    shell->handle_message(*win, message, std::move(answer));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const char* target = webkit_navigation_action_get_frame_name(action);
    if (is_mail_link_request(target ? target : "", new_window, gesture)) {
      // Handed to our own page only; any other page's request opens nothing.
      const char* current = webkit_web_view_get_uri(win->view);
      if (uri && current && is_app_page(current, win->shell->origins_)) {
        win->shell->emit_on_main(win->label, kMailLinkEvent, json{{"url", uri}});
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    switch (decide_navigation(uri ? uri : "", new_window, gesture, win->shell->origins_)) {
      case Navigation::allow:
        webkit_policy_decision_use(decision);
        break;
      case Navigation::open_externally:
        win->shell->open_externally(uri);
        webkit_policy_decision_ignore(decision);
        break;
      case Navigation::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_watchdog(gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    win->watchdog = 0;
    if (win->ready || win->restarts >= kReadyRestarts) return G_SOURCE_REMOVE;
    ++win->restarts;
    // A page that never reports ready may sit in a stuck web process that a
    // plain reload does not reach.
    webkit_web_view_terminate_web_process(win->view);
    webkit_web_view_reload(win->view);
    return G_SOURCE_REMOVE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    win->shell->hub_.page_changed(win->label);
    win->ready = false;
    win->crashed = false;
    if (win->watchdog) g_source_remove(win->watchdog);
    win->watchdog = 0;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_app_page(uri, win->shell->origins_)) {
      win->watchdog = g_timeout_add_seconds(kReadySeconds, on_watchdog, win);
    }
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    gtk_widget_destroy(win->window);
  }

  // A close request (the window manager's close button, or the page's own
  // close button through plugin:window|close).
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    const bool by_page = std::exchange(win->closing_by_page, false);
    if (win->page_confirms_close && !by_page && !win->crashed &&
        win->shell->hub_.listening(win->label, kPageCloseRequestEvent)) {
      win->shell->emit_on_main(win->label, kPageCloseRequestEvent, nullptr);
      return TRUE;
    }
    if (!win->on_close) return FALSE;
    auto handler = win->on_close;  // the handler may replace itself
    return handler() ? TRUE : FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    win->crashed = true;
    notify(*win, WindowEvent::crashed);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    win->shell->window_gone(win);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    const bool moved = event->x != win->last_x || event->y != win->last_y;
    const bool resized = event->width != win->last_w || event->height != win->last_h;
    win->last_x = event->x;
    win->last_y = event->y;
    win->last_w = event->width;
    win->last_h = event->height;
    if (resized) notify(*win, WindowEvent::resized);
    if (moved) notify(*win, WindowEvent::moved);
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    notify(*static_cast<GtkShell::Win*>(data), WindowEvent::focused);
    return FALSE;
  }

  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    notify(*static_cast<GtkShell::Win*>(data), WindowEvent::scale_changed);
  }

  // The local origin.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    auto not_found = [&] {
      GInputStream* empty = g_memory_input_stream_new();
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(empty);
    };
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 &&
                      g_uri_get_port(uri) == -1 && !g_uri_get_userinfo(uri) &&
                      (!method || g_strcmp0(method, "GET") == 0 || g_strcmp0(method, "HEAD") == 0);
    std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    if (path.empty() || path == "/") path = "/index.html";
    const config::AssetSet* assets = shell->context_ ? shell->context_->assets : nullptr;
    const config::Asset* asset = ours && assets ? assets->find(path) : nullptr;
    std::optional<std::string> body = asset ? config::decompress(*asset) : std::nullopt;
    if (!body) {
      not_found();
      return;
    }
    const std::string full_type(asset->content_type);
    const std::string mime = full_type.substr(0, full_type.find(';'));
    const gsize size = body->size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", full_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (mime == "text/html") {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  shell->context_->csp_for_page(path).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Downloads.
  struct Download {
    GtkShell* shell;
    std::string label;
    std::string url;
    std::string path;
    bool failed = false;
  };

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<Download*>(data);
    GtkShell* shell = state->shell;
    GtkShell::Win* win = shell->find(state->label);
    Folders* folders = shell->options_.folders;
    if (!win || !win->on_download || !folders) {
      webkit_download_cancel(download);
      return TRUE;
    }
    std::string error;
    auto path = reserve_download_path(folders->downloads_dir(), safe_download_name(suggested ? suggested : ""),
                                      &error);
    if (!path) {
      webkit_download_cancel(download);
      return TRUE;
    }
    state->path = path->string();
    DownloadEvent event{DownloadEvent::Kind::requested, state->url, *path, false};
    if (!win->on_download(state->label, event)) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      state->path.clear();
      webkit_download_cancel(download);
      return TRUE;
    }
    // The file was created empty just now to claim its name; the download
    // fills exactly that file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, state->path.c_str());
    return TRUE;
  }

  static void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<Download*>(data)->failed = true;
  }

  static void on_download_finished(WebKitDownload*, gpointer data) {
    auto* state = static_cast<Download*>(data);
    if (state->failed && !state->path.empty()) {
      std::error_code ec;
      if (std::filesystem::file_size(state->path, ec) == 0 && !ec) std::filesystem::remove(state->path, ec);
    }
    GtkShell::Win* win = state->shell->find(state->label);
    if (win && win->on_download) {
      DownloadEvent event{DownloadEvent::Kind::finished, state->url, std::nullopt, !state->failed};
      if (!state->path.empty()) event.path = state->path;
      win->on_download(state->label, event);
    }
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    GtkShell::Win* win = shell->find_view(webkit_download_get_web_view(download));
    if (!win || !win->on_download) {
      webkit_download_cancel(download);
      return;
    }
    auto* state = new Download{shell, win->label, "", "", false};
    if (WebKitURIRequest* request = webkit_download_get_request(download)) {
      if (const char* uri = webkit_uri_request_get_uri(request)) state->url = uri;
    }
    g_object_set_data_full(G_OBJECT(download), "velmora-download", state,
                           [](gpointer raw) { delete static_cast<Download*>(raw); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
  }

  // Automation (only when started for tests).
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    GtkShell::Win* win = shell->find("main");
    if (!win) return nullptr;
    gtk_widget_show_all(win->window);
    return win->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velmora");
    webkit_application_info_set_version(info, 0, 1, 45);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), shell);
  }

  static gboolean on_drain(gpointer data) {
    static_cast<GtkShell*>(data)->drain();
    return G_SOURCE_REMOVE;
  }
};

GtkShell::GtkShell(Options options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  windows_.clear();
  if (settings_) g_object_unref(settings_);
  if (web_context_) g_object_unref(web_context_);
}

bool GtkShell::in_event_loop() const { return std::this_thread::get_id() == main_thread_; }

bool GtkShell::enqueue(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  if (queue_closed_) return false;
  queue_.push_back(std::move(task));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, ShellCallbacks::on_drain, this, nullptr);
  }
  return true;
}

void GtkShell::drain() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue_mutex_);
    tasks.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& task : tasks) task();
}

template <class F>
auto GtkShell::on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  if (in_event_loop()) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  if (!enqueue([done, &f] { done->set_value(f()); })) return R{};
  return result.get();
}

void GtkShell::post(std::function<void()> task) { enqueue(std::move(task)); }

GtkShell::Win* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkShell::Win* GtkShell::find_view(const void* view) {
  for (auto& [label, win] : windows_) {
    if (win->view == view) return win.get();
  }
  return nullptr;
}

// --- lib::Shell ---

lib::Shell::Election GtkShell::register_single_instance(lib::SecondInstanceFn callback) {
  auto outcome = single_instance_.start(options_.args, std::move(callback));
  switch (outcome.role) {
    case SingleInstance::Role::primary: return {Election::Outcome::primary, {}};
    case SingleInstance::Role::handed_over: return {Election::Outcome::handed_over, {}};
    case SingleInstance::Role::failed: break;
  }
  return {Election::Outcome::failed, outcome.error};
}

void GtkShell::register_opener() { opener_ = true; }

Status GtkShell::build(const config::AppContext& context, core::Dispatcher& dispatcher) {
  context_ = context;
  dispatcher_ = &dispatcher;
  origins_.dev_url = context_->config.dev_url;

  g_set_prgname("velmora");
  g_set_application_name(context_->config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open the display") + (display ? std::string(" ") + display : ""));
  }

  std::string data_dir, cache_dir;
  if (options_.folders) {
    data_dir = (options_.folders->local_data_root() / context_->config.identifier / "webview").string();
    cache_dir = (options_.folders->app_cache_dir() / "webview").string();
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // DOCUMENT_VIEWER can leave a page that replaced a loading page without its scripts.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(),
                                         ShellCallbacks::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  g_signal_connect(web_context_, "download-started", G_CALLBACK(ShellCallbacks::on_download_started), this);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(ShellCallbacks::on_automation_started),
                     this);
  }

  settings_ = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  // Started for tests: the pages' console goes to the standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings_, options_.automation);
  return {};
}

int GtkShell::run_event_loop() {
  if (!quit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  // Whatever was handed to the loop still runs; nothing new is taken.
  {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
  }
  drain();
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  return exit_code_;
}

void GtkShell::exit(int code) {
  auto quit = [this, code] {
    exit_code_ = code;
    quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  if (in_event_loop()) {
    quit();
  } else {
    enqueue(quit);
  }
}

// --- windows ---

bool GtkShell::do_create(const WindowSpec& request, std::string* error) {
  auto fail_with = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (!web_context_) return fail_with("the window system is not initialised");
  if (windows_.count(request.label)) {
    return fail_with("a window with label `" + request.label + "` already exists");
  }
  auto win = std::make_unique<Win>();
  win->shell = this;
  win->label = request.label;
  win->on_download = request.on_download;
  win->decorated = request.decorations;
  win->page_confirms_close = request.page_confirms_close;
  win->resizable = request.resizable;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = window;
  gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(request.width, 1), std::max(request.height, 1));
  gtk_window_set_decorated(GTK_WINDOW(window), request.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), request.resizable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), request.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), request.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), request.focus);
  gtk_window_set_role(GTK_WINDOW(window), request.label.c_str());
  if (request.min_width > 0 || request.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = request.min_width;
    geometry.min_height = request.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (request.x && request.y) gtk_window_move(GTK_WINDOW(window), *request.x, *request.y);

  win->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(win->content, "velmora", nullptr);
  WebKitUserScript* guard = webkit_user_script_new(kFrameGuardScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                   nullptr);
  webkit_user_content_manager_add_script(win->content, guard);
  webkit_user_script_unref(guard);

  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", win->content, "settings", settings_,
                                           "is-controlled-by-automation", options_.automation, nullptr));
  if (request.background_rgba) {
    const std::uint32_t c = *request.background_rgba;
    GdkRGBA rgba{((c >> 24) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                 (c & 0xFF) / 255.0};
    webkit_web_view_set_background_color(win->view, &rgba);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(win->view));

  Win* raw = win.get();
  g_signal_connect(win->content, "script-message-with-reply-received::velmora",
                   G_CALLBACK(ShellCallbacks::on_message), raw);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), raw);
  g_signal_connect(win->view, "create", G_CALLBACK(ShellCallbacks::on_create), raw);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), raw);
  g_signal_connect(win->view, "close", G_CALLBACK(ShellCallbacks::on_view_close), raw);
  g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(ShellCallbacks::on_web_process_terminated),
                   raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(ShellCallbacks::on_configure), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(ShellCallbacks::on_focus_in), raw);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(ShellCallbacks::on_scale), raw);
  windows_.emplace(request.label, std::move(win));

  const std::string uri = origins_.base() + request.page;
  webkit_web_view_load_uri(raw->view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (request.visible) gtk_widget_show(window);
  return true;
}

void GtkShell::window_gone(Win* win) {
  if (win->watchdog) g_source_remove(win->watchdog);
  win->watchdog = 0;
  notify(*win, WindowEvent::destroyed);
  win->watchers.clear();
  win->on_close = nullptr;
  g_signal_handlers_disconnect_by_data(win->content, win);
  g_signal_handlers_disconnect_by_data(win->view, win);
  g_signal_handlers_disconnect_by_data(win->window, win);
  g_object_unref(win->content);
  const std::string label = win->label;
  hub_.forget(label);
  windows_.erase(label);
  // The desktop runtime intercepts the main window's close requests until an
  // exit is final; a main window that goes all the same (or the last window)
  // ends the program.
  if (label == "main" || windows_.empty()) exit(0);
}

bool GtkShell::create_window(const WindowSpec& request, std::string* error) {
  std::string text;
  const bool ok = on_main([&] { return do_create(request, &text); });
  if (!ok && error) *error = text.empty() ? "the event loop has ended" : text;
  return ok;
}

bool GtkShell::has_window(const std::string& label) {
  return on_main([&] { return find(label) != nullptr; });
}

bool GtkShell::show_window(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    gtk_widget_show(win->window);
    return true;
  });
}

bool GtkShell::hide_window(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    gtk_widget_hide(win->window);
    return true;
  });
}

bool GtkShell::focus_window(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    gtk_window_present(GTK_WINDOW(win->window));
    return true;
  });
}

bool GtkShell::destroy_window(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    gtk_widget_destroy(win->window);
    return true;
  });
}

bool GtkShell::set_window_bounds(const std::string& label, const Rect& bounds) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    const int scale = scale_of(*win);
    gtk_window_move(GTK_WINDOW(win->window), bounds.x / scale, bounds.y / scale);
    gtk_window_resize(GTK_WINDOW(win->window), std::max(1, bounds.width / scale),
                      std::max(1, bounds.height / scale));
    return true;
  });
}

std::optional<Rect> GtkShell::window_bounds(const std::string& label) {
  auto state = window_state(label);
  if (!state) return std::nullopt;
  return state->outer;
}

bool GtkShell::is_window_visible(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    return win && gtk_widget_get_visible(win->window);
  });
}

bool GtkShell::set_window_title(const std::string& label, const std::string& title) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    gtk_window_set_title(GTK_WINDOW(win->window), title.c_str());
    return true;
  });
}

std::optional<std::string> GtkShell::window_url(const std::string& label) {
  return on_main([&]() -> std::optional<std::string> {
    Win* win = find(label);
    if (!win) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(win->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
  });
}

std::vector<std::string> GtkShell::window_labels() {
  return on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, win] : windows_) out.push_back(label);
    return out;
  });
}

std::vector<Monitor> GtkShell::monitors() {
  return on_main([&] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
    return out;
  });
}

std::optional<Rect> GtkShell::tray_rect() { return std::nullopt; }

std::optional<WindowState> GtkShell::window_state(const std::string& label) {
  return on_main([&]() -> std::optional<WindowState> {
    Win* win = find(label);
    if (!win) return std::nullopt;
    GtkWindow* window = GTK_WINDOW(win->window);
    gtk_widget_realize(win->window);
    const int scale = scale_of(*win);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    WindowState state;
    state.inner_width = w * scale;
    state.inner_height = h * scale;
    state.outer = {x * scale, y * scale, w * scale, h * scale};
    GdkWindow* gdk = gtk_widget_get_window(win->window);
    if (gdk && gtk_widget_get_mapped(win->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      state.outer = {frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
      const GdkWindowState flags = gdk_window_get_state(gdk);
      state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
      state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
      state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    }
    if (GdkDisplay* display = gdk_display_get_default()) {
      GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
      if (monitor) state.monitor = monitor_info(monitor);
    }
    return state;
  });
}

bool GtkShell::set_window_min_inner_size(const std::string& label, int width, int height) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    const int scale = scale_of(*win);
    GdkGeometry geometry{};
    geometry.min_width = (width + scale - 1) / scale;
    geometry.min_height = (height + scale - 1) / scale;
    gtk_window_set_geometry_hints(GTK_WINDOW(win->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    return true;
  });
}

bool GtkShell::set_window_inner_size(const std::string& label, int width, int height) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    const int scale = scale_of(*win);
    gtk_window_resize(GTK_WINDOW(win->window), std::max(1, width / scale), std::max(1, height / scale));
    return true;
  });
}

bool GtkShell::set_window_position(const std::string& label, int x, int y) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    const int scale = scale_of(*win);
    gtk_window_move(GTK_WINDOW(win->window), x / scale, y / scale);
    return true;
  });
}

bool GtkShell::restore_window(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    gtk_window_deiconify(GTK_WINDOW(win->window));
    return true;
  });
}

bool GtkShell::on_window_event(const std::string& label, std::function<void(WindowEvent)> handler) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    win->watchers.push_back(handler);
    return true;
  });
}

bool GtkShell::page_crashed(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    return win && win->crashed;
  });
}

bool GtkShell::on_close_requested(const std::string& label, std::function<bool()> handler) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    win->on_close = handler;
    return true;
  });
}

// --- events ---

void GtkShell::deliver(Win& win, const std::string& event, const json& payload) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(dump(payload).c_str()));
  webkit_web_view_call_async_javascript_function(win.view, kEmitFunction, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void GtkShell::emit_on_main(const std::string& label, const std::string& event, const json& payload) {
  Win* win = find(label);
  if (!win) return;  // no such window: nobody to tell
  if (hub_.emit(label, event, payload)) deliver(*win, event, payload);
}

void GtkShell::emit_to(const std::string& label, const std::string& event, const json& payload) {
  if (in_event_loop()) {
    emit_on_main(label, event, payload);
    return;
  }
  enqueue([this, label, event, payload] { emit_on_main(label, event, payload); });
}

void GtkShell::emit_all(const std::string& event, const json& payload) {
  auto all = [this, event, payload] {
    std::vector<std::string> labels;
    for (const auto& [label, win] : windows_) labels.push_back(label);
    for (const auto& label : labels) emit_on_main(label, event, payload);
  };
  if (in_event_loop()) {
    all();
  } else {
    enqueue(all);
  }
}

void GtkShell::open_externally(const std::string& uri) {
  if (!opener_ || !may_open_externally(uri)) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    if (error) g_error_free(error);
  }
}

// --- the bridge ---

void GtkShell::handle_message(Win& win, const json& message, core::AnswerFn answer) {
  const char* uri = webkit_web_view_get_uri(win.view);
  if (!uri || !is_app_page(uri, origins_)) {
    answer(core::Answer(Failure{"commands are only available to Velmora's own pages"}));
    return;
  }
  const json* cmd = message.is_object() ? &message["cmd"] : nullptr;
  if (!cmd || !cmd->is_string()) {
    answer(core::Answer(Failure{"invalid command message"}));
    return;
  }
  const std::string name = cmd->get<std::string>();
  json args = json::object();
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) {
      answer(core::Answer(Failure{"invalid command message"}));
      return;
    }
    args = *it;
  }

  if (name == kReadyCommand) {
    win.ready = true;
    win.restarts = 0;
    if (win.watchdog) g_source_remove(win.watchdog);
    win.watchdog = 0;
    answer(core::Answer(json::value_t::null));
    return;
  }
  if (name.rfind("plugin:", 0) == 0) {
    if (!context_ || !context_->grants.allows(win.label, name)) {
      answer(core::Answer(Failure{name + " not allowed on window \"" + win.label + "\""}));
      return;
    }
    answer(framework_call(win, name, args));
    return;
  }
  core::Call call;
  call.name = name;
  call.args = std::move(args);
  call.window = core::Window{win.label, std::string(uri)};
  call.answer = answer;
  if (!dispatcher_ || !dispatcher_->invoke_handler(std::move(call))) {
    answer(core::Answer(Failure{core::command_not_found_text(name)}));
  }
}

core::Answer GtkShell::framework_call(Win& win, const std::string& key, const json& args) {
  using core::Answer;
  auto ok = [](json value = nullptr) { return Answer(core::OrderedJson(std::move(value))); };
  auto bad = [&](const std::string& field, const std::string& why) {
    const auto bar = key.find('|');
    const std::string command = bar == std::string::npos ? key : key.substr(bar + 1);
    return Answer(Failure{core::invalid_args_text(command, field, why)});
  };
  auto text_arg = [&](const char* field) -> std::optional<std::string> {
    auto it = args.find(field);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  GtkWindow* window = GTK_WINDOW(win.window);
  GdkWindow* gdk = gtk_widget_get_window(win.window);
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int scale = scale_of(win);

  if (key == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) return bad("event", "invalid event name");
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer()) return bad("handler", "expected an integer");
    const std::int64_t id = handler->get<std::int64_t>();
    for (auto& pending : hub_.listen(win.label, *event, id)) deliver(win, pending.event, pending.payload);
    return ok(id);
  }
  if (key == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) return bad("event", "invalid event name");
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer()) return bad("eventId", "expected an integer");
    hub_.unlisten(win.label, *event, id->get<std::int64_t>());
    return ok();
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) return bad("event", "invalid event name");
    json payload = args.contains("payload") ? args["payload"] : json();
    if (key == "plugin:event|emit") {
      emit_all(*event, payload);
      return ok();
    }
    std::optional<std::string> target = text_arg("target");
    if (!target) {
      auto it = args.find("target");
      if (it != args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
        target = (*it)["label"].get<std::string>();
      }
    }
    if (!target) return bad("target", "expected a window label");
    emit_to(*target, *event, payload);
    return ok();
  }

  if (key == "plugin:window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(win.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
    return ok();
  }
  if (key == "plugin:window|minimize") {
    gtk_window_iconify(window);
    return ok();
  }
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    if (!win.resizable) return ok();
    if (flags & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return ok();
  }
  if (key == "plugin:window|close") {
    // The page asks itself: no need to ask it again. GTK delivers the delete
    // event from an idle callback, so the mark stays until on_delete takes it;
    // cleared at once, the page would be asked again and close again, forever.
    win.closing_by_page = true;
    gtk_window_close(window);
    return ok();
  }
  if (key == "plugin:window|is_maximized") return ok(bool(flags & GDK_WINDOW_STATE_MAXIMIZED));
  if (key == "plugin:window|is_minimized") return ok(bool(flags & GDK_WINDOW_STATE_ICONIFIED));
  if (key == "plugin:window|is_fullscreen") return ok(bool(flags & GDK_WINDOW_STATE_FULLSCREEN));
  if (key == "plugin:window|is_focused") return ok(bool(gtk_window_is_active(window)));
  if (key == "plugin:window|is_visible") return ok(bool(gtk_widget_get_visible(win.window)));
  if (key == "plugin:window|is_decorated") return ok(win.decorated);
  if (key == "plugin:window|is_resizable") return ok(win.resizable);
  if (key == "plugin:window|is_maximizable") return ok(win.resizable);
  if (key == "plugin:window|is_minimizable" || key == "plugin:window|is_closable" ||
      key == "plugin:window|is_enabled") {
    return ok(true);
  }
  if (key == "plugin:window|is_always_on_top") return ok(bool(flags & GDK_WINDOW_STATE_ABOVE));
  if (key == "plugin:window|title") {
    const char* title = gtk_window_get_title(window);
    return ok(std::string(title ? title : ""));
  }
  if (key == "plugin:window|scale_factor") return ok(double(scale));
  if (key == "plugin:window|inner_size" || key == "plugin:window|outer_size" ||
      key == "plugin:window|inner_position" || key == "plugin:window|outer_position") {
    auto state = window_state(win.label);
    if (!state) return Answer(Failure{"the window cannot be read"});
    if (key == "plugin:window|inner_size") {
      return ok({{"width", state->inner_width}, {"height", state->inner_height}});
    }
    if (key == "plugin:window|outer_size") {
      return ok({{"width", state->outer.width}, {"height", state->outer.height}});
    }
    return ok({{"x", state->outer.x}, {"y", state->outer.y}});
  }
  if (key == "plugin:app|name") return ok(context_->config.product_name);
  if (key == "plugin:app|version") return ok(context_->config.version);
  if (key == "plugin:app|identifier") return ok(context_->config.identifier);
  return Answer(Failure{key + " is not supported on this platform"});
}

}  // namespace velmora::shell::gtk
