#pragma once
// A wake-up channel whose messages carry no data: a counter of queued
// wake-ups behind a mutex, with a condition to wait on. A bounded channel
// drops a wake-up sent while it is full (so repeated wake-ups merge); an
// unbounded one keeps every wake-up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velmora::desktop_runtime {

class WakeChannel {
 public:
  // capacity 0: unbounded.
  explicit WakeChannel(std::size_t capacity) : capacity_(capacity) {}

  // Never blocks. False when the channel is closed, or full (the wake-up
  // already queued serves).
  bool send();

  enum class Received { woken, timed_out, closed };
  // Takes one queued wake-up, waiting for one at most `limit`.
  Received wait_for(std::chrono::milliseconds limit);
  // Takes one queued wake-up, waiting as long as it takes.
  Received wait();
  // Takes every queued wake-up without waiting; answers how many there were.
  std::size_t drain();
  // Wakes every waiter; later sends fail and waits answer `closed` once the
  // queue is empty.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t capacity_;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::desktop_runtime
