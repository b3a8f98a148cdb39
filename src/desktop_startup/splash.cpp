/*
 * Keeps one start-up record behind a lock and moves it through the phases that the main window
 * reports, publishing each snapshot to the splash. Each change raises revision, which goes out in
 * every snapshot, and generation, which lets an armed automatic completion notice that the record
 * moved. Handing over marks the record completing, shows the main window and closes the splash
 * with the lock released. It then marks the record completed or turns it into a retryable error. A
 * retry issues a new run id, so reports from the old run are ignored.
 */
#include "desktop_startup/splash.hpp"

#include <array>

#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"
#include "window_bounds/window_bounds.hpp"

namespace velmora::desktop_startup {

namespace {

using ui_language::text;

// phase_name and phase_from_name convert by position, so this order is the StartupPhase order.
constexpr std::array<std::string_view, 5> kPhaseNames = {"settings", "mailboxes", "messages",
                                                         "ready", "error"};

// Handing over needs a splash that was opened, the ready phase, and no hand-over done or under
// way.
bool handing_over_possible(const StartupRecord& r) {
  return r.splash_opened && !r.completed && !r.completing && r.phase == StartupPhase::ready;
}

// A change the splash must see: a new revision, and a new generation that
// disarms any automatic completion armed before it.
void bump(StartupRecord& r) {
  ++r.revision;
  ++r.generation;
  r.autocomplete_generation.reset();
}

void publish(core::App& app, const OrderedJson& snapshot) {
  app.host().emit_to(std::string(kSplashLabel), std::string(kStatusEvent), snapshot);
}

// The armed automatic completion, 3 seconds later: it hands over only when
// nothing changed meanwhile and the splash is there to be seen.
void run_startup_autocomplete(core::App& app, std::uint64_t generation) {
  // The generation check makes a timer that was armed before a later change do nothing. Armed at
  // 5, it finds 6 once a report has bumped the record. Visibility is asked only after the lock is
  // released.
  auto* state = app.try_state<StartupState>();
  if (!state) return;
  std::optional<std::string> run_id;
  {
    auto r = state->record.lock();
    if (!r.poisoned() && handing_over_possible(*r) && r->generation == generation)
      run_id = r->run_id;
  }
  const bool visible = app.host().is_window_visible(std::string(kSplashLabel));
  if (run_id && visible) (void)complete_startup_splash(app, *run_id);
}

platform::WindowSpec splash_window() {
  platform::WindowSpec splash_window;
  splash_window.label = kSplashLabel;
  splash_window.page = kSplashPage;
  splash_window.title = text(ui_language::window_title(kSplashLabel));
  splash_window.width = 688;
  splash_window.height = 420;
  splash_window.min_width = 280;
  splash_window.min_height = 360;
  splash_window.visible = false;      // shown once fitted
  splash_window.decorations = false;  // the splash page draws its own drag area
  splash_window.focus = true;
  return splash_window;
}

}  // namespace

std::string_view phase_name(StartupPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::optional<StartupPhase> phase_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == name) return static_cast<StartupPhase>(i);
  }
  return std::nullopt;
}

// Each record starts with a fresh random run id, and a report counts only when it carries that id.
StartupState::StartupState() { record.lock()->run_id = crypto::uuid_v4(); }

OrderedJson startup_status(const StartupRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["runId"] = r.run_id;
  out["revision"] = r.revision;
  out["phase"] = phase_name(r.phase);
  out["progress"] = r.progress ? OrderedJson(*r.progress) : OrderedJson(nullptr);
  out["canRetry"] = r.can_retry;
  if (r.error_message) out["errorMessage"] = *r.error_message;
  if (r.failed_phase) out["failedPhase"] = phase_name(*r.failed_phase);
  return out;
}

// Drops control code points and keeps at most kErrorLimit code points, counting decoded
// characters, not bytes. Text that is empty after trimming counts as no error. The trim only
// decides emptiness; the text returned is untrimmed.
std::optional<std::string> clean_startup_error(const std::optional<std::string>& error) {
  if (!error) return std::nullopt;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < error->size() && kept < kErrorLimit;) {
    const char32_t cp = utf8::next(*error, pos);
    if (utf8::is_control(cp)) continue;
    utf8::append(out, cp);
    ++kept;
  }
  if (utf8::trim(out).empty()) return std::nullopt;
  return out;
}

Result<OrderedJson> current_startup_status(core::App& app) {
  auto* state = app.try_state<StartupState>();
  if (!state) return fail(text(texts::kCannotRead));
  auto r = state->record.lock();
  if (r.poisoned()) return fail(text(texts::kCannotRead));
  return startup_status(*r);
}

// Whatever branch is taken, the current snapshot is published to the splash and the automatic
// completion gets a chance to arm.
Result<OrderedJson> record_startup_report(core::App& app, const std::string& run_id,
                                          StartupPhase phase,
                                          const std::optional<std::string>& error,
                                          std::optional<bool> retry_supported) {
  auto* state = app.try_state<StartupState>();
  if (!state) return fail(text(texts::kCannotSave));
  const std::optional<std::string> cleaned = clean_startup_error(error);
  OrderedJson snapshot;
  {
    auto r = state->record.lock();
    if (r.poisoned()) return fail(text(texts::kCannotSave));
    // A stale run, or a start-up that is over or handing over, only hears the
    // current record.
    if (run_id == r->run_id && !r->completed && !r->completing) {
      // Stored even while the record is frozen, so a later failed hand-over uses the latest
      // answer.
      r->retry_supported = retry_supported.value_or(false);
      // A ready start-up is frozen until it is handed over, and a failed
      // hand-over is left only by a retry.
      const bool frozen =
          r->phase == StartupPhase::ready ||
          (r->phase == StartupPhase::error && r->failed_phase == StartupPhase::messages);
      struct Next {
        StartupPhase phase;
        std::optional<std::string> error;
        std::optional<StartupPhase> failed;
        bool can_retry;
      };
      std::optional<Next> next;
      if (frozen) {
      } else if (cleaned) {
        // Any error text wins over the reported phase, always names mailboxes as the failed phase,
        // and allows a retry only when the report did. Example: at messages, a report of settings
        // without text is ignored, while at error a report of messages is taken.
        next = Next{StartupPhase::error, cleaned, StartupPhase::mailboxes, r->retry_supported};
      } else if (phase == StartupPhase::error) {
        // An error without its text changes nothing.
      } else if (phase < r->phase && r->phase != StartupPhase::error) {
        // Never backwards, except out of an error.
      } else {
        next = Next{phase, std::nullopt, std::nullopt, false};
      }
      // Nothing is bumped when the outcome equals the record, so repeating a report neither raises
      // revision nor disarms a pending automatic completion.
      if (next && (next->phase != r->phase || next->error != r->error_message ||
                   next->failed != r->failed_phase || next->can_retry != r->can_retry)) {
        r->phase = next->phase;
        r->error_message = next->error;
        r->failed_phase = next->failed;
        r->can_retry = next->can_retry;
        r->progress =
            next->phase == StartupPhase::ready ? std::optional<std::uint8_t>(100) : std::nullopt;
        bump(*r);
      }
    }
    snapshot = startup_status(*r);
  }
  publish(app, snapshot);
  schedule_startup_autocomplete(app);
  return snapshot;
}

// Allowed only for the current run of an opened, unfinished splash whose record offers a retry.
// The reset to mailboxes under a new run id is published before the main window is checked, so a
// missing main window fails after the reset.
Result<OrderedJson> retry_startup(core::App& app, const std::string& run_id) {
  auto* state = app.try_state<StartupState>();
  if (!state) return fail(text(texts::kCannotRetry));
  OrderedJson snapshot;
  {
    auto r = state->record.lock();
    if (r.poisoned()) return fail(text(texts::kCannotRetry));
    if (!r->splash_opened || r->completed || r->completing || run_id != r->run_id ||
        !r->can_retry) {
      return fail(text(texts::kRetryRefused));
    }
    r->run_id = crypto::uuid_v4();
    r->progress.reset();
    r->can_retry = false;
    r->phase = StartupPhase::mailboxes;
    r->error_message.reset();
    r->failed_phase.reset();
    bump(*r);
    snapshot = startup_status(*r);
  }
  publish(app, snapshot);
  auto& host = app.host();
  // The shell keeps events for a page that does not listen yet; only a main
  // window that is gone cannot hear of the new attempt.
  if (!host.has_window("main")) return fail(text(texts::kCannotRetry));
  host.emit_to("main", std::string(kRetryEvent), snapshot);
  return snapshot;
}

// The completing flag is set under the lock, and the window work runs with the lock released. A
// second call meanwhile, or a call after completion, succeeds without doing anything, but a run id
// that is not current always fails.
Status complete_startup_splash(core::App& app, const std::string& run_id) {
  auto* state = app.try_state<StartupState>();
  if (!state) return fail(text(texts::kCannotComplete));
  {
    auto r = state->record.lock();
    if (r.poisoned()) return fail(text(texts::kCannotComplete));
    if (run_id != r->run_id) return fail(text(texts::kNotCurrent));
    if (r->completing || r->completed) return {};
    if (!r->splash_opened || r->phase != StartupPhase::ready) return fail(text(texts::kNotReady));
    r->completing = true;
    r->autocomplete_generation.reset();
  }
  auto& host = app.host();
  Status outcome = desktop_runtime::show_main_window(app);
  if (outcome.ok() && host.has_window(std::string(kSplashLabel)) &&
      !host.destroy_window(std::string(kSplashLabel))) {
    outcome = fail(text(texts::kCannotClose));
  }
  OrderedJson snapshot;
  {
    auto r = state->record.lock();
    if (r.poisoned()) return outcome;
    r->completing = false;
    r->autocomplete_generation.reset();
    if (outcome.ok()) {
      r->completed = true;
      return outcome;
    }
    // A failed hand-over becomes an error whose failed phase is messages, the frozen state that
    // only a retry leaves; progress stays at 100.
    r->phase = StartupPhase::error;
    r->progress = 100;
    r->can_retry = r->retry_supported;
    r->error_message = outcome.error();
    r->failed_phase = StartupPhase::messages;
    ++r->revision;
    ++r->generation;
    snapshot = startup_status(*r);
  }
  publish(app, snapshot);
  return outcome;
}

// An existing splash is only shown and focused. The opening flag keeps a second caller from
// building another window while the lock is released, and a completed start-up opens nothing.
// splash_opened is set before the build, so it stays set even when the build fails.
Status open_startup_window(core::App& app) {
  auto& host = app.host();
  const std::string label(kSplashLabel);
  if (host.has_window(label)) {
    if (!host.show_window(label)) return fail(text(texts::kCannotOpen));
    (void)host.focus_window(label);
    return {};
  }
  auto* state = app.try_state<StartupState>();
  if (!state) return fail(text(texts::kCannotPrepare));
  {
    auto r = state->record.lock();
    if (r.poisoned()) return fail(text(texts::kCannotPrepare));
    if (r->completed || r->opening) return {};
    r->opening = true;
    r->splash_opened = true;
  }
  auto build = [&]() -> Status {
    std::string error;
    if (!host.create_window(splash_window(), &error)) return fail(text(texts::kCannotCreate));
    if (!window_bounds::fit_window_to_monitors(app, label, true).ok())
      return fail(text(texts::kCannotResize));
    window_bounds::watch_window_geometry(app, label);
    if (!host.show_window(label)) return fail(text(texts::kCannotOpen));
    (void)host.focus_window(label);
    return {};
  };
  Status built = build();
  {
    auto r = state->record.lock();
    r->opening = false;  // splash_opened stays: a request to show the program re-opens it
  }
  // Arming only after a successful build lets a record that is already ready hand over once the
  // splash is on screen.
  if (built.ok()) schedule_startup_autocomplete(app);
  return built;
}

// False means there is no start-up splash to show: it was never opened, the start-up is completed,
// or the lock is poisoned. A ready start-up is handed over instead of shown, and the outcome of
// that hand-over is not reported.
bool show_startup_window(core::App& app) {
  auto* state = app.try_state<StartupState>();
  if (!state) return false;
  StartupPhase phase;
  std::string run_id;
  {
    auto r = state->record.lock();
    if (r.poisoned() || !r->splash_opened || r->completed) return false;
    phase = r->phase;
    run_id = r->run_id;
  }
  if (phase == StartupPhase::ready) {
    (void)complete_startup_splash(app, run_id);
    return true;
  }
  auto& host = app.host();
  const std::string label(kSplashLabel);
  if (host.has_window(label)) {
    (void)host.show_window(label);
    (void)host.focus_window(label);
    return true;
  }
  // The user closed the splash during start-up: it comes back.
  host.post([&app] { (void)open_startup_window(app); });
  return true;
}

// Once completed, the record ignores later reports, refuses retries and hand-overs, and disarms
// the automatic completion.
void end_startup_for_exit(core::App& app) {
  if (auto* state = app.try_state<StartupState>()) {
    auto r = state->record.lock();
    if (!r.poisoned()) {
      r->completed = true;
      r->autocomplete_generation.reset();
    }
  }
  auto& host = app.host();
  if (host.has_window(std::string(kSplashLabel)))
    (void)host.destroy_window(std::string(kSplashLabel));
}

// Arms at most one timer per generation, returning early when that generation is already armed.
// The timer posts the check to the host instead of running it in the timer callback.
void schedule_startup_autocomplete(core::App& app) {
  auto* state = app.try_state<StartupState>();
  if (!state) return;
  std::uint64_t generation = 0;
  {
    auto r = state->record.lock();
    if (r.poisoned() || !handing_over_possible(*r) || r->autocomplete_generation == r->generation)
      return;
    r->autocomplete_generation = r->generation;
    generation = r->generation;
  }
  desktop_runtime::desktop_timers(app).after(kAutocompleteDelay, [&app, generation] {
    app.host().post([&app, generation] { run_startup_autocomplete(app, generation); });
  });
}

void attach(desktop_runtime::DesktopNeighbours& hooks) {
  hooks.show_startup_window = show_startup_window;
  hooks.end_startup_for_exit = end_startup_for_exit;
}

}  // namespace velmora::desktop_startup
