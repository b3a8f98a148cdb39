/*
 * Supplies the process's real clocks, a timer service that runs callbacks on one background
 * thread, and a test clock that is also its own timer service. ThreadTimers keeps pending
 * callbacks in a map ordered by due time and id, guarded by one mutex it shares with its thread.
 * after() and cancel() edit that map and wake the thread only when the earliest deadline changes.
 * Both timer services take a callback out of their map and drop the lock before running it, so a
 * callback may schedule or cancel timers. ManualClock moves time only in advance(), stepping to
 * each due timer's moment in turn.
 */
#include "support/clock.hpp"

#include <condition_variable>
#include <thread>
#include <unordered_map>

namespace velmora {

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// A timer callback is a task boundary: an exception must not end the process
// or the timer thread.
void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

// A function-local static is built once, even when the first calls race, so every caller shares
// one SystemClock.
std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---------------------------------------------------------------------------
// ThreadTimers

struct ThreadTimers::Impl {
  using Key = std::pair<std::chrono::steady_clock::time_point, Id>;
  std::mutex mutex;
  std::condition_variable cv;
  // Pending callbacks keyed by (due time, id); ids only grow, so timers due at the same instant
  // run in the order they were scheduled.
  std::map<Key, std::function<void()>> due;
  std::unordered_map<Id, Key> by_id;
  Id next_id = 1;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lk(mutex);
    while (!stopping) {
      if (due.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = due.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        cv.wait_until(lk, first->first.first);
        continue;  // re-check: a new earlier timer, a cancel or the stop may have come
      }
      // The entry leaves both maps before the callback runs, so a cancel() of this id from inside
      // the callback returns false.
      std::function<void()> fn = std::move(first->second);
      by_id.erase(first->first.second);
      due.erase(first);
      // The mutex is not recursive: a callback that calls after() or cancel() would deadlock if it
      // ran under the lock.
      lk.unlock();
      run_guarded(fn);
      fn = nullptr;  // captured state goes before the lock is retaken
      lk.lock();
    }
  }
};

ThreadTimers::ThreadTimers() : impl_(std::make_unique<Impl>()) {
  // The thread holds a raw Impl pointer, which outlives it because the destructor joins the thread
  // before impl_ is destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ThreadTimers::~ThreadTimers() {
  {
    std::lock_guard lk(impl_->mutex);
    // Set under the mutex so the worker cannot test stopping and then miss the notify below.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

Timers::Id ThreadTimers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  std::lock_guard lk(impl_->mutex);
  const Id id = impl_->next_id++;
  const Impl::Key key{std::chrono::steady_clock::now() + delay, id};
  // Only a new earliest key changes the worker's wait_until deadline; a later timer is reached
  // when the earlier ones fire.
  const bool earliest = impl_->due.empty() || key < impl_->due.begin()->first;
  impl_->due.emplace(key, std::move(fn));
  impl_->by_id.emplace(id, key);
  if (earliest) impl_->cv.notify_all();
  return id;
}

bool ThreadTimers::cancel(Id id) {
  // Declared before the lock guard, so it is destroyed after the guard releases the mutex and
  // captured objects are destroyed unlocked.
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lk(impl_->mutex);
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return false;
  auto node = impl_->due.find(it->second);
  dropped = std::move(node->second);
  impl_->due.erase(node);
  impl_->by_id.erase(it);
  return true;
}

// ---------------------------------------------------------------------------
// ManualClock

namespace {
// Steady time of a fresh ManualClock; away from the epoch so that code which
// subtracts intervals from "now" stays in range.
const Clock::SteadyTime kManualSteadyBase{std::chrono::hours(24 * 365)};
}  // namespace

ManualClock::ManualClock(WallTime wall_start) : wall_(wall_start) {}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lk(mutex_);
  return kManualSteadyBase + elapsed_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lk(mutex_);
  return wall_;
}

// Example: at elapsed 0 with timers due at 10 ms and 30 ms, advance(20ms) moves to 10, runs the
// first timer, stops at 30 > 20 and ends at 20. A timer a callback schedules at or before the
// target runs in the same call.
void ManualClock::advance(std::chrono::milliseconds by) {
  if (by.count() < 0) by = std::chrono::milliseconds(0);
  std::unique_lock lk(mutex_);
  const auto target = elapsed_ + by;
  for (;;) {
    auto first = due_.begin();
    if (first == due_.end() || first->first.first > target) break;
    // Time moves to the timer's due moment before it runs, so the callback
    // sees the clock it was scheduled for.
    const auto step = first->first.first - elapsed_;
    if (step.count() > 0) {
      elapsed_ += step;
      wall_ += step;
    }
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    // Unlocked so the callback can read the clock or schedule and cancel timers without deadlock.
    lk.unlock();
    run_guarded(fn);
    fn = nullptr;
    lk.lock();
  }
  const auto step = target - elapsed_;
  if (step.count() > 0) {
    elapsed_ += step;
    wall_ += step;
  }
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lk(mutex_);
  wall_ = t;
}

Timers::Id ManualClock::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  std::lock_guard lk(mutex_);
  const Id id = next_id_++;
  due_.emplace(std::make_pair(elapsed_ + delay, id), std::move(fn));
  return id;
}

bool ManualClock::cancel(Id id) {
  std::function<void()> dropped;
  std::lock_guard lk(mutex_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->first.second == id) {
      dropped = std::move(it->second);
      due_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lk(mutex_);
  return due_.size();
}

}  // namespace velmora
