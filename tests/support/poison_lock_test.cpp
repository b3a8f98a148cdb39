/*
 * Checks PoisonLock, a lock around a value whose guard marks the lock poisoned when its holder
 * leaves by an exception, and PoisonMutex's non-waiting try_lock. The next guard reads the mark
 * through poisoned(). The mark stays until a holder calls clear_poison() and never hides the
 * value.
 */
#include "support/poison_lock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Only a guard destroyed by an exception while it still owns the lock sets the mark. Unlocking
// first leaves the lock clean. So does a guard taken and dropped normally inside a destructor that
// runs during unrelated unwinding.
TEST(PoisonLock, MarkSetOnlyWhenHolderLeavesByException) {
  struct Case {
    const char* name;
    bool throw_while_holding;
    bool unlock_before_throw;
    bool guard_made_during_unwinding;
    bool poisoned;
  };
  const std::vector<Case> cases = {
      {"normal exit", false, false, false, false},
      {"exception while holding", true, false, false, true},
      {"unlocked before the exception", true, true, false, false},
      // A guard taken and released normally by a destructor that runs during
      // some other unwinding is not a failed holder.
      {"clean use during unwinding", false, false, true, false},
  };
  for (const auto& c : cases) {
    PoisonLock<int> lock(0);
    struct UsesLockInDestructor {
      PoisonLock<int>* lock;
      ~UsesLockInDestructor() {
        auto g = lock->lock();
        ++*g;
      }
    };
    try {
      if (c.guard_made_during_unwinding) {
        // This row never reaches the code below the if: user's destructor runs during unwinding
        // and raises the value from 0 to 1, so the final check of 1 holds for every row.
        UsesLockInDestructor user{&lock};
        throw std::runtime_error("unrelated");
      }
      auto g = lock.lock();
      *g = 1;
      if (c.unlock_before_throw) g.unlock();
      if (c.throw_while_holding) throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto g = lock.lock();
    EXPECT_EQ(g.poisoned(), c.poisoned) << c.name;
    EXPECT_EQ(*g, 1) << c.name;  // the value stays readable either way
  }
}

TEST(PoisonLock, NextHolderCanClearTheMark) {
  PoisonLock<std::string> lock("state");
  EXPECT_THROW(
      {
        auto g = lock.lock();
        g->append("+partial");
        throw std::logic_error("boom");
      },
      std::logic_error);
  {
    auto g = lock.lock();
    ASSERT_TRUE(g.poisoned());
    EXPECT_EQ(*g, "state+partial");
    // Clearing through the guard outlasts it, as the fresh lock below shows.
    g.clear_poison();
  }
  EXPECT_FALSE(lock.lock().poisoned());
}

TEST(PoisonLock, TryLockDoesNotWaitAndGuardsMove) {
  PoisonMutex lock;
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    auto g = lock.lock();
    std::unique_lock lk(m);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return held; });
  }
  // The holder thread owns the lock here, so try_lock returns at once with owns() false instead of
  // waiting.
  EXPECT_FALSE(lock.try_lock().owns());
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  holder.join();

  auto t = lock.try_lock();
  ASSERT_TRUE(t.owns());
  EXPECT_FALSE(t.guard.poisoned());
  auto moved = std::move(t.guard);  // the moved-from guard must not unlock or mark
  // The moved-to guard still holds the lock, so a second try_lock fails.
  EXPECT_FALSE(lock.try_lock().owns());
}

}  // namespace
}  // namespace velmora
