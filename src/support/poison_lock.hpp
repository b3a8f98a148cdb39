#pragma once
// A mutex that remembers when a holder left by an exception ("poisoned").
//
// Whoever takes the lock next sees the mark and decides: some callers refuse
// with a text, others take over and clear it. The mark is only set when the
// guard is destroyed during stack unwinding.

#include <exception>
#include <mutex>
#include <utility>

namespace velmora {

template <class T>
class PoisonLock {
 public:
  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }
    bool poisoned() const { return owner_->poisoned_; }
    void clear_poison() { owner_->poisoned_ = false; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonLock* owner, std::try_to_lock_t)
        : owner_(owner),
          lock_(owner->mutex_, std::try_to_lock),
          exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(this); }

  // Does not wait; `owns()` tells whether the lock was taken.
  struct TryGuard {
    Guard guard;
    bool owns() const { return guard.lock_.owns_lock(); }
  };
  TryGuard try_lock() { return TryGuard{Guard(this, std::try_to_lock)}; }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

struct Empty {};
using PoisonMutex = PoisonLock<Empty>;

}  // namespace velmora
