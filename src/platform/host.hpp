#pragma once
// What the back end may ask of the desktop shell: windows by label, events to
// their pages, the event-loop thread, monitors and the notification-area icon.
// The GTK shell implements it; tests use platform/fake/recording_host.hpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::platform {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  Rect geometry;   // physical pixels
  Rect work_area;  // geometry minus panels and docks
  double scale = 1.0;
  bool primary = false;
};

// What a window's web view reports about a download.
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;                            // as the web view serialises it
  std::optional<std::filesystem::path> path;  // where the file goes / went
  bool success = false;                       // finished only
};
// Called on the event-loop thread with the window's label; true lets the
// download go on. Only windows created with a handler can download at all.
using DownloadHandler = std::function<bool(const std::string& label, const DownloadEvent& event)>;

// What the geometry code needs to know of a window, physical pixels.
struct WindowState {
  Rect outer;  // outer position and size
  int inner_width = 0;
  int inner_height = 0;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<Monitor> monitor;  // the monitor the window is on, if any
};

// Window changes a watcher may follow. `crashed`: the page's web process ended;
// the window stays, but its page no longer answers.
enum class WindowEvent { moved, resized, focused, scale_changed, destroyed, crashed };

// Something that happened at the notification-area icon, as the shell reports
// it. Positions are physical pixels.
struct TrayEvent {
  enum class Kind { click, double_click, other };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
  double x = 0;  // the pointer
  double y = 0;
  std::optional<Rect> rect;  // the icon, when the shell knows where it is
};

struct TrayIconOptions {
  std::string id;
  std::string png;  // the picture, PNG bytes
  std::string tooltip;
  // Called on the event-loop thread.
  std::function<void(const TrayEvent&)> on_event;
};

inline constexpr const char* kPageCloseRequestEvent = "velmora:close-requested";

struct WindowSpec {
  std::string label;
  std::string page;  // path on the local origin, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  std::optional<int> x;
  std::optional<int> y;
  std::optional<std::uint32_t> background_rgba;  // 0xRRGGBBAA behind the page
  // A close request from outside the page (the window manager's close button,
  // Alt+F4) goes to the page as kPageCloseRequestEvent instead of closing the
  // window, so the page can finish its work and close the window itself. A page
  // that does not listen for it (not loaded, crashed) does not hold the window.
  bool page_confirms_close = false;
  DownloadHandler on_download;  // none: downloads are refused
};

class Host {
 public:
  virtual ~Host() = default;

  // Windows, by label. Every call may come from any thread; the shell moves the
  // work to the event-loop thread itself. `false` means no such window / failed.
  virtual bool create_window(const WindowSpec& window, std::string* error) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual bool show_window(const std::string& label) = 0;
  virtual bool hide_window(const std::string& label) = 0;
  virtual bool focus_window(const std::string& label) = 0;
  virtual bool destroy_window(const std::string& label) = 0;
  virtual bool set_window_bounds(const std::string& label, const Rect& bounds) = 0;
  virtual std::optional<Rect> window_bounds(const std::string& label) = 0;
  virtual bool is_window_visible(const std::string& label) = 0;
  virtual bool set_window_title(const std::string& label, const std::string& title) = 0;
  virtual std::optional<std::string> window_url(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // Events to pages: `payload` is delivered as a value, never pasted into code.
  virtual void emit_to(const std::string& label, const std::string& event,
                       const nlohmann::json& payload) = 0;
  virtual void emit_all(const std::string& event, const nlohmann::json& payload) = 0;

  // Runs `task` on the event-loop thread, later.
  virtual void post(std::function<void()> task) = 0;

  virtual std::vector<Monitor> monitors() = 0;
  // Where the notification-area icon is, when the shell can tell.
  virtual std::optional<Rect> tray_rect() = 0;
  // Sets the tooltip of the notification-area icon `id`; false when there is no
  // such icon (or the shell has none).
  virtual bool set_tray_tooltip(const std::string& id, const std::string& text) {
    (void)id;
    (void)text;
    return false;
  }

  // Creates the notification-area icon; false (with the reason) when the
  // picture cannot be read or the icon cannot be made. A host that has no
  // notification area at all refuses.
  virtual bool create_tray_icon(const TrayIconOptions& icon, std::string* error) {
    (void)icon;
    if (error) *error = "no notification area";
    return false;
  }
  // True while some notification area really shows the icon, so that a
  // hidden window can be brought back through it.
  virtual bool tray_icon_shown() { return false; }

  // Geometry, for fitting windows to monitors. Physical pixels. The defaults
  // answer "cannot" for hosts without real windows.
  virtual std::optional<WindowState> window_state(const std::string& label) {
    (void)label;
    return std::nullopt;
  }
  virtual bool set_window_min_inner_size(const std::string& label, int width, int height) {
    (void)label, (void)width, (void)height;
    return false;
  }
  virtual bool set_window_inner_size(const std::string& label, int width, int height) {
    (void)label, (void)width, (void)height;
    return false;
  }
  virtual bool set_window_position(const std::string& label, int x, int y) {
    (void)label, (void)x, (void)y;
    return false;
  }
  // Minimises the window.
  virtual bool minimize_window(const std::string& label) {
    (void)label;
    return false;
  }
  // Un-minimises the window.
  virtual bool restore_window(const std::string& label) {
    (void)label;
    return false;
  }
  // Calls `handler` on the event-loop thread for each change of the window, and
  // once with `destroyed` when it goes. False: no such window.
  virtual bool on_window_event(const std::string& label, std::function<void(WindowEvent)> handler) {
    (void)label, (void)handler;
    return false;
  }
  // Calls `handler` on the event-loop thread whenever the user (or the page)
  // asks to close the window; a handler that answers true keeps the window
  // open. One handler per window: a second call replaces the first. False: no
  // such window.
  virtual bool on_close_requested(const std::string& label, std::function<bool()> handler) {
    (void)label, (void)handler;
    return false;
  }
  // Whether the window has the keyboard focus; none when that cannot be told.
  virtual std::optional<bool> window_has_focus(const std::string& label) {
    (void)label;
    return std::nullopt;
  }
  // Calls `handler` on the event-loop thread each time the window loses the
  // keyboard focus. One handler per window. False: no such window.
  virtual bool on_focus_lost(const std::string& label, std::function<void()> handler) {
    (void)label, (void)handler;
    return false;
  }
  // True when the window's page process has ended and no page has loaded
  // since.
  virtual bool page_crashed(const std::string& label) {
    (void)label;
    return false;
  }
  // True on the event-loop thread (hosts without one: always).
  virtual bool in_event_loop() const { return true; }

  // Asks the event loop to end; the process then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace velmora::platform
