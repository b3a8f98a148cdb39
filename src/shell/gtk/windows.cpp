/*
 * Creates and manages the shell's top-level windows, each a GtkWindow holding one WebKitWebView,
 * kept by label in windows_. Public methods may be called from any thread: on_main runs their
 * bodies directly inside the event loop, and otherwise queues them and blocks on a future.
 * Handlers in WindowCallbacks receive the raw Win pointer and handle navigation policy, page
 * commits with a ready watchdog, close requests and window changes, and report WindowEvents to
 * watchers through notify. During start-up, the pages of windows created hidden are held until
 * visible windows are drawn, a timeout passes, or the window is shown. The destroy signal runs
 * window_gone.
 */
#include "shell/gtk/windows.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/context_menu.hpp"

namespace velmora::shell::gtk {

using nlohmann::json;

// Seconds a page of our own has to report ready after each commit before the watchdog restarts its
// web process.
constexpr guint kReadySeconds = 15;
// The longest a hidden window's page waits at start-up for the windows on
// screen to draw their first frame.
constexpr guint kHeldLoadMilliseconds = 3000;
// Upper bound on watchdog restarts of one window; once restarts reaches it, the watchdog stops
// acting.
constexpr int kReadyRestarts = 3;

namespace {

void notify(GtkShell::Win& win, WindowEvent event) {
  // A watcher may add watchers; iterate over a copy.
  auto watchers = win.watchers;
  for (auto& watcher : watchers) watcher(event);
}

// Multiplies logical geometry and work area by the monitor's scale, so a monitor 1920 logical
// pixels wide at scale 2 reports 3840.
Monitor monitor_info(GdkMonitor* monitor) {
  Monitor out;
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  out.geometry = {geometry.x * scale, geometry.y * scale, geometry.width * scale,
                  geometry.height * scale};
  out.work_area = {work.x * scale, work.y * scale, work.width * scale, work.height * scale};
  out.scale = scale;
  out.primary = gdk_monitor_is_primary(monitor);
  return out;
}

}  // namespace

// Never below 1, so the divisions by it in the bounds setters cannot divide by zero.
int scale_of(GtkShell::Win& win) { return std::max(1, gtk_widget_get_scale_factor(win.window)); }

// GTK and WebKit callbacks of the windows (friends of the shell).
struct WindowCallbacks {
  // Only navigation and new-window decisions are handled; returning FALSE leaves other kinds, such
  // as responses, to WebKit. Mail-link requests are checked first, then decide_navigation maps the
  // URI to allow, open externally or refuse, and a missing URI is judged as empty.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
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
      // The navigation itself is always ignored, whether or not the event was emitted.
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

  // Returning null means no new WebView is ever created here; new-window requests are settled in
  // on_decide_policy.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // WebKit's own menu keeps only the items kept_menu_entries allows; a menu
  // left empty is not shown.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    // Items are gathered before any is removed, since removal changes the list being walked; keep
    // is indexed in the same order.
    std::vector<WebKitContextMenuItem*> items;
    std::vector<MenuEntry> entries;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      items.push_back(item);
      entries.push_back({webkit_context_menu_item_get_stock_action(item),
                         webkit_context_menu_item_is_separator(item) != FALSE});
    }
    const std::vector<bool> keep = kept_menu_entries(entries);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
    }
    // TRUE stops WebKit from showing a menu with nothing left in it.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  static gboolean on_watchdog(gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    // Clears its own id first because returning G_SOURCE_REMOVE destroys the source, and the next
    // commit or window_gone must not remove it again.
    win->watchdog = 0;
    if (win->ready || win->restarts >= kReadyRestarts) return G_SOURCE_REMOVE;
    ++win->restarts;
    // A page that never reports ready may sit in a stuck web process that a
    // plain reload does not reach.
    webkit_web_view_terminate_web_process(win->view);
    // The reload commits again, which arms a new watchdog through on_load_changed.
    webkit_web_view_reload(win->view);
    return G_SOURCE_REMOVE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    // Acts on a commit only: the hub forgets the previous page, and the new one is neither ready
    // nor crashed. One of our own pages gets a fresh watchdog; other pages get none.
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
    // Destroying the window emits destroy, which runs window_gone.
    gtk_widget_destroy(win->window);
  }

  // A close request (the window manager's close button, or the page's own
  // close button through plugin:window|close).
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    // Reads and clears the flag in one step, so it covers exactly one delete-event.
    const bool by_page = std::exchange(win->closing_by_page, false);
    // The page is asked to confirm only when it opted in, did not start this close itself, is
    // alive and listens for the event; TRUE keeps the window open meanwhile.
    if (win->page_confirms_close && !by_page && !win->crashed &&
        win->shell->hub_.listening(win->label, kPageCloseRequestEvent)) {
      win->shell->emit_on_main(win->label, kPageCloseRequestEvent, nullptr);
      return TRUE;
    }
    // Without a handler, FALSE lets GTK destroy the window.
    if (!win->on_close) return FALSE;
    auto handler = win->on_close;  // the handler may replace itself
    return handler() ? TRUE : FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    // Marks the page crashed so on_delete stops waiting on it and the start-up check stops
    // counting it as a window still to draw.
    win->crashed = true;
    notify(*win, WindowEvent::crashed);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    win->shell->window_gone(win);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    // GTK sends configure events for many changes; comparing with the last values seen drops
    // repeats, and resized is reported before moved when both changed.
    const bool moved = event->x != win->last_x || event->y != win->last_y;
    const bool resized = event->width != win->last_w || event->height != win->last_h;
    win->last_x = event->x;
    win->last_y = event->y;
    win->last_w = event->width;
    win->last_h = event->height;
    if (resized) notify(*win, WindowEvent::resized);
    if (moved) notify(*win, WindowEvent::moved);
    // FALSE lets GTK handle the event as well.
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    notify(*static_cast<GtkShell::Win*>(data), WindowEvent::focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    if (win->on_focus_lost) {
      // The handler is copied first, since it may replace itself while running.
      auto handler = win->on_focus_lost;
      handler();
    }
    return FALSE;
  }

  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    notify(*static_cast<GtkShell::Win*>(data), WindowEvent::scale_changed);
  }
};

// Inside the loop f runs directly, since waiting on the loop from within it would never return.
// From any other thread f is queued and the caller blocks on the future. When enqueue refuses, a
// value-initialised R comes back, such as false or an empty optional.
template <class F>
auto GtkShell::on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  if (in_event_loop()) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  if (!enqueue([done, &f] { done->set_value(f()); })) return R{};
  return result.get();
}

// Null when no window has this label.
GtkShell::Win* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// A linear scan by view pointer; null when no window holds it.
GtkShell::Win* GtkShell::find_view(const void* view) {
  for (auto& [label, win] : windows_) {
    if (win->view == view) return win.get();
  }
  return nullptr;
}

// Runs on the main thread. It fails without web_context_ or when the label is in use; otherwise it
// builds the window, connects every handler with the raw Win pointer and stores the Win before the
// page loads.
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
  // Requested sizes below 1 are clamped to 1.
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(request.width, 1),
                              std::max(request.height, 1));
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
  // The position is applied only when both x and y are given.
  if (request.x && request.y) gtk_window_move(GTK_WINDOW(window), *request.x, *request.y);

  // Runs before the view is built, since the view takes win->content as its user content manager.
  attach_bridge(*win);

  win->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", win->content,
      "settings", settings_, "is-controlled-by-automation", options_.automation, nullptr));
  if (request.background_rgba) {
    const std::uint32_t c = *request.background_rgba;
    // The value packs 0xRRGGBBAA, so 0xFF000080 is red at alpha 128/255.
    GdkRGBA rgba{((c >> 24) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                 (c & 0xFF) / 255.0};
    webkit_web_view_set_background_color(win->view, &rgba);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(win->view));

  // The raw pointer stays valid while the unique_ptr sits in windows_; window_gone disconnects
  // these handlers before erasing it.
  Win* raw = win.get();
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide_policy), raw);
  g_signal_connect(win->view, "create", G_CALLBACK(WindowCallbacks::on_create), raw);
  g_signal_connect(win->view, "context-menu", G_CALLBACK(WindowCallbacks::on_context_menu), raw);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(WindowCallbacks::on_load_changed), raw);
  g_signal_connect(win->view, "close", G_CALLBACK(WindowCallbacks::on_view_close), raw);
  g_signal_connect(win->view, "web-process-terminated",
                   G_CALLBACK(WindowCallbacks::on_web_process_terminated), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(WindowCallbacks::on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(WindowCallbacks::on_destroy), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(WindowCallbacks::on_configure), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(WindowCallbacks::on_focus_in), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(WindowCallbacks::on_focus_out), raw);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(WindowCallbacks::on_scale), raw);
  windows_.emplace(request.label, std::move(win));

  // The page address is the origin base followed by the requested path.
  const std::string uri = origins_.base() + request.page;
  // During start-up a hidden window's load is deferred; a visible window loads at once.
  if (start_up_ && !request.visible) {
    hold_start_up_load(*raw, uri);
  } else {
    webkit_web_view_load_uri(raw->view, uri.c_str());
  }
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (request.visible) gtk_widget_show(window);
  return true;
}

// The main window is built hidden before the splash, and its page (the whole
// interface and the first read of the mailbox) is the heaviest work of the
// start-up. Loaded at once it competes with the splash, which on a loaded
// machine then stays an empty rectangle for seconds. So during start-up the
// page of a window created hidden loads when the window is shown, or once every
// window on screen has drawn its first frame, at most a few seconds later; with
// nothing on screen (a start in the background) it loads as soon as the event
// loop runs.
void GtkShell::hold_start_up_load(Win& win, const std::string& uri) {
  // Only the first held load schedules the idle check and the timeout; later ones join the queue.
  const bool first = held_loads_.empty();
  held_loads_.emplace_back(win.label, uri);
  if (!first) return;
  // The idle check runs once the loop is idle; with nothing visible it releases every held load at
  // once.
  held_check_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        shell->held_check_ = 0;
        shell->release_start_up_loads_when_drawn();
        return G_SOURCE_REMOVE;
      },
      this);
  // The timeout releases everything after kHeldLoadMilliseconds, even when a visible window never
  // becomes ready.
  held_release_ = g_timeout_add(
      kHeldLoadMilliseconds,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        shell->held_release_ = 0;
        shell->release_start_up_loads();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Loads and drops the first held entry for label; a label with none does nothing, so showing a
// window twice does not load it twice.
void GtkShell::load_held_page(const std::string& label) {
  for (auto it = held_loads_.begin(); it != held_loads_.end(); ++it) {
    if (it->first != label) continue;
    // The address is copied out before erase invalidates the iterator.
    const std::string uri = it->second;
    held_loads_.erase(it);
    if (Win* win = find(label)) webkit_web_view_load_uri(win->view, uri.c_str());
    return;
  }
}

void GtkShell::release_start_up_loads_when_drawn() {
  if (!start_up_) return;
  // A window on screen never waits, whoever showed it.
  for (const auto& [label, win] : windows_) {
    if (gtk_widget_get_visible(win->window)) load_held_page(label);
  }
  for (const auto& [label, win] : windows_) {
    // Keeps waiting while any visible window has neither reported ready nor crashed.
    if (gtk_widget_get_visible(win->window) && !win->ready && !win->crashed) return;
  }
  release_start_up_loads();
}

// Ends start-up for good, guarded by start_up_ so it runs at most once: both pending sources are
// removed, then each held page whose window still exists is loaded.
void GtkShell::release_start_up_loads() {
  if (!start_up_) return;
  start_up_ = false;
  if (held_check_) g_source_remove(held_check_);
  if (held_release_) g_source_remove(held_release_);
  held_check_ = held_release_ = 0;
  // Moved out before loading, so anything that reaches these functions during a load sees an empty
  // queue.
  auto held = std::move(held_loads_);
  held_loads_.clear();
  for (const auto& [label, uri] : held) {
    if (Win* win = find(label)) webkit_web_view_load_uri(win->view, uri.c_str());
  }
}

// Runs from the destroy signal. Watchers hear destroyed before they are dropped, and handlers are
// disconnected before the content manager is released. The label is copied because erasing
// destroys win.
void GtkShell::window_gone(Win* win) {
  if (win->watchdog) g_source_remove(win->watchdog);
  win->watchdog = 0;
  notify(*win, WindowEvent::destroyed);
  win->watchers.clear();
  win->on_close = nullptr;
  win->on_focus_lost = nullptr;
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
  // An empty text after failure means the body never ran, because on_main returned false when the
  // loop had ended.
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
    // During start-up, showing a held window loads its page first.
    if (start_up_) load_held_page(label);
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
    if (start_up_) load_held_page(label);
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

// Bounds are in physical pixels; dividing by the window's scale gives GTK's logical units, so x
// 300 at scale 2 moves to 150. Width and height stay at least 1.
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
  // Reuses window_state, so this gives the frame extents when mapped, else position and client
  // size.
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

std::optional<Rect> GtkShell::tray_rect() {
  return on_main([&]() -> std::optional<Rect> { return tray_ ? tray_->rect() : std::nullopt; });
}

// Only one icon may exist; its id is kept so set_tray_tooltip refuses any other id.
bool GtkShell::create_tray_icon(const TrayIconOptions& icon, std::string* error) {
  std::string text;
  const bool ok = on_main([&] {
    if (tray_) {
      text = "the notification-area icon exists already";
      return false;
    }
    tray_ = TrayIcon::create(icon, &text);
    if (tray_) tray_id_ = icon.id;
    return tray_ != nullptr;
  });
  if (!ok && error) *error = text.empty() ? "the event loop has ended" : text;
  return ok;
}

bool GtkShell::tray_icon_shown() {
  return on_main([&] { return tray_ && tray_->shown(); });
}

bool GtkShell::set_tray_tooltip(const std::string& id, const std::string& text) {
  return on_main([&] {
    if (!tray_ || id != tray_id_) return false;
    tray_->set_tooltip(text);
    return true;
  });
}

bool GtkShell::minimize_window(const std::string& label) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    gtk_window_iconify(GTK_WINDOW(win->window));
    return true;
  });
}

std::optional<bool> GtkShell::window_has_focus(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Win* win = find(label);
    if (!win) return std::nullopt;
    return gtk_window_has_toplevel_focus(GTK_WINDOW(win->window)) != FALSE;
  });
}

bool GtkShell::on_focus_lost(const std::string& label, std::function<void()> handler) {
  return on_main([&] {
    Win* win = find(label);
    if (!win) return false;
    win->on_focus_lost = handler;
    return true;
  });
}

std::optional<WindowState> GtkShell::window_state(const std::string& label) {
  return on_main([&]() -> std::optional<WindowState> {
    Win* win = find(label);
    if (!win) return std::nullopt;
    GtkWindow* window = GTK_WINDOW(win->window);
    // Realizing makes position and size available for a window not yet shown.
    gtk_widget_realize(win->window);
    const int scale = scale_of(*win);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    WindowState state;
    state.inner_width = w * scale;
    state.inner_height = h * scale;
    // Unmapped, outer is the position plus the client size and the state flags keep their
    // defaults; mapped, it becomes the frame extents, which include decorations.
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
      // The monitor is the one under the window's centre, found in logical coordinates.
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
    // Rounds up so the minimum never falls below the request: 801 physical pixels at scale 2 gives
    // 401 logical.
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
    // Rounds down, keeping at least one logical pixel.
    gtk_window_resize(GTK_WINDOW(win->window), std::max(1, width / scale),
                      std::max(1, height / scale));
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
    // Watchers accumulate; window_gone is the only place that clears them.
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

void GtkShell::open_externally(const std::string& uri) {
  // Does nothing without an opener or when may_open_externally refuses the URI; a launch error is
  // dropped.
  if (!opener_ || !may_open_externally(uri)) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    if (error) g_error_free(error);
  }
}

}  // namespace velmora::shell::gtk
