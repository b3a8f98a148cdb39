#pragma once
// The start-up splash and the start-up status record.
//
// While the main window loads (hidden), the splash window ("splash") shows how
// far start-up got. The main window's page reports its phases with
// report_startup_status; every change is published to the splash as
// "velmora:startup-status"; once the phase is ready the splash page (or,
// 3 seconds later, the back end itself) asks complete_startup_splash to hand
// over: the main window is shown and the splash closed. A failed start-up can
// be retried from the splash when the main window said it can reload.
//
// One record coordinates three parties that run at their own pace: the run id
// names one attempt, the revision orders the published records, and the
// generation lets a delayed automatic completion notice that anything changed
// since it was armed. The lock is never held while a window is touched, an
// event is emitted or the main window is shown. The commands
// (desktop_startup/commands.hpp) check the calling window, then run these.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_runtime/runtime.hpp"
#include "core/app.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::desktop_startup {

using json::OrderedJson;

// Reports never move the phase backwards (except out of an error).
enum class StartupPhase { settings = 0, mailboxes = 1, messages = 2, ready = 3, error = 4 };
std::string_view phase_name(StartupPhase phase);
// The phase of that name; none for any other text.
std::optional<StartupPhase> phase_from_name(std::string_view name);

struct StartupRecord {
  std::string run_id;
  std::uint64_t revision = 0;
  StartupPhase phase = StartupPhase::settings;
  std::optional<std::uint8_t> progress;  // 100 exactly when ready (or a failed hand-over)
  bool can_retry = false;
  std::optional<std::string> error_message;
  std::optional<StartupPhase> failed_phase;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> autocomplete_generation;
  bool splash_opened = false;
  bool completed = false;
  bool opening = false;
  bool completing = false;
  bool retry_supported = false;
};

struct StartupState {
  StartupState();  // a fresh run id, everything else at its start
  PoisonLock<StartupRecord> record;
};

// The published snapshot: runId, revision, phase, progress, canRetry, then
// errorMessage and failedPhase only when present.
OrderedJson startup_status(const StartupRecord& record);

inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kSplashPage = "index.html?splash=1";
inline constexpr std::string_view kStatusEvent = "velmora:startup-status";
inline constexpr std::string_view kRetryEvent = "velmora:startup-retry";
inline constexpr std::chrono::seconds kAutocompleteDelay{3};
inline constexpr std::size_t kErrorLimit = 300;

// The current record's snapshot.
Result<OrderedJson> current_startup_status(core::App& app);
// The main window's report of its phase: the record changes as far as the
// rules allow, and the snapshot is published and answered.
Result<OrderedJson> record_startup_report(core::App& app, const std::string& run_id,
                                          StartupPhase phase,
                                          const std::optional<std::string>& error,
                                          std::optional<bool> retry_supported);
// A new attempt after a failed start-up, asked from the splash: a new run id,
// published to the splash and announced to the main window.
Result<OrderedJson> retry_startup(core::App& app, const std::string& run_id);

// The hand-over without the window check; also run by show_startup_window and
// the automatic completion.
Status complete_startup_splash(core::App& app, const std::string& run_id);
// Opens (or brings forward) the splash; start-up stops on its error.
Status open_startup_window(core::App& app);
// True when start-up still runs and the splash took the request to show the
// program; false when the caller shows the main window itself.
bool show_startup_window(core::App& app);
// An exit ends start-up whatever its phase and closes the splash.
void end_startup_for_exit(core::App& app);
void schedule_startup_autocomplete(core::App& app);

// Fills the hooks the desktop runtime calls into the splash.
void attach(desktop_runtime::DesktopNeighbours& hooks);

// A reported error text: control characters removed, cut after 300
// characters; none when nothing but white space is left.
std::optional<std::string> clean_startup_error(const std::optional<std::string>& error);

namespace texts {
inline constexpr BiText kWrongWindow{"To działanie jest niedostępne w tym oknie.",
                                     "This action is unavailable in this window."};
inline constexpr BiText kCannotRead{"Nie można odczytać stanu uruchamiania.",
                                    "Cannot read startup status."};
inline constexpr BiText kCannotSave{"Nie można zapisać stanu uruchamiania.",
                                    "Cannot save startup status."};
inline constexpr BiText kCannotRetry{"Nie można ponowić uruchamiania.", "Cannot retry startup."};
inline constexpr BiText kRetryRefused{"Ponowienie tego uruchamiania jest niedostępne.",
                                      "This startup attempt cannot be retried."};
inline constexpr BiText kCannotComplete{"Nie można zakończyć uruchamiania.",
                                        "Cannot complete startup."};
inline constexpr BiText kNotCurrent{"Ta próba uruchamiania jest już nieaktualna.",
                                    "This startup attempt is no longer current."};
inline constexpr BiText kNotReady{"Velmora nie zakończyła jeszcze przygotowywania skrzynki.",
                                  "Velmora has not finished preparing the mailbox."};
inline constexpr BiText kCannotClose{"Nie można zamknąć okna uruchamiania.",
                                     "Cannot close the startup window."};
inline constexpr BiText kCannotPrepare{"Nie można przygotować okna uruchamiania.",
                                       "Cannot prepare the startup window."};
inline constexpr BiText kCannotCreate{"Nie można utworzyć okna uruchamiania.",
                                      "Cannot create the startup window."};
inline constexpr BiText kCannotResize{"Nie można dopasować okna uruchamiania.",
                                      "Cannot resize the startup window."};
inline constexpr BiText kCannotOpen{"Nie można otworzyć okna uruchamiania.",
                                    "Cannot open the startup window."};
}  // namespace texts

}  // namespace velmora::desktop_startup
