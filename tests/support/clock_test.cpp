/*
 * Tests the clocks behind time-dependent code: a ManualClock that moves only when advanced and
 * fires due callbacks synchronously, a ThreadTimers that fires callbacks on its own thread, and
 * the shared system clock. The manual clock moves its steady time to each timer's due time before
 * firing it, so a callback reads its own due time. Callbacks scheduled or throwing during an
 * advance do not disturb the other timers.
 */
#include "support/clock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, FiresDueTimersInOrderOnAdvance) {
  ManualClock clock;
  // Times are measured relative to these starting points, because the manual clock's initial
  // values are not fixed by this test.
  const auto start = clock.steady_now();
  const auto wall_start = clock.wall_now();
  std::vector<std::string> fired;
  const auto at = [&](const char* name) {
    return [&fired, &clock, start, name] {
      fired.push_back(std::string(name) + "@" + std::to_string((clock.steady_now() - start) / 1ms));
    };
  };
  clock.after(30ms, at("c"));
  clock.after(10ms, at("a1"));
  clock.after(10ms, at("a2"));  // same due time: scheduling order
  const auto cancelled = clock.after(20ms, at("cancelled"));
  clock.after(50ms, at("e"));
  clock.after(20ms, [&] {
    fired.push_back("b@20");
    clock.after(0ms, at("from-callback"));  // due now: runs within the same advance
    clock.after(5ms, at("chained"));        // due at 25: still inside this advance
    throw std::runtime_error("a failing callback must not stop the others");
  });
  // Six timers are pending: c, a1, a2, cancelled, e and b; the inner ones from b do not exist yet.
  EXPECT_EQ(clock.pending(), 6u);
  EXPECT_TRUE(clock.cancel(cancelled));
  EXPECT_FALSE(clock.cancel(cancelled));

  // The earliest timer is due at 10 ms, so advancing 9 ms fires nothing.
  clock.advance(9ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(21ms);  // to 30
  const std::vector<std::string> expected = {"a1@10",      "a2@10", "b@20", "from-callback@20",
                                             "chained@25", "c@30"};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(clock.pending(), 1u);
  // Both steady and wall time moved by exactly the 9 + 21 ms advanced, and e, due at 50, is the
  // one timer left.
  EXPECT_EQ(clock.steady_now() - start, 30ms);
  EXPECT_EQ(clock.wall_now() - wall_start, 30ms);

  clock.advance(0ms);
  EXPECT_EQ(fired.size(), expected.size());
  clock.advance(100ms);
  // e reports 50 and not 130, so the clock stepped to e's due time before firing it within the 100
  // ms advance.
  EXPECT_EQ(fired.back(), "e@50");
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(clock.steady_now() - start, 130ms);
}

TEST(ManualClock, WallClockCanBeSetAlone) {
  ManualClock clock(Clock::WallTime(std::chrono::seconds(1'000)));
  // 1,000 seconds is 1,000,000 milliseconds.
  EXPECT_EQ(clock.unix_millis(), 1'000'000);
  const auto steady = clock.steady_now();
  clock.set_wall(Clock::WallTime(std::chrono::seconds(5)));
  EXPECT_EQ(clock.unix_millis(), 5'000);
  // Setting the wall time leaves steady time where it was.
  EXPECT_EQ(clock.steady_now(), steady);
}

TEST(ThreadTimers, RunInDueOrderAndCancel) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> fired;
  {
    ThreadTimers timers;
    const auto record = [&](int n) {
      return [&, n] {
        std::lock_guard lk(m);
        fired.push_back(n);
        cv.notify_all();
      };
    };
    timers.after(30ms, record(3));
    timers.after(10ms, record(1));
    timers.after(20ms, [&] {
      record(2)();
      throw std::runtime_error("caught at the timer boundary");
    });
    // Ten-minute timers never become due within this test, so only cancellation or destruction can
    // dispose of them.
    const auto never = timers.after(10min, record(99));
    const auto dropped = timers.after(10min, record(98));  // left pending at destruction
    (void)dropped;
    EXPECT_TRUE(timers.cancel(never));
    EXPECT_FALSE(timers.cancel(never));
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return fired.size() == 3; }));
  }
  // Neither the cancelled 99 nor the 98 left pending at destruction fired, and the exception
  // thrown by timer 2 did not stop timer 3.
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(SystemClock, IsShared) {
  auto a = system_clock();
  EXPECT_EQ(a, system_clock());
  // A live wall clock reading must exceed this fixed millisecond bound.
  EXPECT_GT(a->unix_millis(), 1'600'000'000'000);
}

}  // namespace
}  // namespace velmora
