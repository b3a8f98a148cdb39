#pragma once
// The update popup: the small window "update-notification" that offers a
// verified newer version next to the notification area, at a quiet moment,
// for 20 seconds, with "Later" (no offer of that version for 24 hours) and
// "Download".
//
// Everything that changes the popup goes through one queue to the controller
// thread "update-popup" (update_popup_worker), which alone builds,
// shows, keeps, ends and closes the window and reads or writes the deferral
// file. Commands only check and enqueue; the controller checks again.
//
// PopupState has two locks that are never held together and never across a
// window operation, an event, a file or a wait: `inner` (the model and the
// closing and window counters) and `worker` (the sending end of the queue).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "support/clock.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"
#include "support/work_queue.hpp"
#include "update_popup_model/model.hpp"

namespace velmora::update_popup {

using update_popup_model::PopupEdge;

inline constexpr std::string_view kUpdatePopupEvent = "velmora:update-popup";
inline constexpr int kPopupWidth = 440;   // logical pixels
inline constexpr int kPopupHeight = 154;  // logical pixels
// Keeps the update popup clear of the new-mail popup's place at the tray.
inline constexpr double kTrayOffset = 146;
inline constexpr std::chrono::milliseconds kTick{500};
inline constexpr std::chrono::seconds kCloseLimit{10};
inline constexpr std::chrono::seconds kReplyLimit{15};

struct PopupInner {
  update_popup_model::UpdatePopupModel model;
  std::uint64_t closing_generation = 0;  // window generation being closed
  std::optional<Clock::SteadyTime> closing_since;
  std::uint64_t window_generation = 0;  // popup windows built
  bool deferral_loaded = false;
  bool offer_active = true;  // false for the rest of the process once switched off
};

// The one answer of the controller to a page command.
using PopupReply = std::promise<Status>;

struct PopupCommand {
  enum class Kind { offer, ready, dismiss, download, window_destroyed, close, wake };
  Kind kind = Kind::close;
  std::optional<std::string> version;  // offer
  std::uint64_t value = 0;             // generation, window generation, or wake number
  std::shared_ptr<PopupReply> reply;   // dismiss, download
};

// Closing it ends the controller.
using PopupQueue = WorkQueue<PopupCommand>;

struct PopupState {
  explicit PopupState(std::shared_ptr<Clock> clock = system_clock()) : clock(std::move(clock)) {}
  ~PopupState();  // closes the queue: the controller ends
  PopupState(const PopupState&) = delete;
  PopupState& operator=(const PopupState&) = delete;

  std::shared_ptr<Clock> clock;
  PoisonLock<PopupInner> inner;
  PoisonLock<std::shared_ptr<PopupQueue>> worker;
  // Opens the update progress window for a download begun here; set once
  // while the program is assembled, before the first command.
  std::function<Status(core::App&)> open_progress_window;
  // How often a timed wait of the controller ran out.
  std::atomic<std::uint64_t> timed_wakes{0};
};

// Registers PopupState (with `clock`) and the link through which every update
// publication offers a version.
void register_update_popup_state(core::App& app, std::shared_ptr<Clock> clock = system_clock());

// Starts the controller on first use.
Status send_popup_command(core::App& app, PopupCommand command);
// Publication: the version that may be offered now, or none.
void offer_update_popup(core::App& app, const std::optional<std::string>& version);
// Before an exit: no candidate, and the window closed. Never fails.
void close_update_popup(core::App& app);

// Where the popup goes (physical pixels); edge none: it does not fit.
struct PopupPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<PopupEdge> edge;
};
Result<PopupPlacement> compute_popup_placement(core::App& app);
Result<std::filesystem::path> popup_deferral_path(core::App& app);
Status create_popup_window(core::App& app, const PopupPlacement& placement);
// Moves and sizes the window to the placement.
Status place_popup_window(core::App& app, const PopupPlacement& placement);
Status close_popup_window(core::App& app);

// The controller's body (thread "update-popup").
void update_popup_worker(core::App& app, std::shared_ptr<PopupQueue> queue);
// Ends the showing with a 24-hour deferral of the candidate and closes the
// window.
Status end_popup_with_deferral(core::App& app);

// The deferral the controller records now: untilUnix = now + 86,400.
update_popup_model::Deferral deferral_from_now(const std::string& version, Clock& clock);

namespace texts {
inline constexpr BiText kStale{"Powiadomienie o aktualizacji jest już nieaktualne.",
                               "The update notification is no longer current."};
inline constexpr BiText kCannotStart{"Nie można uruchomić powiadomienia aktualizacji.",
                                     "Cannot start the update notification."};
inline constexpr BiText kLocalOnly{"To działanie wymaga lokalnego powiadomienia aktualizacji.",
                                   "This action requires the local update notification."};
inline constexpr BiText kCannotLocate{"Nie można odnaleźć ustawień powiadomień aktualizacji.",
                                      "Cannot locate update notification preferences."};
inline constexpr BiText kCannotFinishClosing{
    "Nie można zakończyć zamykania powiadomienia aktualizacji.",
    "Cannot finish closing the update notification."};
inline constexpr BiText kOfferGone{"Ta oferta aktualizacji nie jest już dostępna.",
                                   "This update offer is no longer available."};
inline constexpr BiText kSavingBeforeQuit{"Velmora zapisuje dane przed zakończeniem.",
                                          "Velmora is saving data before quitting."};
inline constexpr BiText kTitle{"Velmora — aktualizacja", "Velmora — update"};
// The progress window cannot be reached.
inline constexpr std::string_view kWindowUnavailable = "The update window is unavailable.";
}  // namespace texts

}  // namespace velmora::update_popup
