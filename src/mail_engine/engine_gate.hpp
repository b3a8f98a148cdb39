#pragma once
// The locks that order mail work, and the task runners that hold them.
//
// EngineGate keeps the engine's mail work strictly one at a time: every
// synchronisation pass, whole-message fetch, batch of state changes, purge,
// restore, draft import, account connection and vault export holds it for its
// whole blocking run. It guards no data. A holder that ends by an exception
// leaves the failure mark, which the next taker clears; nobody is refused
// because of it. Sending and draft saving never take it.
//
// SendGate queues sends one at a time, first come first served; a waiting send
// holds no thread.
//
// run_engine_task / run_ungated_task run one blocking body on the runtime's
// blocking pool (under the gate or not) and hand its result to `done` on the
// async pool; a body that throws answers "The mail operation was interrupted.".
// The command frames built on them (run_engine_command, run_send_task) are in
// mail_engine/commands.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/app.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace velmora::mail_engine {

namespace texts {
inline constexpr BiText kInterrupted{"Operacja pocztowa została przerwana.",
                                     "The mail operation was interrupted."};
inline constexpr BiText kMissingSendingId{"Brak identyfikatora wysyłki.", "Missing sending ID."};
}  // namespace texts

// The text for a blocking body that did not complete.
Failure interrupted();

inline constexpr std::string_view kMailChangedEvent = "quon:real-mail-changed";

// "quon:real-mail-changed" (null) to every window; a missing host or a failed
// emission changes nothing.
void emit_mail_changed(core::App& app);

class EngineGate {
 public:
  EngineGate() : lock_(std::make_shared<PoisonMutex>()) {}

  // A further handle to the one lock, for a blocking body to own.
  std::shared_ptr<PoisonMutex> handle() const { return lock_; }
  PoisonMutex& mutex() const { return *lock_; }

  // Whether some holder has it now (tested without waiting), for the quick
  // menu's "checking mail".
  bool busy() const { return !lock_->try_lock().owns(); }

 private:
  std::shared_ptr<PoisonMutex> lock_;
};

// Runs `body` (returning Result<T>) on a blocking worker while holding the
// gate for the whole body; `done(Result<T>)` follows on the async pool.
template <class T, class Body, class Done>
void run_engine_task(Runtime& runtime, const EngineGate& gate, Body body, Done done) {
  runtime.blocking_then(
      [lock = gate.handle(), body = std::move(body)]() mutable -> Result<T> {
        auto held = lock->lock();
        if (held.poisoned()) held.clear_poison();
        return body();
      },
      [done = std::move(done)](std::optional<Result<T>> out) mutable {
        if (!out) {
          done(Result<T>(interrupted()));
          return;
        }
        done(std::move(*out));
      });
}

// The same without the gate: the body runs as soon as a worker is free.
template <class T, class Body, class Done>
void run_ungated_task(Runtime& runtime, Body body, Done done) {
  runtime.blocking_then([body = std::move(body)]() mutable -> Result<T> { return body(); },
                        [done = std::move(done)](std::optional<Result<T>> out) mutable {
                          if (!out) {
                            done(Result<T>(interrupted()));
                            return;
                          }
                          done(std::move(*out));
                        });
}

class SendGate {
 public:
  using Hold = AsyncMutex::Guard;
  explicit SendGate(Runtime& runtime) : mutex_(runtime) {}
  // Calls `then` with the hold once every earlier waiter has had its turn.
  void wait(UniqueFunction<void(Hold)> then) { mutex_.lock(std::move(then)); }
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
};

// The process's SendGate, created on first use.
SendGate& send_gate(core::App& app);

// "mail.sqlite3" in the application data directory.
Result<std::filesystem::path> engine_database_path(core::App& app);

}  // namespace velmora::mail_engine
