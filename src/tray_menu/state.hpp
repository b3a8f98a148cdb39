#pragma once
// The quick menu's shared state: the menu record, the channel to the
// quick-menu thread and the admission flag.
//
// Every opening of the menu is a generation. The record says which generation
// is open, whether its page reported ready (then the window is shown) and by
// when it must; `closing` keeps the menu shut while the save-before-quit exit
// runs. The record's lock is held only to read or write these fields, never
// across a window call, an event or a send; the sender's lock is held while
// the thread is started and a request is queued, never together with the
// record's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/app.hpp"
#include "support/clock.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"
#include "tray_menu/placement.hpp"

namespace velmora::tray_menu {

enum class TrayAction : std::uint8_t { open, compose, sync, unread, contacts, settings, quit };

enum class TrayRequestKind : std::uint8_t {
  show = 0,
  ready = 1,
  close = 2,
  focus_lost = 3,
  action = 4,
  hide_window = 5
};

struct TrayRequest {
  TrayRequestKind kind = TrayRequestKind::show;
  TrayAction action = TrayAction::open;  // kind action only
  std::uint64_t generation = 0;
};

struct TrayMenuRecord {
  std::optional<std::string> navigation;  // the view the main window opens next
  std::optional<TrayAnchor> anchor;       // the last right click
  std::optional<Clock::SteadyTime> ready_deadline;
  std::uint64_t generation = 0;
  bool open = false;
  bool ready = false;
  bool closing = false;
};

// First in, first out, unbounded. The quick-menu thread waits on it; a poke
// ends a wait early so the thread looks at the clock again.
class TrayRequestQueue {
 public:
  bool send(const TrayRequest& request);  // false once closed
  enum class Got { request, timed_out, closed };
  // Waits for the next request, at most `limit` when one is given.
  Got receive(std::optional<std::chrono::milliseconds> limit, TrayRequest& out);
  void poke();
  void close();
  // The thread finished what it took; waits until nothing is queued or being
  // handled (for tests).
  void handled();
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TrayRequest> queue_;
  std::size_t in_hand_ = 0;
  bool poked_ = false;
  bool closed_ = false;
};

// What the quick menu needs of other modules.
struct TrayHooks {
  // Wakes the background mail check (the action "sync").
  std::function<Status(core::App&)> request_mail_check;
};

struct TrayState {
  // `clock` decides the readiness deadline; `timers`, when given, wake the
  // quick-menu thread when that clock reaches it (tests drive both by hand).
  explicit TrayState(TrayHooks hooks = {}, std::shared_ptr<Clock> clock = system_clock(),
                     std::shared_ptr<Timers> timers = nullptr);
  // Ends the quick-menu thread (it is idle by then in the program).
  ~TrayState();
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;

  PoisonLock<TrayMenuRecord> menu;
  PoisonLock<std::shared_ptr<TrayRequestQueue>> sender;
  std::atomic<bool> admission_running{false};

  TrayHooks hooks;  // set before the menu first opens
  const std::shared_ptr<Clock> clock;
  const std::shared_ptr<Timers> timers;

  // Set once, when the quick-menu thread starts (under the sender's lock).
  std::thread worker;
  std::thread admission;  // the last admission thread
};

}  // namespace velmora::tray_menu
