/*
 * Queues each synchronisation's new mail as a batch that expires, kept in RuntimeState, and lets
 * the delivery thread announce the whole queue as one merged popup and sound. notify_new_mail
 * normalises and finalises a batch, pushes it while holding the settings and queue locks, then
 * wakes the thread. deliver_pending_new_mail prunes the queue, asks whether the user is busy,
 * shows and plays through DeliveryHooks, and computes how long to wait. deliver_new_mail_loop
 * repeats these turns until the wake channel closes. The preview and sound-test commands reuse the
 * same hooks.
 */
#include "mail_popup/delivery.hpp"

#include <algorithm>

#include "desktop_runtime/exit.hpp"
#include "mail_popup/new_mail_sound.hpp"
#include "mail_popup/placement.hpp"
#include "mail_popup/popup.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_popup {

namespace {

using desktop_runtime::PendingNewMail;
using desktop_runtime::RuntimeState;
using ui_language::text;

platform::Sound::Outcome play_new_mail_sound(core::App& app, std::string* error) {
  platform::Sound* sound = app.services().sound;
  // With no sound service registered, the outcome is failed, so a missing device is treated like a
  // sound that could not start.
  if (!sound) return platform::Sound::Outcome::failed;
  return sound->play_wav(new_mail_sound(), error);
}

void report(core::App& app, const std::string& message) {
  app.host().emit_all(std::string(desktop_runtime::kDesktopErrorEvent), message);
}

// The queued batches merged, oldest first, so the newest batch's newest entry
// wins and the counts add up.
NewMailSummary merge_pending(const std::deque<PendingNewMail>& queue) {
  NewMailSummary merged;
  for (const auto& batch : queue)
    mail_notifications::merge_popup_messages(
        merged, NewMailSummary{batch.messages, batch.newest, batch.count});
  return merged;
}

}  // namespace

DeliveryHooks& delivery_hooks(core::App& app) {
  // The factory runs only when no DeliveryHooks is registered yet; hooks registered earlier are
  // returned unchanged.
  return app.state_or_create<DeliveryHooks>([] {
    auto hooks = std::make_shared<DeliveryHooks>();
    hooks->clock = system_clock();
    hooks->user_busy = is_user_busy;
    hooks->show_popup = show_mail_popup;
    hooks->play_sound = play_new_mail_sound;
    return hooks;
  });
}

void prune_pending_new_mail(std::deque<PendingNewMail>& queue, Clock::SteadyTime now) {
  // Expired batches go first, then the oldest beyond kPendingLimit; with 33 live batches, the
  // front one is dropped and 32 remain.
  std::erase_if(queue, [now](const PendingNewMail& batch) { return batch.expires_at <= now; });
  while (queue.size() > kPendingLimit) queue.pop_front();
}

void notify_new_mail(core::App& app, NewMailSummary summary) {
  if (summary.count == 0) return;
  auto* state = app.try_state<RuntimeState>();
  if (!state) return;
  DeliveryHooks& hooks = delivery_hooks(app);
  auto settings = state->settings.lock();
  if (settings.poisoned()) return;
  // Read while settings is held, which keeps the order settings before pending_new_mail.
  const bool exiting = desktop_runtime::is_app_exiting(app);
  {
    auto pending = state->pending_new_mail.lock();
    if (pending.poisoned()) return;
    // Both settings off, or an exit under way, drops every queued batch, not only the incoming
    // one.
    if (exiting || (!settings->sound && !settings->notifications)) {
      pending->clear();
      return;
    }
    const auto now = hooks.clock->steady_now();
    prune_pending_new_mail(*pending, now);
    std::optional<PopupMessage> newest;
    // The newest entry is normalised on its own and also appended to the list before finalisation,
    // so it can be among the at most three entries; finalize_popup_list removes a repeat of its id
    // or sender.
    if (summary.newest) newest = mail_notifications::normalize_popup_message(*summary.newest);
    std::vector<PopupMessage> entries = std::move(summary.messages);
    if (newest) entries.push_back(*newest);
    pending->push_back(PendingNewMail{mail_notifications::finalize_popup_list(std::move(entries)),
                                      std::move(newest), summary.count, now + kPendingLifetime});
    // Pruned again after the push, so a full queue of 32 loses its oldest batch to make room.
    prune_pending_new_mail(*pending, now);
  }
  // Settings is released before the wake, so the woken thread, which locks settings first, does
  // not wait on this caller.
  settings.unlock();
  desktop_runtime::wake_delivery_thread(*state);
}

void register_new_mail_delivery(core::App& app) {
  app.manage(std::make_shared<mail_notifications::NewMailDelivery>(
      mail_notifications::NewMailDelivery{[&app](NewMailSummary summary) {
        mail_popup::notify_new_mail(app, std::move(summary));
      }}));
}

DeliveryTurn deliver_pending_new_mail(core::App& app, RuntimeState& state, bool& reported) {
  DeliveryHooks& hooks = delivery_hooks(app);
  auto settings = state.settings.lock();
  // A poisoned lock ends the thread; locks are released before the report, as the lock order
  // requires.
  if (settings.poisoned()) {
    settings.unlock();
    report(app, text(texts::kCannotReadNotificationSettings));
    return {.end = true};
  }
  const bool exiting = desktop_runtime::is_app_exiting(app);
  const bool sound = settings->sound;
  const bool notifications = settings->notifications;
  auto pending = state.pending_new_mail.lock();
  if (pending.poisoned()) {
    pending.unlock();
    settings.unlock();
    report(app, text(texts::kCannotPrepareMailNotification));
    return {.end = true};
  }

  // Same drop rule as notify_new_mail; the busy check runs only when something is still queued
  // after pruning.
  const bool skip = exiting || (!sound && !notifications);
  bool deliverable = false;
  if (!skip) {
    prune_pending_new_mail(*pending, hooks.clock->steady_now());
    if (!pending->empty()) deliverable = !hooks.user_busy(app);
  }
  // Pruned on every turn, so expired batches also leave the queue while the user is busy.
  prune_pending_new_mail(*pending, hooks.clock->steady_now());

  std::string error;
  if (skip) {
    pending->clear();
  } else if (deliverable) {
    NewMailSummary merged = merge_pending(*pending);
    Status shown;
    // With notifications off, shown stays a default, successful Status, so the sound branch runs
    // alone.
    if (notifications && hooks.show_popup)
      shown = hooks.show_popup(app, merged.count, false, std::move(merged.messages),
                               std::move(merged.newest));
    if (!shown.ok()) {
      error = shown.error();  // the batches stay for the next try, without a sound
    } else {
      if (sound) {
        std::string detail;
        // A sound that still plays from a moment ago announces this mail too.
        if (hooks.play_sound(app, &detail) == platform::Sound::Outcome::failed)
          error = text(texts::kCannotPlaySound);
      }
      // Without the popup, the sound alone announces: a failed one is tried again.
      if (error.empty() || notifications) pending->clear();
    }
  }

  const auto now = hooks.clock->steady_now();
  prune_pending_new_mail(*pending, now);
  DeliveryTurn turn;
  if (!pending->empty()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(pending->front().expires_at - now);
    // The wait is at most one second, or shorter when the oldest batch expires sooner; for
    // example, 400 ms left gives a 400 ms wait. An empty queue leaves wait unset.
    turn.wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), left);
  }
  pending.unlock();
  settings.unlock();

  // A lasting failure is reported once: two failing turns in a row report once, and a turn without
  // error resets reported.
  if (!error.empty() && !reported) report(app, error);
  reported = !error.empty();
  return turn;
}

void deliver_new_mail_loop(core::App& app, std::shared_ptr<desktop_runtime::WakeChannel> wake) {
  auto* state = app.try_state<RuntimeState>();
  if (!state) return;
  bool reported = false;
  for (;;) {
    if (state->quitting.load()) {
      // Nothing is announced while the program closes; the queue goes now.
      desktop_runtime::clear_pending_new_mail(*state);
      // A false answer ends the thread; otherwise the loop checks quitting again.
      if (!desktop_runtime::wait_while_quitting(*state, *wake)) return;
      continue;
    }
    DeliveryTurn turn = deliver_pending_new_mail(app, *state, reported);
    if (turn.end) return;
    // Both a timed-out wait and a signal start another turn; only a closed channel ends the
    // thread.
    auto received = turn.wait ? wake->wait_for(*turn.wait) : wake->wait();
    if (received == desktop_runtime::WakeChannel::Received::closed) return;
  }
}

std::vector<PopupMessage> sample_popup_messages() {
  using ui_language::text;
  static constexpr BiText kSubjects[] = {
      {"Re: Spotkanie zespołu", "Re: Team meeting"},
      {"Materiały na jutro", "Materials for tomorrow"},
      {"Nowy projekt", "New project"},
  };
  return {
      PopupMessage{"", "Anna Kowalczyk", "anna.kowalczyk@example.com", text(kSubjects[0]), "09:42",
                   true, std::nullopt},
      PopupMessage{"", "Tomasz Wiśniewski", "tomasz.wisniewski@example.com", text(kSubjects[1]),
                   "09:42", false, std::nullopt},
      PopupMessage{"", "Maria Nowicka", "maria.nowicka@example.com", text(kSubjects[2]), "09:42",
                   true, std::nullopt},
  };
}

PopupMessage sample_popup_message() { return sample_popup_messages().front(); }

Status test_mail_sound(core::App& app) {
  std::string detail;
  // A sound that still plays counts as a failure here: the user asked to hear it.
  if (delivery_hooks(app).play_sound(app, &detail) != platform::Sound::Outcome::started)
    return fail(text(texts::kCannotPlaySound));
  return {};
}

Status test_mail_notification(core::App& app) {
  DeliveryHooks& hooks = delivery_hooks(app);
  if (hooks.show_popup) {
    // The preview bypasses the queue, the busy check and the exit state: count 8, three sample
    // entries, preview set to true.
    if (auto shown =
            hooks.show_popup(app, 8, true, sample_popup_messages(), sample_popup_message());
        !shown.ok())
      return shown;
  }
  auto* state = app.try_state<RuntimeState>();
  if (!state) return {};
  bool sound = false;
  {
    auto settings = state->settings.lock();
    // Unreadable settings skip the sound and still answer success after the popup was shown.
    if (settings.poisoned()) return {};
    sound = settings->sound;
  }
  if (sound) return test_mail_sound(app);
  return {};
}

}  // namespace velmora::mail_popup
