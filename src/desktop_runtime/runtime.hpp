#pragma once
// The desktop shell's process-wide state and its set-up.
//
// RuntimeState is created once by setup_desktop, during the setup step, and
// lives until the process ends. It is made of independent parts, each behind
// its own lock; no operation holds two of them at once, and none is held
// across a window operation, an event or a wait (the settings lock alone is
// held across the start-with-the-system calls and the settings file write).
//
// The parts of the desktop shell that other modules provide (the new-mail
// delivery and the background mail check threads, the notification-area icon,
// the popups, the quick menu, the splash, the updater) are reached through
// DesktopNeighbours, filled by whoever assembles the program: a hook that is
// not set is simply not called.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_runtime/settings.hpp"
#include "desktop_runtime/wake.hpp"
#include "core/app.hpp"
#include "mail_notifications/new_mail.hpp"
#include "support/clock.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::desktop_runtime {

// One queued batch of new mail, waiting for the delivery thread.
struct PendingNewMail {
  std::vector<mail_notifications::PopupMessage> messages;
  std::optional<mail_notifications::PopupMessage> newest;
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point expires_at;
};

// The state of the background mail check.
struct MailCheckStatus {
  std::optional<std::int64_t> last_checked_at;  // UTC milliseconds, end of the last pass
  bool requested = false;                       // asked for, not begun yet
  bool checking = false;                        // a pass runs
  bool has_sync_error = false;                  // the last pass had a failure
};

// An exit waiting for its windows to confirm that they saved.
struct PendingExit {
  std::string request_id;         // version-4 UUID, new for every request
  std::set<std::string> windows;  // labels that have not confirmed yet
  bool install_update = false;    // the exit continues into an update install
};

struct RuntimeState {
  explicit RuntimeState(DesktopSettings loaded) : settings(loaded) {}

  // Wake-ups of the background mail check (any number queue) and of the
  // new-mail delivery (at most one queues). The threads hold the same channels.
  const std::shared_ptr<WakeChannel> check_wake = std::make_shared<WakeChannel>(0);
  const std::shared_ptr<WakeChannel> delivery_wake = std::make_shared<WakeChannel>(1);

  PoisonLock<std::optional<PendingExit>> pending_exit;
  PoisonLock<std::deque<PendingNewMail>> pending_new_mail;
  PoisonLock<MailCheckStatus> check_status;
  PoisonLock<DesktopSettings> settings;
  // Set when an exit becomes final; cleared only when an exit is cancelled.
  std::atomic<bool> quitting{false};

  // Windows whose disappearance the exit already follows.
  PoisonLock<std::set<std::string>> followed_windows;
};

// A thread body of another module: the application and its wake-up channel.
using WakeLoop = std::function<void(core::App&, std::shared_ptr<WakeChannel>)>;

struct DesktopNeighbours {
  // Thread bodies that setup_desktop starts when they are set: the new-mail
  // delivery (thread "mail-delivery", with `delivery_wake`) and the
  // background mail check (with `check_wake`). While `quitting` is set they
  // idle (wait_while_quitting) instead of ending, and go on when the exit is
  // cancelled.
  WakeLoop deliver_new_mail_loop;
  WakeLoop mail_check_loop;
  // Registers the quick menu's state and creates the notification-area icon
  // "velmra-tray"; its error stops the setup.
  std::function<Status(core::App&)> create_tray_icon;

  // The transient windows an exit closes first, in this order.
  std::function<void(core::App&)> close_mail_popup;
  std::function<void(core::App&)> close_update_popup;
  std::function<void(core::App&)> end_startup_for_exit;
  std::function<void(core::App&)> close_tray_menu_for_exit;
  // A cancelled exit lets the quick menu open again.
  std::function<void(core::App&)> clear_tray_menu_closing;
  // True when start-up still runs and the splash took the request to show the
  // program.
  std::function<bool(core::App&)> show_startup_window;
  // True while the quick menu is open (it then hears about status changes).
  std::function<bool(core::App&)> tray_menu_open;
  // Tells the quick menu once the engine is free again.
  std::function<void(core::App&)> start_tray_admission;

  // The updater: hands a final exit over to the installer (false: it could
  // not, and the exit is cancelled); records why an install did not happen,
  // only while an install waits on the exit (record_update_error) or always
  // (record_update_error_text).
  std::function<bool(core::App&)> continue_update_install;
  std::function<void(core::App&, const std::string&)> record_update_error;
  std::function<void(core::App&, const std::string&)> record_update_error_text;
};

// The registered neighbours, or an empty set.
const DesktopNeighbours& neighbours(core::App& app);

// The timers of the desktop shell's delayed work (the update exit guard, the
// splash's automatic completion). Tests register their own; otherwise a timer
// thread is made on first use.
struct DesktopTimers {
  std::shared_ptr<Timers> timers;
};
Timers& desktop_timers(core::App& app);

struct SetupOptions {
  std::vector<std::string> args;  // this process's arguments, program path first
  DesktopNeighbours neighbours;
};

inline constexpr std::string_view kEnableAutostartFlag = "--enable-autostart";

// Loads the settings, honours "--enable-autostart", registers RuntimeState and
// the neighbours, starts the threads that exist, and intercepts the main
// window's close requests. Runs once, on the event-loop thread.
Status setup_desktop(core::App& app, SetupOptions options);

// The close request of window "main": answers true to keep the window.
bool on_main_window_close(core::App& app);

// Brings the main window forward (restored, fitted, shown, focused) and tells
// its page with "velmora:main-shown".
Status show_main_window(core::App& app);
// The splash takes the request while start-up runs; otherwise the main window.
void show_app_window(core::App& app);

// Ends any pending exit, then tells every window (first 300 characters).
void emit_desktop_error(core::App& app, std::string_view message);

void wake_delivery_thread(RuntimeState& state);
void clear_pending_new_mail(RuntimeState& state);

// For the background threads: returns at once unless `quitting` is set; then
// waits on the thread's own channel until an exit is cancelled (which wakes
// both channels). Answers false when the channel was closed meanwhile.
bool wait_while_quitting(RuntimeState& state, WakeChannel& channel);

// "velmra:tray-status-changed" to the quick menu, only while it is open.
void emit_tray_status_changed(core::App& app);

// Cuts a text to its first `n` Unicode scalar values.
std::string first_characters(std::string_view text, std::size_t n = 300);

inline constexpr std::string_view kDesktopErrorEvent = "velmra:desktop-error";
inline constexpr std::string_view kMainShownEvent = "velmora:main-shown";
inline constexpr std::string_view kSettingsChangedEvent = "velmra:desktop-settings-changed";
inline constexpr std::string_view kTrayStatusChangedEvent = "velmra:tray-status-changed";

namespace texts {
inline constexpr BiText kSavingAndClosing{"Trwa zapisywanie i zamykanie Velmory.",
                                          "Velmora is saving and closing."};
inline constexpr BiText kMainUnavailable{"Główne okno Velmory jest niedostępne.",
                                         "Velmora's main window is unavailable."};
inline constexpr BiText kCouldNotOpenMailbox{"Nie udało się przejść do skrzynki pocztowej.",
                                             "Could not open the mailbox."};
}  // namespace texts

}  // namespace velmora::desktop_runtime
