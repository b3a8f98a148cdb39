/*
 * Runs the background mail check thread and its manual trigger. run_mail_check_loop waits out the
 * first delay, then repeats these steps: idle while an exit is final, begin_pass, run_pass over
 * every account, end_pass, then wait for a wake-up or for the back-off that check_wait gives.
 * request_mail_check sets `requested` and sends one wake-up under the check_status lock.
 * begin_pass drains the channel under that same lock. MailCheckStatus therefore moves from
 * requested to checking to idle, and the quick menu hears of each change.
 */
#include "desktop_runtime/mail_check.hpp"

#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/runtime.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_engine/sync_command.hpp"
#include "mail_notifications/new_mail.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::desktop_runtime {

namespace {

using ui_language::text;
using Received = WakeChannel::Received;

// The account ids of the mail database, or the text of the pass's failure.
Result<std::vector<std::string>> read_account_ids(core::App& app) {
  auto dir = app.app_data_dir();
  // Both lookup failures show the same user text; the underlying error is not passed on.
  if (!dir.ok()) return fail(text(texts::kCannotLocateSavedMail));
  auto path = mail_store::mail_database_path(dir);
  if (!path.ok()) return fail(text(texts::kCannotLocateSavedMail));
  // The connection is closed again before any account is synchronised.
  auto db = mail_store::open_mail_store(*path);
  if (!db.ok()) return db.failure();
  return mail_store::list_account_ids(*db);
}

// One pass over every account; answers whether it failed.
bool run_pass(core::App& app, const MailCheckHooks& hooks) {
  auto& host = app.host();
  bool failed = false;
  mail_notifications::NewMailSummary found;
  auto ids = read_account_ids(app);
  // If the account list cannot be read, the whole pass counts as failed and no account is
  // synchronised.
  if (!ids.ok()) {
    host.emit_all(std::string(kSyncErrorEvent), ids.error());
    failed = true;
  } else {
    for (const std::string& id : *ids) {
      auto result = hooks.sync_account(app, id);
      if (!result.ok()) {
        host.emit_all(std::string(kSyncErrorEvent), result.error());
        failed = true;
        // One account's failure is reported to every window but does not stop the remaining
        // accounts.
        continue;
      }
      mail_notifications::merge_popup_messages(
          found, mail_notifications::take_new_mail_summary(json::Json(*result)));
    }
  }
  // This is called once per pass, also after failures, with the new mail of all synchronised
  // accounts merged into one summary.
  mail_notifications::notify_new_mail(app, std::move(found));
  return failed;
}

void begin_pass(RuntimeState& state, WakeChannel& wake) {
  auto status = state.check_status.lock();
  // Wake-ups that arrived until now are served by this pass; taken under the
  // lock that request_mail_check sends them under, so none is left over to
  // start a second pass.
  wake.drain();
  if (status.poisoned()) return;
  // Clearing `requested` here lets a request that arrives during this pass queue the next pass.
  status->requested = false;
  status->checking = true;
}

void end_pass(RuntimeState& state, const Clock& clock, bool failed) {
  auto status = state.check_status.lock();
  if (status.poisoned()) return;
  status->checking = false;
  // last_checked_at is stamped for failed passes too; has_sync_error tells whether the pass
  // failed.
  status->last_checked_at = clock.unix_millis();
  status->has_sync_error = failed;
}

}  // namespace

std::chrono::seconds check_wait(std::uint32_t failed_passes) {
  static constexpr std::array<int, 5> kWaits = {120, 5, 15, 30, 60};
  // Example: 0 failures in a row wait 120 s; 1 waits 5 s, 2 wait 15 s, 3 wait 30 s, 4 wait 60 s,
  // and 5 or more fall back to 120 s.
  return std::chrono::seconds(failed_passes < kWaits.size() ? kWaits[failed_passes] : 120);
}

MailCheckHooks default_mail_check_hooks() {
  MailCheckHooks hooks;
  hooks.sync_account = [](core::App& app, const std::string& account) -> Result<json::OrderedJson> {
    auto* gate = app.try_state<mail_engine::EngineGate>();
    // Without an EngineGate, this account's sync answers interrupted() instead of running.
    if (!gate) return mail_engine::interrupted();
    return mail_engine::run_background_sync(app, *gate, account);
  };
  hooks.wait = [](WakeChannel& wake, std::chrono::milliseconds limit) {
    return wake.wait_for(limit);
  };
  hooks.clock = system_clock();
  return hooks;
}

void mail_check_loop(core::App& app, std::shared_ptr<WakeChannel> wake) {
  run_mail_check_loop(app, std::move(wake), default_mail_check_hooks());
}

void run_mail_check_loop(core::App& app, std::shared_ptr<WakeChannel> wake, MailCheckHooks hooks) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return;
  std::uint32_t failed_passes = 0;
  // A wake-up ends the first delay early; a closed channel ends the thread before any pass.
  if (hooks.wait(*wake, kFirstCheckDelay) == Received::closed) return;
  for (;;) {
    // No passes while the program is closing; a cancelled exit wakes the
    // thread and the passes go on.
    if (!wait_while_quitting(*state, *wake)) return;
    begin_pass(*state, *wake);
    emit_tray_status_changed(app);
    const bool failed = run_pass(app, hooks);
    end_pass(*state, *hooks.clock, failed);
    emit_tray_status_changed(app);
    if (failed) {
      // The counter is capped instead of wrapping; any count of 5 or more already maps to the
      // 120-second wait.
      if (failed_passes < std::numeric_limits<std::uint32_t>::max()) ++failed_passes;
    } else {
      failed_passes = 0;
    }
    // A wake-up from request_mail_check or from a cancelled exit cuts the wait short. The loop
    // then checks `quitting` again.
    if (hooks.wait(*wake, check_wait(failed_passes)) == Received::closed) return;
  }
}

Status request_mail_check(core::App& app) {
  // Refused while any exit waits or is final.
  if (is_app_exiting(app)) return fail(text(texts::kClosing));
  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotStartChecking));
  {
    auto status = state->check_status.lock();
    if (status.poisoned()) return fail(text(texts::kCannotCheckMail));
    // A running or already requested pass serves this request, so repeated clicks queue no extra
    // pass.
    if (status->checking || status->requested) return {};
    status->requested = true;
    // The send happens under the status lock that begin_pass holds while it drains. A wake-up is
    // therefore either drained by a pass that is just starting, or left to start the next pass.
    if (!state->check_wake->send()) {
      // The flag is rolled back when the send fails, so a later request can try again.
      status->requested = false;
      return fail(text(texts::kCannotStartChecking));
    }
  }
  emit_tray_status_changed(app);
  return {};
}

}  // namespace velmora::desktop_runtime
