#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A counter that tests can wait on without sleeping.
class Count {
 public:
  void add(int n = 1) {
    std::lock_guard lk(m_);
    value_ += n;
    cv_.notify_all();
  }
  int get() const {
    std::lock_guard lk(m_);
    return value_;
  }
  // False when the value did not reach `target` in time (a hang, not a slow run).
  bool wait_for(int target, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return value_ >= target; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Holds blocking workers until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// For the few conditions only the runtime itself can signal (a worker going
// idle or retiring); polls briefly.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Runtime, ExceptionsStopAtTheTaskBoundary) {
  // Everything the tasks touch is declared before the runtime, whose
  // destructor drains the tasks (the same order in the tests below).
  Count ran;
  std::mutex m;
  std::vector<std::string> results;
  Count done;
  Runtime rt(Runtime::Options{2, 8, 10s});
  rt.spawn([] { throw std::runtime_error("task failed"); });
  rt.spawn_blocking([] { throw 42; });
  for (int i = 0; i < 20; ++i) rt.spawn([&] { ran.add(); });

  const auto record = [&](std::string r) {
    std::lock_guard lk(m);
    results.push_back(std::move(r));
    done.add();
  };
  rt.blocking_then([]() -> int { throw std::runtime_error("interrupted"); },
                   [&](std::optional<int> v) { record(v ? std::to_string(*v) : "none"); });
  // Move-only values and callables work too.
  auto owned = std::make_unique<int>(7);
  rt.blocking_then([p = std::move(owned)]() mutable { return std::move(p); },
                   [&](std::optional<std::unique_ptr<int>> v) {
                     record(v && *v ? std::to_string(**v) : "lost");
                   });
  rt.blocking_then([] { return 5; }, [](std::optional<int>) { throw std::logic_error("in done"); });

  ASSERT_TRUE(ran.wait_for(20));
  ASSERT_TRUE(done.wait_for(2));
  std::lock_guard lk(m);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_NE(std::find(results.begin(), results.end(), "none"), results.end());
  EXPECT_NE(std::find(results.begin(), results.end(), "7"), results.end());
}

TEST(Runtime, BlockingPoolGrowsWhileAllWorkersAreBlocked) {
  Gate gate;
  Count started, finished, more;
  Runtime rt(Runtime::Options{1, 64, 10min});
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn_blocking([&] {
      started.add();
      gate.wait();
      finished.add();
    });
  }
  // Every job is running at once: each needed a thread of its own.
  ASSERT_TRUE(started.wait_for(kJobs));
  EXPECT_EQ(rt.blocking_threads(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(rt.blocking_idle_threads(), 0u);
  gate.open();
  ASSERT_TRUE(finished.wait_for(kJobs));

  // Idle workers are reused rather than joined by new ones.
  ASSERT_TRUE(eventually([&] { return rt.blocking_idle_threads() == kJobs; }));
  for (int i = 0; i < 3; ++i) rt.spawn_blocking([&] { more.add(); });
  ASSERT_TRUE(more.wait_for(3));
  EXPECT_EQ(rt.blocking_threads(), static_cast<std::size_t>(kJobs));
}

TEST(Runtime, BlockingPoolRespectsItsCap) {
  Gate gate;
  std::atomic<int> running{0}, peak{0};
  Count started, finished;
  Runtime rt(Runtime::Options{1, 2, 10min});
  for (int i = 0; i < 6; ++i) {
    rt.spawn_blocking([&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      started.add();
      gate.wait();
      --running;
      finished.add();
    });
  }
  ASSERT_TRUE(started.wait_for(2));
  EXPECT_EQ(rt.blocking_threads(), 2u);
  gate.open();
  ASSERT_TRUE(finished.wait_for(6));
  EXPECT_EQ(peak.load(), 2);
}

TEST(Runtime, IdleBlockingWorkersRetire) {
  Gate gate;
  Count started, finished, again;
  Runtime rt(Runtime::Options{1, 16, 5ms});
  for (int i = 0; i < 4; ++i) {
    rt.spawn_blocking([&] {
      started.add();
      gate.wait();
      finished.add();
    });
  }
  ASSERT_TRUE(started.wait_for(4));
  EXPECT_EQ(rt.blocking_threads(), 4u);
  gate.open();
  ASSERT_TRUE(finished.wait_for(4));
  ASSERT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));
  EXPECT_EQ(rt.blocking_idle_threads(), 0u);

  // The pool starts again from nothing.
  rt.spawn_blocking([&] { again.add(); });
  ASSERT_TRUE(again.wait_for(1));
}

TEST(Runtime, DestructionRunsQueuedWorkAndWhatItQueues) {
  std::atomic<int> async_runs{0}, blocking_runs{0}, done_runs{0};
  {
    Gate gate;
    Runtime rt(Runtime::Options{1, 4, 10min});
    rt.spawn([&] { gate.wait(); });  // keeps the single async thread busy
    for (int i = 0; i < 100; ++i) rt.spawn([&] { ++async_runs; });
    for (int i = 0; i < 20; ++i) {
      rt.blocking_then(
          [&] {
            ++blocking_runs;
            return 1;
          },
          [&](std::optional<int> v) { done_runs += v.value_or(0); });
    }
    rt.spawn([&] { rt.spawn_blocking([&] { ++blocking_runs; }); });
    gate.open();
  }
  EXPECT_EQ(async_runs.load(), 100);
  EXPECT_EQ(blocking_runs.load(), 21);
  EXPECT_EQ(done_runs.load(), 20);
}

TEST(AsyncMutex, WaitersHoldNoThreadAndRunInArrivalOrder) {
  constexpr int kWaiters = 200;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  Count finished, met;
  Runtime rt(Runtime::Options{2, 8, 10min});
  AsyncMutex mutex(rt);
  auto held = mutex.try_lock();
  ASSERT_TRUE(held && held->owns());
  EXPECT_FALSE(mutex.try_lock().has_value());

  for (int i = 0; i < kWaiters; ++i) {
    mutex.lock([&, i](AsyncMutex::Guard g) {
      EXPECT_TRUE(g.owns());
      if (++inside > 1) overlap = true;
      {
        std::lock_guard lk(m);
        order.push_back(i);
      }
      --inside;
      finished.add();
    });
  }
  EXPECT_EQ(mutex.waiting(), static_cast<std::size_t>(kWaiters));

  // Both async threads are still free: two tasks that need each other finish.
  for (int k = 0; k < 2; ++k) {
    rt.spawn([&] {
      met.add();
      met.wait_for(2);
    });
  }
  ASSERT_TRUE(met.wait_for(2));
  EXPECT_EQ(finished.get(), 0);

  held->release();
  EXPECT_FALSE(held->owns());
  ASSERT_TRUE(finished.wait_for(kWaiters));
  EXPECT_FALSE(overlap.load());
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[static_cast<std::size_t>(i)] = i;
  std::lock_guard lk(m);
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, GuardTravelsToBlockingWorkAndThrowingHolderReleases) {
  std::mutex m;
  std::vector<std::string> events;
  const auto log = [&](std::string e) {
    std::lock_guard lk(m);
    events.push_back(std::move(e));
  };
  Gate gate;
  Count finished;
  Runtime rt(Runtime::Options{2, 8, 10min});
  AsyncMutex mutex(rt);
  // The first holder hands its guard to blocking work; the lock stays taken
  // until that work drops it.
  mutex.lock([&](AsyncMutex::Guard g) {
    log("first");
    rt.spawn_blocking([&, g = std::move(g)]() mutable {
      gate.wait();
      log("first-blocking");
    });
  });
  mutex.lock([&](AsyncMutex::Guard) {
    log("second");
    throw std::runtime_error("holder failed");
  });
  mutex.lock([&](AsyncMutex::Guard) {
    log("third");
    finished.add();
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  gate.open();
  ASSERT_TRUE(finished.wait_for(1));
  // "third" signals while still holding its guard; the lock frees right after.
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
  std::lock_guard lk(m);
  EXPECT_EQ(events, (std::vector<std::string>{"first", "first-blocking", "second", "third"}));
}

TEST(AsyncMutex, GuardMoveAssignmentReleasesTheOldLock) {
  Runtime rt(Runtime::Options{1, 2, 10min});
  AsyncMutex a(rt), b(rt);
  auto ga = a.try_lock();
  auto gb = b.try_lock();
  ASSERT_TRUE(ga && gb);
  *ga = std::move(*gb);  // drops a, now holds b
  EXPECT_TRUE(a.try_lock().has_value());
  EXPECT_FALSE(b.try_lock().has_value());
  ga->release();
  EXPECT_TRUE(b.try_lock().has_value());
}

}  // namespace
}  // namespace velmora
