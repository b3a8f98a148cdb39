#pragma once
// The background mail check: a plain thread that synchronises every account,
// one after the other, 3 seconds after start-up and then every 2 minutes
// (sooner after failed passes), and at once when the quick menu asks
// (request_mail_check). Each pass reports its failures to every window
// ("velmra:sync-error"), hands the new mail it found to the notifier once, and
// keeps MailCheckStatus for the quick menu.
//
// While an exit is final (`quitting`) the thread skips passes instead of
// ending: a cancelled exit clears `quitting` and wakes it, and the passes go
// on. It ends only when its channel is closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "desktop_runtime/wake.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::desktop_runtime {

inline constexpr std::string_view kSyncErrorEvent = "velmra:sync-error";
inline constexpr std::chrono::seconds kFirstCheckDelay{3};

// The wait after a pass, by the number of passes in a row that failed.
std::chrono::seconds check_wait(std::uint32_t failed_passes);

// What a pass needs from outside; tests replace them.
struct MailCheckHooks {
  // The background synchronisation of one account; blocks until it ended.
  std::function<Result<json::OrderedJson>(core::App&, const std::string& account)> sync_account;
  // Takes one wake-up from the channel, waiting at most `limit`.
  std::function<WakeChannel::Received(WakeChannel&, std::chrono::milliseconds limit)> wait;
  // The wall clock of `last_checked_at`.
  std::shared_ptr<Clock> clock;
};

// The real synchronisation, the channel's own wait and the system clock.
MailCheckHooks default_mail_check_hooks();

// The thread body that setup_desktop starts.
void mail_check_loop(core::App& app, std::shared_ptr<WakeChannel> wake);
void run_mail_check_loop(core::App& app, std::shared_ptr<WakeChannel> wake, MailCheckHooks hooks);

// Asks for a pass now (the quick menu's "sync"); a pass that runs or is
// already asked for serves the request.
Status request_mail_check(core::App& app);

namespace texts {
inline constexpr BiText kCannotLocateSavedMail{"Nie można odnaleźć zapisanej poczty.",
                                               "Cannot locate saved mail."};
inline constexpr BiText kCannotCheckMail{"Nie można sprawdzić poczty.", "Cannot check mail."};
inline constexpr BiText kCannotStartChecking{"Nie można uruchomić sprawdzania poczty.",
                                             "Cannot start checking mail."};
}  // namespace texts

}  // namespace velmora::desktop_runtime
