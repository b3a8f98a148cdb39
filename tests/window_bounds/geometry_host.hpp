/*
 * Gives test windows a geometry that tests can read and set. The code under test sees each label's
 * state through window_state, and each minimum size, size, position and restore it sets is logged
 * as a short text line in call order. Tests shape the input with set_state, set_default_monitor,
 * fail_min_size, set_in_loop and fire, then compare log() with the lines they expect. One mutex
 * guards states, handlers, log, default monitor and the fail flag. Handlers are taken out under
 * the lock and called after it is released, so a handler can call back into the host without
 * blocking on the mutex.
 */
#pragma once
// A recording host whose windows have geometry: states to read, and a log of
// every minimum size, size and position the code under test sets.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/recording_host.hpp"

namespace velmora::testing {

class GeometryHost : public platform::fake::RecordingHost {
 public:
  GeometryHost() : RecordingHost(true) {}

  bool create_window(const platform::WindowSpec& request, std::string* error) override {
    // The base class creates the window first; if it refuses, no state is added for the label.
    if (!RecordingHost::create_window(request, error)) return false;
    std::lock_guard lock(mutex_);
    platform::WindowState state;
    // Missing x or y become 0, and inner equals outer, so a new window starts with no frame; a
    // repeated label replaces the earlier state.
    state.outer = {request.x.value_or(0), request.y.value_or(0), request.width, request.height};
    state.inner_width = request.width;
    state.inner_height = request.height;
    state.monitor = default_monitor_;
    states_[request.label] = state;
    return true;
  }
  bool destroy_window(const std::string& label) override {
    std::vector<std::function<void(platform::WindowEvent)>> handlers;
    {
      std::lock_guard lock(mutex_);
      states_.erase(label);
      // Handlers are moved out and removed together with the state, so the destroyed event below
      // reaches each of them once; after that the host no longer knows the label.
      handlers = std::move(handlers_[label]);
      handlers_.erase(label);
    }
    for (auto& h : handlers) h(platform::WindowEvent::destroyed);
    return RecordingHost::destroy_window(label);
  }
  std::optional<platform::WindowState> window_state(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = states_.find(label);
    if (it == states_.end()) return std::nullopt;
    // Returns a copy, so callers cannot change the stored state through it.
    return it->second;
  }
  bool set_window_min_inner_size(const std::string& label, int w, int h) override {
    std::lock_guard lock(mutex_);
    // Fails for an unknown label or while fail_min_size(true) is in force; the minimum is only
    // logged, not stored in the state.
    if (!states_.count(label) || fail_min_) return false;
    log_.push_back("min " + label + " " + std::to_string(w) + "x" + std::to_string(h));
    return true;
  }
  bool set_window_inner_size(const std::string& label, int w, int h) override {
    std::lock_guard lock(mutex_);
    auto it = states_.find(label);
    if (it == states_.end()) return false;
    // The frame is the gap between outer and inner size and is kept: with outer 900 and inner 880,
    // setting inner 280 makes outer 300.
    const int fw = it->second.outer.width - it->second.inner_width;
    const int fh = it->second.outer.height - it->second.inner_height;
    it->second.inner_width = w;
    it->second.inner_height = h;
    it->second.outer.width = w + fw;
    it->second.outer.height = h + fh;
    log_.push_back("size " + label + " " + std::to_string(w) + "x" + std::to_string(h));
    return true;
  }
  bool set_window_position(const std::string& label, int x, int y) override {
    std::lock_guard lock(mutex_);
    auto it = states_.find(label);
    if (it == states_.end()) return false;
    it->second.outer.x = x;
    it->second.outer.y = y;
    log_.push_back("move " + label + " " + std::to_string(x) + "," + std::to_string(y));
    return true;
  }
  bool restore_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = states_.find(label);
    if (it == states_.end()) return false;
    it->second.minimized = false;
    log_.push_back("restore " + label);
    return true;
  }
  bool on_window_event(const std::string& label,
                       std::function<void(platform::WindowEvent)> handler) override {
    std::lock_guard lock(mutex_);
    // Handlers can only be added for labels that have a state; a label can hold several.
    if (!states_.count(label)) return false;
    handlers_[label].push_back(std::move(handler));
    return true;
  }
  // Read without the mutex, like set_in_loop below.
  bool in_event_loop() const override { return in_loop_; }

  // Test controls.
  void fire(const std::string& label, platform::WindowEvent event) {
    std::vector<std::function<void(platform::WindowEvent)>> handlers;
    {
      std::lock_guard lock(mutex_);
      // Copied rather than moved, so the handlers stay registered for later events; for an unknown
      // label operator[] adds an empty list and nothing is called.
      handlers = handlers_[label];
    }
    for (auto& h : handlers) h(event);
  }
  void set_state(const std::string& label, platform::WindowState state) {
    std::lock_guard lock(mutex_);
    // Replaces the whole state without logging, and also makes a label known that was never
    // created.
    states_[label] = state;
  }
  void set_default_monitor(std::optional<platform::Monitor> monitor) {
    std::lock_guard lock(mutex_);
    // Applies only to windows created afterwards; nullopt gives them no monitor.
    default_monitor_ = monitor;
  }
  void set_in_loop(bool in_loop) { in_loop_ = in_loop; }
  void fail_min_size(bool fail) {
    std::lock_guard lock(mutex_);
    fail_min_ = fail;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

 private:
  // Mutable so the const log() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, platform::WindowState> states_;
  std::map<std::string, std::vector<std::function<void(platform::WindowEvent)>>> handlers_;
  std::vector<std::string> log_;
  // In the tests, fitted windows land within the second rectangle, 1280 by 984.
  std::optional<platform::Monitor> default_monitor_ =
      platform::Monitor{{0, 0, 1280, 1024}, {0, 0, 1280, 984}, 1.0, true};
  // Starts true, so fits run on the calling thread unless a test turns it off.
  bool in_loop_ = true;
  bool fail_min_ = false;
};

}  // namespace velmora::testing
