#pragma once
// Which page listens to which event, and the events that wait for a listener.
//
// An event sent to a window whose page has not subscribed to that name yet is
// kept (in order, a bounded number per window) and handed over when the page
// subscribes, so a page that is still loading loses nothing. Subscriptions
// belong to one page load and are dropped when the next page commits; waiting
// events stay.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::shell::gtk {

struct PendingEvent {
  std::string event;
  nlohmann::json payload;
};

class EventHub {
 public:
  static constexpr std::size_t kMaxWaiting = 256;

  // An event for `label`: true when its page listens now (deliver it); false
  // when it was kept for later.
  bool emit(const std::string& label, const std::string& event, const nlohmann::json& payload);
  // A subscription; answers the kept events of that name, in order, which now
  // go to the page.
  std::vector<PendingEvent> listen(const std::string& label, const std::string& event,
                                   std::int64_t handler);
  void unlisten(const std::string& label, const std::string& event, std::int64_t handler);
  // A new page committed in the window: its subscriptions start afresh.
  void page_changed(const std::string& label);
  // The window is gone.
  void forget(const std::string& label);

  std::size_t waiting(const std::string& label) const;
  // Whether the page in `label` has a subscription to `event` now.
  bool listening(const std::string& label, const std::string& event) const;

 private:
  struct Window {
    std::map<std::string, std::set<std::int64_t>> listeners;
    std::deque<PendingEvent> waiting;
  };
  std::map<std::string, Window> windows_;
};

}  // namespace velmora::shell::gtk
