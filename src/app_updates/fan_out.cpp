/*
 * One ring of slots, allocated up front, is filled by a single producer and read by one thread per
 * consumer. The producer writes into space() and commit(), or through push(), and hand_over()
 * publishes each full slot. Each consumer thread keeps its own position and reports its progress
 * in taken_. The counters handed_, taken_, stopped_ and closed_ are shared and change only under
 * mutex_, while fill_ belongs to the producer alone. finish() closes the ring and joins the
 * threads.
 */
#include "app_updates/fan_out.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::app_updates {

FanOut::FanOut(std::vector<Consumer> consumers, std::size_t slot_size, std::size_t slot_count)
    : consumers_(std::move(consumers)),
      slot_size_(std::max<std::size_t>(slot_size, 1)),
      lengths_(std::max<std::size_t>(slot_count, 1), 0),
      taken_(consumers_.size(), 0) {
  // Pages of a slot are touched only when it is first filled.
  for (std::size_t i = 0; i < lengths_.size(); ++i)
    slots_.push_back(std::make_unique_for_overwrite<char[]>(slot_size_));
  // If a thread cannot be started, finish() closes the ring and joins the threads already running
  // before the error is rethrown, because no destructor runs for a constructor that throws.
  try {
    for (std::size_t i = 0; i < consumers_.size(); ++i)
      threads_.emplace_back([this, i] { run(i); });
  } catch (...) {
    finish();
    throw;
  }
}

FanOut::~FanOut() { finish(); }

std::span<char> FanOut::space() {
  std::unique_lock lock(mutex_);
  // A partly filled slot still belongs to the producer. Otherwise the next slot is free only when
  // the slowest consumer is less than a full ring behind: with 4 slots, handed_ 6 and oldest 2,
  // 6-2=4 is not below 4, so the producer waits.
  freed_.wait(lock, [&] {
    if (stopped_ || fill_ > 0) return true;
    const auto oldest = std::min_element(taken_.begin(), taken_.end());
    return oldest == taken_.end() || handed_ - *oldest < slots_.size();
  });
  if (stopped_) return {};
  return {slots_[handed_ % slots_.size()].get() + fill_, slot_size_ - fill_};
}

void FanOut::commit(std::size_t n) {
  fill_ = std::min(fill_ + n, slot_size_);
  if (fill_ == slot_size_) hand_over();
}

bool FanOut::push(std::string_view data) {
  while (!data.empty()) {
    const auto room = space();
    if (room.empty()) return false;
    const std::size_t n = std::min(room.size(), data.size());
    std::memcpy(room.data(), data.data(), n);
    commit(n);
    data.remove_prefix(n);
  }
  std::lock_guard lock(mutex_);
  return !stopped_;
}

void FanOut::hand_over() {
  {
    std::lock_guard lock(mutex_);
    // The length is stored before handed_ grows, under the lock, so a consumer that sees the new
    // count reads this slot's length.
    lengths_[handed_ % slots_.size()] = fill_;
    ++handed_;
  }
  fill_ = 0;
  filled_.notify_all();
}

std::optional<std::size_t> FanOut::finish() {
  // The guard lets the destructor run after an explicit finish() without handing over or joining
  // twice.
  if (!finished_) {
    finished_ = true;
    if (fill_ > 0) hand_over();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    filled_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::lock_guard lock(mutex_);
  return stopped_;
}

void FanOut::run(std::size_t index) {
  std::size_t next = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    filled_.wait(lock, [&] { return next < handed_ || closed_; });
    if (next >= handed_) return;  // closed, and everything taken
    const std::size_t slot = next % slots_.size();
    const std::string_view piece(slots_[slot].get(), lengths_[slot]);
    // The lock is dropped while the consumer works. The slot cannot be refilled meanwhile, because
    // taken_ for this consumer has not yet advanced.
    lock.unlock();
    bool ok = false;
    try {
      ok = consumers_[index](piece);
    } catch (...) {
      ok = false;
    }
    lock.lock();
    if (!ok) {
      // Only the first consumer to refuse is recorded. A thrown exception counts as a refusal, and
      // it also wakes a producer that is waiting in space().
      if (!stopped_) stopped_ = index;
      lock.unlock();
      freed_.notify_all();
      return;
    }
    taken_[index] = ++next;
    freed_.notify_all();
  }
}

}  // namespace velmora::app_updates
