/*
 * Sets up the WebKit web context and settings shared by the shell's windows. It also holds the
 * cross-thread task queue: any thread may enqueue under the mutex, and at most one idle callback
 * at a time drains the queue on the GTK main thread. The asset scheme's answer route, downloads
 * and, when enabled, automation sessions are wired to the context in build. run_event_loop runs
 * gtk_main, closes the queue, runs what was already queued and destroys the remaining windows.
 * exit may be called from any thread and reaches the loop through the same queue.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/windows.hpp"

namespace velmora::shell::gtk {

// GTK and WebKit callbacks of the web context and the event loop (friends of the shell).
struct ShellCallbacks {
  // Downloads.
  struct Download {
    GtkShell* shell;
    std::string label;
    std::string url;
    // Empty until a destination is reserved, and cleared again when the window's handler refuses
    // the download; the finished event reports a path only when this is set.
    std::string path;
    bool failed = false;
  };

  // Returns TRUE on every path. The download is cancelled when the window, its handler or the
  // folders are missing, when no name can be reserved, or when the handler refuses the requested
  // event.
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
    auto path = reserve_download_path(folders->downloads_dir(),
                                      safe_download_name(suggested ? suggested : ""), &error);
    if (!path) {
      webkit_download_cancel(download);
      return TRUE;
    }
    state->path = path->string();
    DownloadEvent event{DownloadEvent::Kind::requested, state->url, *path, false};
    if (!win->on_download(state->label, event)) {
      std::error_code ec;
      // A refused download removes the empty file that claimed its name; errors are only collected
      // in ec.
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
    // After a failure the file is removed only if it is still empty, so a file that already
    // received data stays in place.
    if (state->failed && !state->path.empty()) {
      std::error_code ec;
      // file_size reports errors through ec, and the check on ec keeps its error value from
      // counting as a size.
      if (std::filesystem::file_size(state->path, ec) == 0 && !ec)
        std::filesystem::remove(state->path, ec);
    }
    GtkShell::Win* win = state->shell->find(state->label);
    if (win && win->on_download) {
      DownloadEvent event{DownloadEvent::Kind::finished, state->url, std::nullopt, !state->failed};
      if (!state->path.empty()) event.path = state->path;
      win->on_download(state->label, event);
    }
  }

  // The window is found by its web view. Downloads from an unknown view, or from a window with no
  // download handler, are cancelled at once. The state is attached to the download object, so it
  // is freed together with the object whose signals use it.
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
    // Automation always drives the window labelled "main". When start_up_ is set, its held page is
    // loaded before the window is shown.
    auto* shell = static_cast<GtkShell*>(data);
    GtkShell::Win* win = shell->find("main");
    if (!win) return nullptr;
    if (shell->start_up_) shell->load_held_page("main");
    gtk_widget_show_all(win->window);
    return win->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velmora");
    webkit_application_info_set_version(info, 0, 1, 45);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), shell);
  }

  // One-shot: enqueue schedules a new idle callback only after drain has reset drain_scheduled_.
  static gboolean on_drain(gpointer data) {
    static_cast<GtkShell*>(data)->drain();
    return G_SOURCE_REMOVE;
  }
};

GtkShell::GtkShell(Options options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

// Pending idle sources are removed first so that none of them runs against a shell that is being
// torn down.
GtkShell::~GtkShell() {
  if (held_check_) g_source_remove(held_check_);
  if (held_release_) g_source_remove(held_release_);
  windows_.clear();
  if (settings_) g_object_unref(settings_);
  if (web_context_) g_object_unref(web_context_);
}

// main_thread_ is recorded in the constructor, so the shell must be built on the thread that later
// runs gtk_main.
bool GtkShell::in_event_loop() const { return std::this_thread::get_id() == main_thread_; }

// Returns false once run_event_loop has closed the queue. Only the first task after a drain
// schedules an idle callback, so three tasks enqueued from a worker in a row run in order within
// one drain.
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
    // The queue is taken and the flag reset under the lock, and the tasks then run without it. A
    // task may enqueue without deadlocking, and its task gets a new drain rather than waiting in a
    // queue nobody drains.
    tasks.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& task : tasks) task();
}

// A task posted after the loop has ended is silently dropped.
void GtkShell::post(std::function<void()> task) { enqueue(std::move(task)); }

// --- lib::Shell ---

lib::Shell::Election GtkShell::register_single_instance(lib::SecondInstanceFn callback) {
  // Only the failed role carries the error text into the Election.
  auto outcome = single_instance_.start(options_.args, std::move(callback));
  switch (outcome.role) {
    case SingleInstance::Role::primary:
      return {Election::Outcome::primary, {}};
    case SingleInstance::Role::handed_over:
      return {Election::Outcome::handed_over, {}};
    case SingleInstance::Role::failed:
      break;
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
  // The DISPLAY value, when set, ends the message: ":0" gives "cannot open the display :0".
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open the display") +
                (display ? std::string(" ") + display : ""));
  }

  // Without folders, both directories stay empty and are passed as null, leaving their location to
  // WebKit. With folders, data goes to local_data_root/identifier/webview.
  std::string data_dir, cache_dir;
  if (options_.folders) {
    data_dir =
        (options_.folders->local_data_root() / context_->config.identifier / "webview").string();
    cache_dir = (options_.folders->app_cache_dir() / "webview").string();
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // DOCUMENT_VIEWER can leave a page that replaced a loading page without its scripts.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The scheme keeps a pointer to the shell's own stored context, which lives as long as the
  // shell.
  register_asset_scheme(web_context_, *context_,
                        [this](WebKitURISchemeRequest* request, std::string_view token) {
                          serve_answer(request, token);
                        });
  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(ShellCallbacks::on_download_started), this);
  // The automation signal is connected only when the shell is started for tests.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(ShellCallbacks::on_automation_started), this);
  }

  settings_ = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  // Started for tests: the pages' console goes to the standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings_, options_.automation);
  return {};
}

int GtkShell::run_event_loop() {
  // A call to exit before the loop starts sets quit_requested_, and gtk_main is then skipped
  // entirely.
  if (!quit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  // Whatever was handed to the loop still runs; nothing new is taken.
  {
    std::lock_guard lock(queue_mutex_);
    // The queue is closed before the final drain, so tasks already queued still run, while later
    // enqueue calls return false.
    queue_closed_ = true;
  }
  drain();
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  return exit_code_;
}

// From another thread, the quit runs through the queue and is dropped once the queue is closed.
// Before the loop starts, gtk_main_level is 0 and only the code and the request are recorded.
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

}  // namespace velmora::shell::gtk
