#pragma once
// The save-before-quit exit. Every quit asks each content window to save
// ("velmra:prepare-exit" with a request id) and ends the program only once
// every one of them has confirmed with confirm_app_exit; a window that cannot
// save answers cancel_app_exit and everything returns to normal.
//
// States: idle (no PendingExit, `quitting` clear) → waiting (PendingExit
// stored) → final (`quitting` set: the program exits with status 0, or the
// updater's installer takes over). A plain quit waits without a time limit; a
// window that is destroyed, or whose page crashes, while the exit waits no
// longer has to confirm, so neither can leave the program stuck. An exit for
// an update install is abandoned after 30 seconds if it still waits. The
// window's confirmation arrives through desktop_runtime/commands.hpp.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_runtime/runtime.hpp"
#include "core/app.hpp"
#include "support/text.hpp"

namespace velmora::desktop_runtime {

inline constexpr std::string_view kPrepareExitEvent = "velmra:prepare-exit";
inline constexpr std::string_view kExitCancelledEvent = "velmora:exit-cancelled";
inline constexpr std::chrono::seconds kUpdateExitGuard{30};

// The windows asked to save: every open window except the transient ones.
std::vector<std::string> collect_exit_windows(core::App& app);

Status prepare_exit(core::App& app, bool install_update);
bool is_app_exiting(core::App& app);
void cancel_exit(core::App& app);
// For the update guard: empties the slot only when it holds an install exit
// with this id that still waits for a window.
bool take_pending_exit_request(std::optional<PendingExit>& slot, std::string_view request_id);
// What the guard does when its time is up.
void update_exit_guard(core::App& app, const std::string& request_id);

// Commands.
Status quit_velmra(core::App& app);
Status cancel_app_exit(core::App& app, std::string reason);
// The window `label` has saved for the exit `request_id`; the last one to
// confirm makes the exit final. Another request id changes nothing.
Status confirm_exit(core::App& app, const std::string& label, const std::string& request_id);
// The id of the exit that still waits for the window `label`, or nothing. A
// page that subscribed only after the request went out (a window opened just
// before a quit) asks for it, so that the exit does not wait for it forever.
std::optional<std::string> exit_request_for(core::App& app, const std::string& label);

namespace texts {
inline constexpr BiText kCannotStartSaving{"Nie można rozpocząć zapisu przed zakończeniem.",
                                           "Cannot start saving before quitting."};
inline constexpr BiText kAlreadySaving{"Velmora już zapisuje dane przed zakończeniem.",
                                       "Velmora is already saving data before quitting."};
inline constexpr BiText kCannotQuit{"Nie można zakończyć programu.", "Cannot quit the app."};
inline constexpr BiText kDraftsNotConfirmed{
    "Nie udało się potwierdzić zapisu szkiców. Pobrana aktualizacja została zachowana; możesz "
    "spróbować ponownie.",
    "Draft saving could not be confirmed. The downloaded update was kept; you can try again."};
inline constexpr BiText kGuardTimedOutUpdate{
    "Nie wszystkie okna potwierdziły zapis na czas. Pobrana aktualizacja została zachowana.",
    "Not all windows confirmed saving in time. The downloaded update was kept."};
inline constexpr BiText kGuardTimedOut{
    "Nie wszystkie okna potwierdziły zapis. Aktualizacja została anulowana; Twoja poczta pozostaje "
    "otwarta.",
    "Not all windows confirmed saving. The update was cancelled; your mail remains open."};
}  // namespace texts

}  // namespace velmora::desktop_runtime
