#pragma once
// The queue of a worker thread that handles commands one at a time, in the
// order they were sent: unbounded, so a send never waits; closing it ends the
// worker. The worker marks each command done, so tests can wait until
// everything sent so far has been handled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

template <class T>
class WorkQueue {
 public:
  // False once closed.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(item));
      ++unfinished_;
    }
    cv_.notify_all();
    return true;
  }
  // Waits for the next item; none once closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The worker finished one item it took.
  void done_one() {
    {
      std::lock_guard lock(mutex_);
      --unfinished_;
    }
    cv_.notify_all();
  }
  // Until every item sent so far has been handled.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return unfinished_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::size_t unfinished_ = 0;
  bool closed_ = false;
};

}  // namespace velmora
