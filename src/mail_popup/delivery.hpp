#pragma once
// New-mail delivery: every synchronisation hands its new mail to
// notify_new_mail, which queues it for at most 300 seconds; the delivery
// thread "mail-delivery" announces what is queued, merged into one
// announcement, with the popup (setting "notifications") and the sound
// (setting "sound") as soon as the user is not busy. Both settings off, or an
// exit, drops the queue.
//
// Lock order: RuntimeState's `settings` before `pending_new_mail`, both held
// while the queue is worked on and released (queue first) before an error is
// reported or the thread waits.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "desktop_runtime/runtime.hpp"
#include "mail_notifications/new_mail.hpp"
#include "platform/services.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace velmora::mail_popup {

using mail_notifications::NewMailSummary;
using mail_notifications::PopupMessage;

inline constexpr std::chrono::seconds kPendingLifetime{300};
inline constexpr std::size_t kPendingLimit = 32;

// What the announcement uses outside this module; tests replace it by
// registering their own before anything runs.
struct DeliveryHooks {
  std::shared_ptr<Clock> clock;
  // True: no popup may appear now.
  std::function<bool(core::App&)> user_busy;
  // The popup request (count, preview, list, the message a click opens).
  std::function<Status(core::App&, std::uint64_t count, bool preview, std::vector<PopupMessage>,
                       std::optional<PopupMessage>)>
      show_popup;
  // Starts the new-mail sound.
  std::function<platform::Sound::Outcome(core::App&, std::string* error)> play_sound;
};

// The registered hooks, or the real ones registered on first use.
DeliveryHooks& delivery_hooks(core::App& app);

// Drops the batches that expired by `now`, then the oldest beyond 32.
void prune_pending_new_mail(std::deque<desktop_runtime::PendingNewMail>& queue,
                            Clock::SteadyTime now);

// Queues the new mail of one synchronisation and wakes the delivery thread.
void notify_new_mail(core::App& app, NewMailSummary summary);

// Makes notify_new_mail the place where the synchronisation's new mail goes.
void register_new_mail_delivery(core::App& app);

// One turn of the delivery thread. `reported` carries over from turn to
// turn: a lasting failure is reported once. Answers how long to wait for the
// next wake-up (none: no limit), or that the thread ends.
struct DeliveryTurn {
  bool end = false;
  std::optional<std::chrono::milliseconds> wait;
};
DeliveryTurn deliver_pending_new_mail(core::App& app, desktop_runtime::RuntimeState& state,
                                      bool& reported);

// The thread body that setup_desktop starts. While an exit is final it drops
// what is queued and idles until the exit is cancelled.
void deliver_new_mail_loop(core::App& app, std::shared_ptr<desktop_runtime::WakeChannel> wake);

// The sample entries of the preview popup, subjects in the current language.
std::vector<PopupMessage> sample_popup_messages();
PopupMessage sample_popup_message();

// Commands of the settings page.
Status test_mail_sound(core::App& app);
Status test_mail_notification(core::App& app);

namespace texts {
inline constexpr BiText kCannotReadNotificationSettings{"Nie można odczytać ustawień powiadomień.",
                                                        "Cannot read notification settings."};
inline constexpr BiText kCannotPrepareMailNotification{
    "Nie można przygotować powiadomienia poczty.", "Cannot prepare the mail notification."};
inline constexpr BiText kCannotPlaySound{"Nie można odtworzyć dźwięku. Sprawdź urządzenie audio.",
                                         "Cannot play the sound. Check your audio device."};
}  // namespace texts

}  // namespace velmora::mail_popup
