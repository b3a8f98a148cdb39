#include "support/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

// The task boundary: nothing a task throws leaves its worker.
void run_task(Runtime::Task& task) {
  try {
    task();
  } catch (...) {
  }
  task = nullptr;  // captured state goes before the worker takes the lock again
}

}  // namespace

struct Runtime::Impl {
  Options options;

  // One lock for both pools keeps the accounting of outstanding work simple;
  // it is only held for queue operations.
  std::mutex mutex;
  std::condition_variable async_cv;
  std::condition_variable blocking_cv;
  std::condition_variable quiet_cv;  // signalled when `outstanding` drops to 0

  std::deque<Runtime::Task> async_queue;
  std::deque<Runtime::Task> blocking_queue;
  std::size_t outstanding = 0;  // queued or running tasks of both pools
  bool stopping = false;

  std::vector<std::thread> async_workers;
  std::list<std::thread> blocking_workers;  // live
  std::list<std::thread> retired;           // left after idling, still to be joined
  std::size_t blocking_idle = 0;            // live workers waiting for work

  void task_done(std::unique_lock<std::mutex>&) {
    if (--outstanding == 0) quiet_cv.notify_all();
  }

  void async_loop() {
    std::unique_lock lk(mutex);
    for (;;) {
      async_cv.wait(lk, [&] { return stopping || !async_queue.empty(); });
      if (async_queue.empty()) return;  // stopping and drained
      Runtime::Task task = std::move(async_queue.front());
      async_queue.pop_front();
      lk.unlock();
      run_task(task);
      lk.lock();
      task_done(lk);
    }
  }

  void blocking_loop(std::list<std::thread>::iterator self) {
    std::unique_lock lk(mutex);
    for (;;) {
      if (!blocking_queue.empty()) {
        Runtime::Task work = std::move(blocking_queue.front());
        blocking_queue.pop_front();
        lk.unlock();
        run_task(work);
        lk.lock();
        task_done(lk);
        continue;
      }
      if (stopping) return;  // joined by the destructor from blocking_workers
      ++blocking_idle;
      const bool woken = blocking_cv.wait_for(lk, options.blocking_idle,
                                              [&] { return stopping || !blocking_queue.empty(); });
      --blocking_idle;
      if (!woken) {
        // Idle too long: retire. The handle moves to `retired`; whoever next
        // takes the lock joins it (this thread touches nothing after unlocking).
        retired.splice(retired.end(), blocking_workers, self);
        return;
      }
    }
  }

  // Called with the lock held, right after a job was queued.
  void maybe_grow(std::list<std::thread>& to_join) {
    to_join.splice(to_join.end(), retired);
    // Every idle worker takes one queued job; a job beyond those needs a new
    // thread, so blocking work never waits behind other blocking work while
    // the cap allows.
    if (blocking_queue.size() <= blocking_idle) {
      blocking_cv.notify_one();
      return;
    }
    if (blocking_workers.size() >= options.blocking_max) return;  // queued for the next free one
    auto it = blocking_workers.emplace(blocking_workers.end());
    try {
      *it = std::thread([this, it] { blocking_loop(it); });
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for a running worker. With no
      // worker at all it would wait forever, so that case is a hard error.
      blocking_workers.erase(it);
      if (blocking_workers.empty()) throw;
    }
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.async_threads == 0) options.async_threads = 1;
  if (options.blocking_max == 0) options.blocking_max = 1;
  impl_->options = options;
  try {
    for (std::size_t i = 0; i < options.async_threads; ++i) {
      impl_->async_workers.emplace_back([impl = impl_.get()] { impl->async_loop(); });
    }
  } catch (...) {
    {
      std::lock_guard lk(impl_->mutex);
      impl_->stopping = true;
    }
    impl_->async_cv.notify_all();
    for (auto& t : impl_->async_workers) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  Impl& im = *impl_;
  {
    // Queued work still runs, and running work may queue more (blocking_then
    // hands its result to the async pool), so wait until nothing is left.
    std::unique_lock lk(im.mutex);
    im.quiet_cv.wait(lk, [&] { return im.outstanding == 0; });
    im.stopping = true;
  }
  im.async_cv.notify_all();
  im.blocking_cv.notify_all();
  for (auto& t : im.async_workers) t.join();
  // After `stopping` no worker retires or starts any more, so the lists are stable.
  for (auto& t : im.blocking_workers) t.join();
  for (auto& t : im.retired) t.join();
}

void Runtime::spawn(Runtime::Task task) {
  {
    std::lock_guard lk(impl_->mutex);
    impl_->async_queue.push_back(std::move(task));
    ++impl_->outstanding;
  }
  impl_->async_cv.notify_one();
}

void Runtime::spawn_blocking(Runtime::Task work) {
  std::list<std::thread> to_join;
  {
    std::lock_guard lk(impl_->mutex);
    impl_->blocking_queue.push_back(std::move(work));
    ++impl_->outstanding;
    try {
      impl_->maybe_grow(to_join);
    } catch (...) {
      impl_->blocking_queue.pop_back();
      --impl_->outstanding;
      throw;
    }
  }
  for (auto& t : to_join) t.join();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->blocking_workers.size();
}

std::size_t Runtime::blocking_idle_threads() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->blocking_idle;
}

// ---------------------------------------------------------------------------
// AsyncMutex

struct AsyncMutex::Impl {
  mutable std::mutex mutex;
  std::condition_variable freed;  // signalled when `locked` becomes false
  bool locked = false;
  std::deque<UniqueFunction<void(Guard)>> waiters;  // arrival order
};

AsyncMutex::AsyncMutex(Runtime& runtime) : impl_(std::make_unique<Impl>()), runtime_(runtime) {}

AsyncMutex::~AsyncMutex() {
  // A holder may still be finishing (a continuation that signalled its caller
  // before its Guard went), and queued waiters still hold references to this
  // mutex: wait until the lock is free.
  std::unique_lock lk(impl_->mutex);
  impl_->freed.wait(lk, [&] { return !impl_->locked; });
}

void AsyncMutex::lock(UniqueFunction<void(Guard)> then) {
  {
    std::lock_guard lk(impl_->mutex);
    if (impl_->locked) {
      impl_->waiters.push_back(std::move(then));
      return;
    }
    impl_->locked = true;
  }
  runtime_.spawn([this, then = std::move(then)]() mutable { then(Guard(this)); });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(impl_->mutex);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->waiters.size();
}

void AsyncMutex::unlock() {
  UniqueFunction<void(Guard)> next;
  {
    std::lock_guard lk(impl_->mutex);
    if (impl_->waiters.empty()) {
      impl_->locked = false;
      impl_->freed.notify_all();  // under the lock: the destructor may be waiting
      return;
    }
    // The lock passes straight to the first waiter; it never becomes free in
    // between, so nobody can overtake the queue.
    next = std::move(impl_->waiters.front());
    impl_->waiters.pop_front();
  }
  runtime_.spawn([this, next = std::move(next)]() mutable { next(Guard(this)); });
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (AsyncMutex* owner = std::exchange(owner_, nullptr)) owner->unlock();
}

}  // namespace velmora
