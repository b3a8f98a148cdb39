/*
 * Window management, events, posted tasks and a tray icon for tests, all kept as plain records
 * behind one mutex. Windows come from create_window or are planted with add_window, and are then
 * changed by show, hide, focus, minimize, bounds and title calls, which answer false for unknown
 * labels. Per-window handlers (event watchers, close handlers, focus-lost handlers) and the tray
 * icon's handler are copied out under the lock and called after it is released, so a handler may
 * call back into the host. Emitted events are only appended for the test to read, and posted tasks
 * either run at once or wait for run_posted.
 */
#include "platform/fake/recording_host.hpp"

namespace velmora::platform::fake {

bool RecordingHost::create_window(const WindowSpec& window, std::string* error) {
  std::lock_guard lock(mutex_);
  // A set failure is used once and cleared, and it takes effect even before the duplicate-label
  // check, so the create after it behaves normally.
  if (fail_create_) {
    if (error) *error = *fail_create_;
    fail_create_.reset();
    return false;
  }
  // Labels are unique: a second create with the same label fails with a message and leaves the
  // first window untouched.
  if (windows_.count(window.label)) {
    if (error) *error = "a window with the label `" + window.label + "` already exists";
    return false;
  }
  FakeWindow w;
  w.window = window;
  // A missing x or y places the window at 0; for example, a spec with only width 800 and height
  // 600 gives bounds {0, 0, 800, 600}.
  w.bounds = Rect{window.x.value_or(0), window.y.value_or(0), window.width, window.height};
  w.visible = window.visible;
  // A hidden window never starts focused, whatever the spec asks.
  w.focused = window.visible && window.focus;
  w.title = window.title;
  w.url = "velmora://localhost/" + window.page;
  windows_[window.label] = std::move(w);
  return true;
}

bool RecordingHost::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

bool RecordingHost::show_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // The forced failure is checked only after the label is found, so showing an unknown window does
  // not use it up.
  if (fail_show_) {
    fail_show_ = false;
    return false;
  }
  it->second.visible = true;
  it->second.minimized = false;
  return true;
}

bool RecordingHost::hide_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = false;
  it->second.focused = false;
  return true;
}

bool RecordingHost::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // At most one window holds focus: all are cleared before the chosen one is set.
  for (auto& [_, w] : windows_) w.focused = false;
  it->second.focused = true;
  return true;
}

bool RecordingHost::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // The close, focus-lost and crash records go with the window, but the watchers stay until
    // after the destroyed event so they still receive it.
    if (windows_.erase(label) == 0) return false;
    close_handlers_.erase(label);
    focus_lost_.erase(label);
    crashed_.erase(label);
  }
  // Fired outside the lock so watchers may call back into the host; std::mutex is not recursive,
  // and locking it again from the same thread would deadlock.
  fire(label, WindowEvent::destroyed);
  std::lock_guard lock(mutex_);
  watchers_.erase(label);
  return true;
}

bool RecordingHost::restore_window(const std::string& label) {
  // Only reports whether the window exists; its minimized flag is left as it is.
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

bool RecordingHost::on_window_event(const std::string& label,
                                    std::function<void(WindowEvent)> handler) {
  std::lock_guard lock(mutex_);
  if (!windows_.count(label)) return false;
  watchers_[label].push_back(std::move(handler));
  return true;
}

bool RecordingHost::on_close_requested(const std::string& label, std::function<bool()> handler) {
  std::lock_guard lock(mutex_);
  if (!windows_.count(label)) return false;
  close_handlers_[label] = std::move(handler);
  return true;
}

bool RecordingHost::request_close(const std::string& label) {
  std::function<bool()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return false;
    if (auto it = close_handlers_.find(label); it != close_handlers_.end()) handler = it->second;
  }
  // A close handler that returns true keeps the window, and the call answers false. With no
  // handler, or one that returns false, the window is destroyed and its watchers see destroyed.
  if (handler && handler()) return false;
  return destroy_window(label);
}

void RecordingHost::crash_page(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // The label is recorded even if no such window exists, and the window's own state is not
    // changed.
    crashed_.insert(label);
  }
  fire(label, WindowEvent::crashed);
}

bool RecordingHost::page_crashed(const std::string& label) {
  std::lock_guard lock(mutex_);
  return crashed_.count(label) > 0;
}

void RecordingHost::fail_next_show() {
  std::lock_guard lock(mutex_);
  fail_show_ = true;
}

void RecordingHost::fire(const std::string& label, WindowEvent event) {
  std::vector<std::function<void(WindowEvent)>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Copied so the list runs without the lock, and a handler that adds or removes watchers does
    // not disturb the loop.
    if (auto it = watchers_.find(label); it != watchers_.end()) handlers = it->second;
  }
  for (auto& handler : handlers) handler(event);
}

bool RecordingHost::set_window_bounds(const std::string& label, const Rect& bounds) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.bounds = bounds;
  return true;
}

std::optional<Rect> RecordingHost::window_bounds(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.bounds;
}

bool RecordingHost::is_window_visible(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool RecordingHost::set_window_title(const std::string& label, const std::string& title) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.title = title;
  return true;
}

std::optional<std::string> RecordingHost::window_url(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

std::vector<std::string> RecordingHost::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

void RecordingHost::emit_to(const std::string& label, const std::string& event,
                            const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({label, event, payload});
}

void RecordingHost::emit_all(const std::string& event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({"*", event, payload});
}

void RecordingHost::post(std::function<void()> task) {
  // inline_ is set only in the constructor, so it is read without the lock. Inline tasks run on
  // the caller's thread before post returns.
  if (inline_) {
    task();
    return;
  }
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

std::vector<Monitor> RecordingHost::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Rect> RecordingHost::tray_rect() {
  std::lock_guard lock(mutex_);
  return tray_;
}

void RecordingHost::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

// Unlike create_window, this skips every check and replaces any window already under the label;
// only the label, url and visibility are set.
void RecordingHost::add_window(const std::string& label, const std::string& url, bool visible) {
  std::lock_guard lock(mutex_);
  FakeWindow w;
  w.window.label = label;
  w.url = url;
  w.visible = visible;
  windows_[label] = std::move(w);
}

void RecordingHost::set_url(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  // operator[] makes a default window when the label is unknown, so this can also create one.
  windows_[label].url = url;
}

void RecordingHost::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void RecordingHost::set_tray_rect(std::optional<Rect> rect) {
  std::lock_guard lock(mutex_);
  tray_ = rect;
}

void RecordingHost::fail_next_create(std::string error) {
  std::lock_guard lock(mutex_);
  fail_create_ = std::move(error);
}

std::size_t RecordingHost::run_posted() {
  std::size_t ran = 0;
  // Takes one task at a time and drops the lock while it runs, so work that a task posts also runs
  // in this same call. The loop ends only once the queue is empty.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

std::vector<EmittedEvent> RecordingHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> RecordingHost::events_named(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.event == event) out.push_back(e);
  return out;
}

void RecordingHost::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<FakeWindow> RecordingHost::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool RecordingHost::create_tray_icon(const TrayIconOptions& icon, std::string* error) {
  std::lock_guard lock(mutex_);
  // An icon without picture bytes is refused; otherwise it replaces any earlier icon.
  if (icon.png.empty()) {
    if (error) *error = "the icon picture is empty";
    return false;
  }
  tray_icon_ = icon;
  return true;
}

bool RecordingHost::tray_icon_shown() {
  std::lock_guard lock(mutex_);
  // Needs both a created icon and the shown flag, which starts true.
  return tray_icon_ && tray_shown_;
}

bool RecordingHost::minimize_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.minimized = true;
  it->second.focused = false;
  return true;
}

std::optional<bool> RecordingHost::window_has_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.focused;
}

bool RecordingHost::on_focus_lost(const std::string& label, std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!windows_.count(label)) return false;
  focus_lost_[label] = std::move(handler);
  return true;
}

void RecordingHost::set_tray_shown(bool shown) {
  std::lock_guard lock(mutex_);
  tray_shown_ = shown;
}

std::optional<TrayIconOptions> RecordingHost::tray_icon() const {
  std::lock_guard lock(mutex_);
  return tray_icon_;
}

void RecordingHost::tray_event(const TrayEvent& event) {
  std::function<void(const TrayEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_icon_) handler = tray_icon_->on_event;
  }
  if (handler) handler(event);
}

void RecordingHost::lose_focus(const std::string& label) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown label is ignored, and no handler runs.
    if (it == windows_.end()) return;
    it->second.focused = false;
    if (auto h = focus_lost_.find(label); h != focus_lost_.end()) handler = h->second;
  }
  if (handler) handler();
}

std::optional<int> RecordingHost::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace velmora::platform::fake
