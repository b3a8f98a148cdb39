#pragma once
// The new-mail popup: the window "mail-notification" with the page
// "notification.html", placed at the notification-area icon. One worker
// thread, "mail-popup", takes PopupCommand values in the order they
// were sent and runs the state machine (handle_popup_command); the state it
// keeps is PopupState, registered at start-up.
//
// Each showing has a generation; the page reads the payload, renders, reports
// ready (only then the window is placed and shown, for 8 seconds) and sends at
// most one action. A popup not ready within 15 seconds is dropped. New mail
// while a popup is pending or shown merges into it under a new generation
// (never with the settings page's preview). Each built window has a token, so
// news about an older window changes nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "mail_notifications/new_mail.hpp"
#include "mail_popup/placement.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"
#include "support/work_queue.hpp"

namespace velmora::mail_popup {

using mail_notifications::PopupMessage;

inline constexpr std::string_view kPopupWindow = "mail-notification";
inline constexpr std::string_view kPopupPage = "notification.html";
inline constexpr std::string_view kMailPopupEvent = "velmra:mail-popup";
inline constexpr std::string_view kOpenUnreadEvent = "velmra:open-unread";
inline constexpr std::uint64_t kPopupDurationMs = 8000;
inline constexpr std::chrono::seconds kReadyLimit{15};
inline constexpr std::chrono::seconds kShownFor{8};

struct PopupContent {
  std::vector<PopupMessage> messages;
  std::optional<PopupMessage> message;
  std::uint64_t count = 0;
  std::uint64_t generation = 0;
  bool preview = false;
  PopupEdge edge = PopupEdge::bottom;
  Clock::SteadyTime created_at;
  std::optional<Clock::SteadyTime> expires_at;  // set once the page is ready

  Clock::SteadyTime deadline() const { return expires_at ? *expires_at : created_at + kReadyLimit; }
};

struct PopupInner {
  std::optional<PopupContent> current;
  std::uint64_t last_generation = 0;
  std::uint64_t window_token = 0;
  bool closing = false;  // the window was asked to go and is not confirmed gone
};

struct PopupCommand {
  enum class Kind { show, ready, dismiss, open, tick, window_destroyed, window_closed, close };
  Kind kind = Kind::close;
  std::uint64_t value = 0;  // generation, or window token
  // Show only.
  std::vector<PopupMessage> messages;
  std::optional<PopupMessage> message;
  std::uint64_t count = 0;
  bool preview = false;
};

// The worker's queue: unbounded, so a send never waits.
using PopupQueue = WorkQueue<PopupCommand>;

struct PopupState {
  explicit PopupState(std::shared_ptr<Clock> clock = system_clock()) : clock(std::move(clock)) {}
  std::shared_ptr<Clock> clock;  // the monotonic "now" of the deadlines
  PoisonLock<PopupInner> inner;
  PoisonLock<std::shared_ptr<PopupQueue>> worker;
};

// Registered by start-up.
void register_popup_state(core::App& app);

// 118, or 138 when there are 2 or more and the list does not hold exactly one.
int popup_height(std::uint64_t count, std::size_t listed);

// The payload of "velmra:mail-popup" and read_mail_popup.
json::OrderedJson write_mail_popup_payload(const PopupContent& content);

Status send_popup_command(core::App& app, PopupCommand command);
Status show_mail_popup(core::App& app, std::uint64_t count, bool preview,
                       std::vector<PopupMessage> messages, std::optional<PopupMessage> message);
// Drops the popup and has its window closed; for the exit.
void close_mail_popup(core::App& app);
// One command, on the worker thread; answers the error to report.
Status handle_popup_command(core::App& app, PopupCommand command);

namespace texts {
inline constexpr BiText kCannotStartNotification{"Nie można uruchomić powiadomienia.",
                                                 "Cannot start the notification."};
inline constexpr BiText kOnlyInNotification{
    "Polecenie jest dostępne tylko w powiadomieniu Velmory.",
    "This command is only available in the Velmora notification."};
inline constexpr BiText kCannotReadNotification{"Nie można odczytać powiadomienia.",
                                                "Cannot read the notification."};
inline constexpr BiText kCannotPrepareNotification{"Nie można przygotować powiadomienia.",
                                                   "Cannot prepare the notification."};
inline constexpr BiText kCannotShowNotification{"Nie można pokazać powiadomienia.",
                                                "Cannot show the notification."};
inline constexpr BiText kCannotCloseNotification{"Nie można zamknąć powiadomienia.",
                                                 "Cannot close the notification."};
inline constexpr BiText kCannotFinishClosing{"Nie można zakończyć zamykania powiadomienia.",
                                             "Cannot finish closing the notification."};
inline constexpr BiText kCannotFinishClosingVelmora{
    "Nie można dokończyć zamykania powiadomienia Velmory.",
    "Cannot finish closing the Velmora notification."};
inline constexpr BiText kPopupTitle{"Nowa poczta — Velmora", "New mail — Velmora"};
}  // namespace texts

}  // namespace velmora::mail_popup
