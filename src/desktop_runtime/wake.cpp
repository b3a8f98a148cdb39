/*
 * Implements the counter-based wake channel. send raises the count under the mutex and notifies
 * one waiter outside it, and each wait takes one count or reports closure. drain empties the
 * count, and close wakes every waiter.
 */
#include "desktop_runtime/wake.hpp"

namespace velmora::desktop_runtime {

bool WakeChannel::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (capacity_ != 0 && queued_ >= capacity_) return false;
    ++queued_;
  }
  cv_.notify_one();
  return true;
}

WakeChannel::Received WakeChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return queued_ > 0 || closed_; }))
    return Received::timed_out;
  // A closed channel still hands out its queued wake-ups first; a wait answers closed only once
  // the count is zero.
  if (queued_ == 0) return Received::closed;
  --queued_;
  return Received::woken;
}

WakeChannel::Received WakeChannel::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return queued_ > 0 || closed_; });
  if (queued_ == 0) return Received::closed;
  --queued_;
  return Received::woken;
}

std::size_t WakeChannel::drain() {
  std::lock_guard lock(mutex_);
  const std::size_t taken = queued_;
  queued_ = 0;
  return taken;
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace velmora::desktop_runtime
