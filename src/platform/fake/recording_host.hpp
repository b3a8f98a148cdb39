#pragma once
// A Host for tests: windows are plain records, emitted events are kept in order,
// and posted tasks run when the test says so (run_posted) or at once.

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.hpp"

namespace velmora::platform::fake {

struct EmittedEvent {
  std::string target;  // window label, or "*" for every window
  std::string event;
  nlohmann::json payload;
};

struct FakeWindow {
  WindowSpec window;
  Rect bounds;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  std::string title;
  std::string url;
};

class RecordingHost : public Host {
 public:
  // When true, post() runs the task at once on the calling thread.
  explicit RecordingHost(bool run_posted_inline = true) : inline_(run_posted_inline) {}

  bool create_window(const WindowSpec& window, std::string* error) override;
  bool has_window(const std::string& label) override;
  bool show_window(const std::string& label) override;
  bool hide_window(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  bool destroy_window(const std::string& label) override;
  bool set_window_bounds(const std::string& label, const Rect& bounds) override;
  std::optional<Rect> window_bounds(const std::string& label) override;
  bool is_window_visible(const std::string& label) override;
  bool set_window_title(const std::string& label, const std::string& title) override;
  std::optional<std::string> window_url(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override;
  void emit_all(const std::string& event, const nlohmann::json& payload) override;
  void post(std::function<void()> task) override;
  std::vector<Monitor> monitors() override;
  std::optional<Rect> tray_rect() override;
  bool restore_window(const std::string& label) override;
  bool on_window_event(const std::string& label, std::function<void(WindowEvent)> handler) override;
  bool on_close_requested(const std::string& label, std::function<bool()> handler) override;
  bool page_crashed(const std::string& label) override;
  void exit(int code) override;
  bool create_tray_icon(const TrayIconOptions& icon, std::string* error) override;
  bool tray_icon_shown() override;
  bool minimize_window(const std::string& label) override;
  std::optional<bool> window_has_focus(const std::string& label) override;
  bool on_focus_lost(const std::string& label, std::function<void()> handler) override;

  // Test controls.
  void add_window(const std::string& label, const std::string& url, bool visible = false);
  void set_url(const std::string& label, const std::string& url);
  void set_monitors(std::vector<Monitor> monitors);
  void set_tray_rect(std::optional<Rect> rect);
  void fail_next_create(std::string error);
  std::size_t run_posted();  // runs queued tasks; returns how many ran
  // A close request as the window manager makes it: the window goes unless its
  // close handler keeps it; answers whether it went.
  bool request_close(const std::string& label);
  // The window's page process ends; the window stays.
  void crash_page(const std::string& label);
  // Makes the next show_window fail (once).
  void fail_next_show();
  // The notification area: whether a created icon counts as shown, the icon
  // made, and an event at it (the icon's handler runs on the calling thread).
  void set_tray_shown(bool shown);
  std::optional<TrayIconOptions> tray_icon() const;
  void tray_event(const TrayEvent& event);
  // The window loses the keyboard focus; its focus-lost handler runs.
  void lose_focus(const std::string& label);

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& event) const;
  void clear_events();
  std::optional<FakeWindow> window(const std::string& label) const;
  std::optional<int> exit_code() const;

 private:
  mutable std::mutex mutex_;
  bool inline_;
  std::map<std::string, FakeWindow> windows_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> posted_;
  std::vector<Monitor> monitors_{Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
  std::optional<Rect> tray_;
  std::optional<std::string> fail_create_;
  std::optional<int> exit_code_;
  std::map<std::string, std::vector<std::function<void(WindowEvent)>>> watchers_;
  std::map<std::string, std::function<bool()>> close_handlers_;
  std::set<std::string> crashed_;
  bool fail_show_ = false;
  std::optional<TrayIconOptions> tray_icon_;
  bool tray_shown_ = true;
  std::map<std::string, std::function<void()>> focus_lost_;

  void fire(const std::string& label, WindowEvent event);
};

}  // namespace velmora::platform::fake
