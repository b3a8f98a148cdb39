/*
 * Runs the save-before-quit exit. prepare_exit closes the transient popups, stores one PendingExit
 * listing the content windows, follows each window's destruction or crash, and sends each window
 * the prepare event with a fresh request id. confirm_exit and window_gone remove labels from that
 * set, and whichever call empties it runs finish_exit, which sets `quitting` and either ends the
 * host or hands over to the updater. cancel_exit clears both the pending exit and `quitting` and
 * wakes the background threads; a window's refusal, the update guard or a failed installer
 * hand-over can each start it. Every step releases the pending_exit lock before it calls
 * finish_exit.
 */
#include "desktop_runtime/exit.hpp"

#include <array>
#include <utility>

#include "core/exit_flag.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::desktop_runtime {

namespace {

using ui_language::text;

// Windows that hold no work of the user's and are closed, not asked.
constexpr std::array<std::string_view, 5> kTransientWindows = {
    "splash", "tray-menu", "mail-notification", "update-notification", "app-update-progress"};

// The flag the window openers of other modules read.
void set_exit_flag(core::App& app, bool exiting) {
  // Without a registered ExitFlag nothing is set.
  if (auto* flag = app.try_state<core::ExitFlag>()) flag->exiting = exiting;
}

// The exit is final: the program ends with status 0, or the installer takes over.
void finish_exit(core::App& app, RuntimeState& state, bool install_update) {
  // `quitting` is set before the delivery thread is woken, so the woken thread already sees it.
  state.quitting = true;
  set_exit_flag(app, true);
  wake_delivery_thread(state);
  if (install_update) {
    const auto& continue_install = neighbours(app).continue_update_install;
    // An unset hook, or a hand-over that answers false, undoes the whole exit, and the program
    // keeps running.
    if (!continue_install || !continue_install(app)) cancel_exit(app);
    return;
  }
  app.host().exit(0);
}

// A window that cannot confirm any more (destroyed, or its page crashed) is
// no longer waited for; the exit goes on with the others.
void window_gone(core::App& app, RuntimeState& state, const std::string& label) {
  // This value is read under the lock and acted on after the lock is released, because finish_exit
  // can reach cancel_exit, which locks pending_exit again.
  std::optional<bool> final_for_install;
  {
    auto pending = state.pending_exit.lock();
    if (pending.poisoned() || !*pending) return;
    auto& windows = (*pending)->windows;
    // Only the removal that empties the set finishes the exit. Example: the set is {main,
    // composer}. If main goes, {composer} is left and nothing happens. If composer goes next, the
    // set is empty and the exit becomes final.
    if (windows.erase(label) == 0 || !windows.empty()) return;
    final_for_install = (*pending)->install_update;
  }
  finish_exit(app, state, *final_for_install);
}

// Follows a window for the rest of its life (once per window): while an exit
// waits, its destruction or a crash of its page counts as gone.
void follow_window(core::App& app, RuntimeState& state, const std::string& label) {
  {
    auto followed = state.followed_windows.lock();
    if (followed.poisoned()) followed.clear_poison();
    // A label already in the set returns here, so later exits do not register a second handler for
    // the same window.
    if (!followed->insert(label).second) return;
  }
  auto& host = app.host();
  const bool following =
      host.on_window_event(label, [&app, &state, label](platform::WindowEvent event) {
        if (event == platform::WindowEvent::destroyed) {
          {
            auto followed = state.followed_windows.lock();
            // The label is dropped on destruction so that a later window with the same label is
            // followed again.
            followed->erase(label);
          }
          window_gone(app, state, label);
        } else if (event == platform::WindowEvent::crashed) {
          window_gone(app, state, label);
        }
      });
  // If the host refused the subscription, the label leaves the set so that a later exit can try to
  // follow it again.
  if (following) return;
  {
    auto followed = state.followed_windows.lock();
    followed->erase(label);
  }
  // Gone before it could be followed.
  if (!host.has_window(label)) window_gone(app, state, label);
}

}  // namespace

std::vector<std::string> collect_exit_windows(core::App& app) {
  auto& host = app.host();
  std::vector<std::string> out;
  for (auto& label : host.window_labels()) {
    bool transient = false;
    for (auto name : kTransientWindows) transient = transient || label == name;
    // A page that crashed cannot save and would never answer.
    if (transient || host.page_crashed(label)) continue;
    out.push_back(std::move(label));
  }
  return out;
}

Status prepare_exit(core::App& app, bool install_update) {
  // A new id for each request lets confirm_exit and the update guard ignore answers and timers
  // that belong to an earlier exit.
  const std::string request_id = crypto::uuid_v4();
  const auto& hooks = neighbours(app);
  for (const auto* close : {&hooks.close_mail_popup, &hooks.close_update_popup,
                            &hooks.end_startup_for_exit, &hooks.close_tray_menu_for_exit}) {
    // Each hook is optional; an unset one is skipped.
    if (*close) (*close)(app);
  }
  const std::vector<std::string> windows = collect_exit_windows(app);

  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotStartSaving));
  {
    auto pending = state->pending_exit.lock();
    if (pending.poisoned()) return fail(text(texts::kCannotStartSaving));
    // Only one exit can wait at a time. A second quit while one waits fails and leaves the first
    // untouched.
    if (*pending) return fail(text(texts::kAlreadySaving));
    *pending = PendingExit{request_id, std::set<std::string>(windows.begin(), windows.end()),
                           install_update};
  }
  set_exit_flag(app, true);
  clear_pending_new_mail(*state);

  // With no content window there is nobody to ask, so the exit becomes final at once.
  if (windows.empty()) {
    finish_exit(app, *state, install_update);
    return {};
  }
  // Following starts before the event is sent, so a window that closes right after receiving the
  // event still counts as gone.
  for (const auto& label : windows) follow_window(app, *state, label);
  for (const auto& label : windows)
    app.host().emit_to(label, std::string(kPrepareExitEvent), request_id);
  if (install_update) {
    // The timer thread only posts the guard onto the host's loop. The captured id makes the guard
    // do nothing if a different exit waits by then.
    desktop_timers(app).after(kUpdateExitGuard, [&app, request_id] {
      app.host().post([&app, request_id] { update_exit_guard(app, request_id); });
    });
  }
  return {};
}

bool is_app_exiting(core::App& app) {
  auto* state = app.try_state<RuntimeState>();
  // Before setup, the core flag alone decides.
  if (!state) return core::is_app_exiting(app);
  if (state->quitting.load()) return true;
  auto pending = state->pending_exit.lock();
  // A poisoned lock counts as exiting, so callers such as request_mail_check refuse to start.
  return pending.poisoned() || pending->has_value();
}

void cancel_exit(core::App& app) {
  auto* state = app.try_state<RuntimeState>();
  bool was_quitting = false;
  if (state) {
    {
      auto pending = state->pending_exit.lock();
      if (!pending.poisoned()) pending->reset();
    }
    // exchange reads and clears the flag in one step, so only a cancel that found the exit final
    // wakes the mail check.
    was_quitting = state->quitting.exchange(false);
  }
  set_exit_flag(app, false);
  // Every window hears of the cancel, including the windows that already confirmed.
  app.host().emit_all(std::string(kExitCancelledEvent), nullptr);
  const auto& hooks = neighbours(app);
  if (hooks.clear_tray_menu_closing) hooks.clear_tray_menu_closing(app);
  if (state) {
    wake_delivery_thread(*state);
    // The background check idles once an exit is final; it goes on now.
    if (was_quitting) (void)state->check_wake->send();
  }
  show_app_window(app);
}

bool take_pending_exit_request(std::optional<PendingExit>& slot, std::string_view request_id) {
  // Example: a guard for id A finds an exit with id B and leaves it alone. It also leaves a plain
  // quit, which has no time limit, and an exit whose windows have all confirmed, which is already
  // final.
  if (!slot || slot->request_id != request_id || !slot->install_update || slot->windows.empty())
    return false;
  slot.reset();
  return true;
}

void update_exit_guard(core::App& app, const std::string& request_id) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return;
  {
    auto pending = state->pending_exit.lock();
    // The check and the reset happen under one lock, so a confirmation that races with the guard
    // is either counted or never seen.
    if (pending.poisoned() || !take_pending_exit_request(*pending, request_id)) return;
  }
  if (const auto& record = neighbours(app).record_update_error_text)
    record(app, text(texts::kGuardTimedOutUpdate));
  cancel_exit(app);
  app.host().emit_all(std::string(kDesktopErrorEvent), text(texts::kGuardTimedOut));
}

Status quit_velmra(core::App& app) {
  // A failure to start is shown to every window instead of returned, so the command itself reports
  // success.
  if (auto started = prepare_exit(app, false); !started.ok()) {
    app.host().emit_all(std::string(kDesktopErrorEvent), started.error());
  }
  return {};
}

Status confirm_exit(core::App& app, const std::string& label, const std::string& request_id) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return fail(text(texts::kCannotQuit));
  std::optional<bool> final_for_install;
  {
    auto pending = state->pending_exit.lock();
    if (pending.poisoned()) return fail(text(texts::kCannotQuit));
    // A confirmation for another request id changes nothing and still reports success.
    if (*pending && (*pending)->request_id == request_id) {
      auto& windows = (*pending)->windows;
      // A label that is not awaited, or a repeated confirmation, erases nothing, so the exit
      // cannot be finished twice.
      if (windows.erase(label) > 0 && windows.empty())
        final_for_install = (*pending)->install_update;
    }
  }
  if (final_for_install) finish_exit(app, *state, *final_for_install);
  return {};
}

std::optional<std::string> exit_request_for(core::App& app, const std::string& label) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return std::nullopt;
  auto pending = state->pending_exit.lock();
  // A window that already confirmed gets nothing back, so it is not asked to save a second time.
  if (pending.poisoned() || !*pending || !(*pending)->windows.contains(label)) return std::nullopt;
  return (*pending)->request_id;
}

Status cancel_app_exit(core::App& app, std::string reason) {
  if (const auto& record = neighbours(app).record_update_error)
    record(app, text(texts::kDraftsNotConfirmed));
  cancel_exit(app);
  // The window's reason is cut to its first 300 characters before every window sees it.
  app.host().emit_all(std::string(kDesktopErrorEvent), first_characters(reason));
  return {};
}

}  // namespace velmora::desktop_runtime
