/*
 * Tracks, per window label, the handler ids subscribed to each event name and a queue of events
 * that arrived while nobody listened. The shell asks emit before delivering an event. listen hands
 * back that name's queued events in order. page_changed drops only the subscriptions, and forget
 * drops the window's whole record.
 */
#include "shell/gtk/event_hub.hpp"

namespace velmora::shell::gtk {

bool EventHub::emit(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) {
  // operator[] creates a record for any label, known or not, and it stays until forget.
  Window& window = windows_[label];
  auto it = window.listeners.find(event);
  if (it != window.listeners.end() && !it->second.empty()) return true;
  // Once 256 events wait, each new one pushes out the oldest of that window.
  if (window.waiting.size() >= kMaxWaiting) window.waiting.pop_front();
  window.waiting.push_back({event, payload});
  return false;
}

std::vector<PendingEvent> EventHub::listen(const std::string& label, const std::string& event,
                                           std::int64_t handler) {
  Window& window = windows_[label];
  // The handler id joins a set, so listening twice with the same id counts once.
  window.listeners[event].insert(handler);
  std::vector<PendingEvent> due;
  // Erasing while walking keeps the remaining events in their order, and the matching ones leave
  // in the order they came.
  for (auto it = window.waiting.begin(); it != window.waiting.end();) {
    if (it->event == event) {
      due.push_back(std::move(*it));
      it = window.waiting.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void EventHub::unlisten(const std::string& label, const std::string& event, std::int64_t handler) {
  auto w = windows_.find(label);
  if (w == windows_.end()) return;
  auto it = w->second.listeners.find(event);
  if (it == w->second.listeners.end()) return;
  it->second.erase(handler);
  // An emptied set is removed, so emit queues again rather than reporting a listener.
  if (it->second.empty()) w->second.listeners.erase(it);
}

void EventHub::page_changed(const std::string& label) {
  auto w = windows_.find(label);
  // The waiting queue is kept, so events sent during the page change still reach the next page.
  if (w != windows_.end()) w->second.listeners.clear();
}

void EventHub::forget(const std::string& label) { windows_.erase(label); }

std::size_t EventHub::waiting(const std::string& label) const {
  auto w = windows_.find(label);
  return w == windows_.end() ? 0 : w->second.waiting.size();
}

bool EventHub::listening(const std::string& label, const std::string& event) const {
  auto window = windows_.find(label);
  if (window == windows_.end()) return false;
  auto it = window->second.listeners.find(event);
  return it != window->second.listeners.end() && !it->second.empty();
}

}  // namespace velmora::shell::gtk
