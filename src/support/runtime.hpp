#pragma once
// The task runtime.
//
// - spawn(): asynchronous command tasks on a small fixed pool. They should not
//   block for long; blocking work goes to spawn_blocking().
// - spawn_blocking(): an elastic pool for database, file and network work. It
//   starts a new thread whenever no idle worker is free (up to a high cap), and
//   idle workers retire after a while. Work that waits on a whole-operation lock
//   therefore never starves sends or downloads.
// - An exception that escapes a task is caught at the task boundary; the
//   `_then` helpers report it as "did not complete" (std::nullopt / false).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {

// A callable that may own move-only state (a Guard, a unique_ptr, a Result of
// one): std::function needs copyable targets, which tasks often are not.
template <class Sig>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}  // NOLINT
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& f)  // NOLINT
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Calling an empty one throws std::bad_function_call, like std::function.
  R operator()(Args... args) {
    if (!impl_) throw std::bad_function_call();
    return impl_->call(std::forward<Args>(args)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : fn(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(fn, std::forward<Args>(args)...); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

class Runtime {
 public:
  struct Options {
    std::size_t async_threads = 4;
    std::size_t blocking_max = 512;
    std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
  };

  Runtime();
  explicit Runtime(Options options);
  // Waits for running tasks; queued tasks still run, and so do the tasks they
  // queue. Must not be called from one of the runtime's own tasks.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  using Task = UniqueFunction<void()>;

  void spawn(Task task);
  void spawn_blocking(Task work);

  // Runs `work` on the blocking pool, then `done` on the async pool with its value,
  // or std::nullopt when `work` threw (the operation was interrupted).
  template <class F, class Done>
  void blocking_then(F work, Done done) {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "use a value type; std::monostate for nothing");
    spawn_blocking([this, work = std::move(work), done = std::move(done)]() mutable {
      std::optional<T> out;
      try {
        out.emplace(work());
      } catch (...) {
      }
      spawn([done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
    });
  }

  std::size_t blocking_threads() const;  // live blocking workers (for tests)
  std::size_t blocking_idle_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A FIFO asynchronous lock: lock() queues a continuation instead of blocking a
// thread; the continuation runs on the runtime's async pool holding a Guard, and
// the lock passes to the next waiter, in arrival order, when the Guard goes.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    bool owns() const { return owner_ != nullptr; }
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  explicit AsyncMutex(Runtime& runtime);
  // Waits until the lock is free (queued waiters have run and every Guard is
  // gone), so a holder that is just finishing never touches a dead mutex. The
  // destroying thread must not hold a Guard itself.
  ~AsyncMutex();
  void lock(UniqueFunction<void(Guard)> then);
  std::optional<Guard> try_lock();
  std::size_t waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Runtime& runtime_;
  void unlock();
};

}  // namespace velmora
