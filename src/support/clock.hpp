#pragma once
// Time sources and timers, injectable so tests never wait for real time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velmora {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
  std::int64_t unix_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch())
        .count();
  }
};

// Runs a callback after a delay. Callbacks must be short: they run on the timer
// thread (real timers) or inside ManualClock::advance (tests); hand longer work to
// the Runtime.
class Timers {
 public:
  using Id = std::uint64_t;
  virtual ~Timers() = default;
  virtual Id after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // True when the timer was still pending and will now never run.
  virtual bool cancel(Id id) = 0;
};

// The process's real clocks.
std::shared_ptr<Clock> system_clock();

// Real timers on one thread of their own, driven by the steady clock.
class ThreadTimers : public Timers {
 public:
  ThreadTimers();
  ~ThreadTimers() override;  // pending timers are dropped
  Id after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool cancel(Id id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A clock for tests that is also its own timer service: time stands still until
// advance() moves it, and advance() runs every timer that falls due, in order of
// due time (then of scheduling), on the calling thread.
class ManualClock : public Clock, public Timers {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void advance(std::chrono::milliseconds by);
  void set_wall(WallTime t);  // moves the wall clock only
  Id after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool cancel(Id id) override;
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds elapsed_{0};
  WallTime wall_;
  Id next_id_ = 1;
  std::multimap<std::pair<std::chrono::milliseconds, Id>, std::function<void()>> due_;
};

}  // namespace velmora
