// The controller thread: it waits on the queue (at most 0.5 s while an offer
// is live or a window is closing, until the deferral ends while the candidate
// is deferred, else until the next command), handles each command, and after
// every command and every timeout runs one tick that takes at most one step.
// Timed waits are timers that put a wake-up on the queue, so the controller
// runs on whatever clock and timers the program was given.

#include <limits>

#include "app_updates/commands.hpp"
#include "app_updates/download.hpp"
#include "app_updates/manager.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/runtime.hpp"
#include "mail_popup/placement.hpp"
#include "ui_language/ui_language.hpp"
#include "update_popup/popup.hpp"

namespace velmora::update_popup {

namespace {

namespace model = update_popup_model;
using Kind = PopupCommand::Kind;
using ui_language::text;

const std::string kWindow(model::kUpdatePopupWindow);

void report(core::App& app, const Status& status) {
  if (!status.ok())
    app.host().emit_to("main", std::string(desktop_runtime::kDesktopErrorEvent), status.error());
}

Failure stale() { return fail(text(texts::kStale)); }

std::int64_t unix_now(Clock& clock) {
  return std::max<std::int64_t>(0, clock.unix_millis() / 1000);
}

// How long the controller may sleep; none: until the next command.
std::optional<std::chrono::milliseconds> next_wait(PopupState& state) {
  auto inner = state.inner.lock();
  if (inner.poisoned()) return std::nullopt;
  if (inner->closing_since) return kTick;
  const auto& m = inner->model;
  if (!inner->offer_active || !m.candidate) return std::nullopt;
  const std::int64_t now = unix_now(*state.clock);
  if (m.deferral && m.deferral->version == *m.candidate && m.deferral->untilUnix > now)
    return std::chrono::seconds(std::min(m.deferral->untilUnix - now, model::kDeferralSeconds));
  return kTick;
}

// The popup is shown, is this generation and is within its display time.
bool displayed_now(const model::UpdatePopupModel& m, std::uint64_t generation,
                   Clock::SteadyTime now) {
  return m.popup && m.popup->generation == generation && m.popup->shown_at &&
         now < *m.popup->shown_at + model::kDisplayTime;
}

// Records `deferral` in the model: the showing and the waiting start end.
Status record_deferral(PopupState& state, const model::Deferral& deferral) {
  auto inner = state.inner.lock();
  if (inner.poisoned()) return stale();
  inner->model.deferral = deferral;
  inner->model.popup.reset();
  inner->model.waiting_since.reset();
  return {};
}

Status write_deferral(core::App& app, const model::Deferral& deferral) {
  auto path = popup_deferral_path(app);
  if (!path) return path.failure();
  return model::write_update_popup_deferral(*path, deferral);
}

void on_offer(core::App& app, PopupState& state, std::optional<std::string> version) {
  if (desktop_runtime::is_app_exiting(app)) return report(app, close_popup_window(app));
  bool load = false;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return report(app, stale());
    load = version && !inner->deferral_loaded;
  }
  if (load) {
    Result<std::optional<model::Deferral>> read = fail(text(texts::kCannotLocate));
    if (auto path = popup_deferral_path(app))
      read = model::read_update_popup_deferral(*path, unix_now(*state.clock));
    {
      auto inner = state.inner.lock();
      if (inner.poisoned()) return report(app, stale());
      inner->deferral_loaded = true;
      if (read)
        inner->model.deferral = *read;
      else
        inner->offer_active = false;
    }
    // Offers stay off for this process; the offer that found it is dropped.
    if (!read) return report(app, read.failure());
  }
  bool changed = false;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return report(app, stale());
    changed = model::set_update_popup_candidate(inner->model, version);
  }
  if (!version || changed) report(app, close_popup_window(app));
}

void on_ready(PopupState& state, std::uint64_t generation) {
  auto inner = state.inner.lock();
  if (inner.poisoned()) return;
  const auto current = model::current_update_popup(inner->model, state.clock->steady_now());
  if (current && current->generation == generation) inner->model.popup->rendered = true;
}

// "Later": a 24-hour deferral, then the window closes. A deferral that cannot
// be written refuses the Later, and the popup stays.
Status on_dismiss(core::App& app, PopupState& state, std::uint64_t generation) {
  model::Deferral deferral;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return stale();
    if (!displayed_now(inner->model, generation, state.clock->steady_now()) ||
        !inner->model.candidate)
      return stale();
    deferral = deferral_from_now(*inner->model.candidate, *state.clock);
  }
  if (auto written = write_deferral(app, deferral); !written) return written;
  if (auto recorded = record_deferral(state, deferral); !recorded) return recorded;
  return close_popup_window(app);
}

// Starts the download of the offer under the admitted operation; the guard is
// released when the download has been recorded. Nobody waits for this
// download, so its refusal is recorded in the status as its failures are.
void start_download(core::App& app, app_updates::UpdateManager& manager,
                    std::shared_ptr<app_updates::OperationGuard> guard) {
  auto offer = app_updates::begin_update_download(app, manager);
  if (!offer) {
    (void)app_updates::record_update_failure(app, manager, offer.error());
    return;
  }
  app.runtime().blocking_then(
      [&app, &manager, offer = std::move(*offer)] {
        return app_updates::download_update_file(app, manager, offer);
      },
      [&app, &manager,
       guard = std::move(guard)](std::optional<Result<std::filesystem::path>> outcome) mutable {
        auto finished = app_updates::finish_update_download(app, manager, std::move(outcome));
        if (!finished) (void)app_updates::record_update_failure(app, manager, finished.error());
        guard.reset();
      });
}

Status on_download(core::App& app, PopupState& state, std::uint64_t generation) {
  std::string version;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return stale();
    if (!displayed_now(inner->model, generation, state.clock->steady_now())) return stale();
    version = inner->model.popup->version;
  }
  if (desktop_runtime::is_app_exiting(app)) return stale();
  auto& host = app.host();
  if (!host.has_window("main")) return fail(text(desktop_runtime::texts::kMainUnavailable));
  if (auto checked = app_updates::check_update_main_window({"main", host.window_url("main")});
      !checked)
    return checked;
  auto* manager = app.try_state<app_updates::UpdateManager>();
  if (!manager) return fail(text(texts::kOfferGone));
  auto guard = app_updates::begin_update_operation(*manager);
  if (!guard) return guard.failure();
  // The exit may have begun since the first look.
  if (desktop_runtime::is_app_exiting(app)) return fail(text(texts::kSavingBeforeQuit));
  if (app_updates::update_popup_offer(*manager) != version) return fail(text(texts::kOfferGone));
  if (!state.open_progress_window) return fail(std::string(texts::kWindowUnavailable));
  if (auto opened = state.open_progress_window(app); !opened) return opened;
  start_download(app, *manager, std::move(*guard));
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return stale();
    model::set_update_popup_candidate(inner->model, {});
  }
  return close_popup_window(app);
}

void on_window_destroyed(core::App& app, PopupState& state, std::uint64_t window_generation) {
  bool dismissed = false;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return;
    // A window that goes away by itself while its showing is live counts as
    // dismissed.
    dismissed = inner->window_generation == window_generation && !inner->closing_since &&
                model::current_update_popup(inner->model, state.clock->steady_now());
  }
  if (dismissed) report(app, end_popup_with_deferral(app));
  if (app.host().has_window(kWindow)) return;
  auto inner = state.inner.lock();
  if (!inner.poisoned() && inner->window_generation == window_generation)
    inner->closing_since.reset();
}

// Placement for Show and Keep; false when the step is over.
std::optional<PopupPlacement> placement_or_end(core::App& app) {
  auto placement = compute_popup_placement(app);
  if (!placement) {
    report(app, placement.failure());
    return std::nullopt;
  }
  if (!placement->edge) {
    report(app, end_popup_with_deferral(app));
    return std::nullopt;
  }
  return *placement;
}

void on_create(core::App& app, PopupState& state, Clock::SteadyTime now) {
  auto placement = compute_popup_placement(app);
  if (!placement) return report(app, placement.failure());
  if (!placement->edge) return report(app, end_popup_with_deferral(app));
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return report(app, stale());
    if (auto begun = model::begin_update_popup(inner->model, *placement->edge, now); !begun)
      return report(app, begun);
  }
  report(app, create_popup_window(app, *placement));
}

void on_show(core::App& app, PopupState& state) {
  auto placement = placement_or_end(app);
  if (!placement) return;
  auto& host = app.host();
  if (!host.has_window(kWindow)) return report(app, end_popup_with_deferral(app));
  if (mail_popup::is_user_busy(app) || mail_popup::is_mail_popup_active(app)) return;
  if (auto placed = place_popup_window(app, *placement); !placed) return report(app, placed);
  std::optional<model::UpdatePopupPayload> payload;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return report(app, stale());
    payload =
        model::mark_update_popup_shown(inner->model, state.clock->steady_now(), *placement->edge);
  }
  if (!payload) return;
  host.emit_all(std::string(kUpdatePopupEvent), model::update_popup_payload_to_json(*payload));
  if (!host.show_window(kWindow)) report(app, fail("the update notification could not be shown"));
}

void on_keep(core::App& app) {
  if (!app.host().has_window(kWindow)) return report(app, end_popup_with_deferral(app));
  if (auto placement = placement_or_end(app)) (void)place_popup_window(app, *placement);
}

void tick(core::App& app, PopupState& state) {
  if (desktop_runtime::is_app_exiting(app)) return report(app, close_popup_window(app));
  auto& host = app.host();
  const bool exists = host.has_window(kWindow);
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return report(app, stale());
    if (inner->closing_since && exists) {
      if (state.clock->steady_now() < *inner->closing_since + kCloseLimit) return;
      // The window would not go: offers stop for this process.
      inner->offer_active = false;
      inner->closing_since.reset();
      inner.unlock();
      (void)host.hide_window(kWindow);
      (void)host.destroy_window(kWindow);
      return report(app, fail(text(texts::kCannotFinishClosing)));
    }
    if (inner->closing_since) inner->closing_since.reset();
    if (!inner->offer_active || !inner->model.candidate) return;
  }
  const auto now = state.clock->steady_now();
  const bool busy = mail_popup::is_user_busy(app);
  const bool mail_popup_active = mail_popup::is_mail_popup_active(app);
  model::UpdatePopupDecision step;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return report(app, stale());
    step = model::decide_update_popup(inner->model, now, unix_now(*state.clock), busy,
                                      mail_popup_active, false);
  }
  switch (step) {
    case model::UpdatePopupDecision::none:
    case model::UpdatePopupDecision::wait:
      return;
    case model::UpdatePopupDecision::open:
      return on_create(app, state, now);
    case model::UpdatePopupDecision::show:
      return on_show(app, state);
    case model::UpdatePopupDecision::showing:
      return on_keep(app);
    case model::UpdatePopupDecision::expire:
      return report(app, end_popup_with_deferral(app));
  }
}

void handle(core::App& app, PopupState& state, PopupCommand& command) {
  switch (command.kind) {
    case Kind::offer:
      return on_offer(app, state, std::move(command.version));
    case Kind::ready:
      return on_ready(state, command.value);
    case Kind::dismiss:
    case Kind::download: {
      Status answer = command.kind == Kind::dismiss ? on_dismiss(app, state, command.value)
                                                    : on_download(app, state, command.value);
      report(app, answer);
      if (command.reply) command.reply->set_value(std::move(answer));
      return;
    }
    case Kind::window_destroyed:
      return on_window_destroyed(app, state, command.value);
    case Kind::close:
      return report(app, close_popup_window(app));
    case Kind::wake:
      return;
  }
}

}  // namespace

Status end_popup_with_deferral(core::App& app) {
  auto* state = app.try_state<PopupState>();
  if (!state) return stale();
  std::optional<model::Deferral> deferral;
  {
    auto inner = state->inner.lock();
    if (inner.poisoned()) return stale();
    if (inner->model.candidate)
      deferral = deferral_from_now(*inner->model.candidate, *state->clock);
  }
  if (!deferral) return close_popup_window(app);
  // Kept in memory for this process even when the file cannot be written.
  const Status written = write_deferral(app, *deferral);
  if (auto recorded = record_deferral(*state, *deferral); !recorded) return recorded;
  if (auto closed = close_popup_window(app); !closed) return closed;
  return written;
}

void update_popup_worker(core::App& app, std::shared_ptr<PopupQueue> queue) {
  auto* state = app.try_state<PopupState>();
  if (!state) return;
  Timers& timers = desktop_runtime::desktop_timers(app);
  std::optional<Timers::Id> timer;
  std::uint64_t wake_number = 0;
  const auto arm = [&] {
    if (timer) timers.cancel(*timer);
    timer.reset();
    const auto wait = next_wait(*state);
    if (!wait) return;
    const std::uint64_t number = ++wake_number;
    timer = timers.after(*wait, [queue, number] {
      (void)queue->push(PopupCommand{.kind = Kind::wake, .value = number});
    });
  };
  arm();
  while (auto command = queue->pop()) {
    // A wake-up of a wait that a command already ended changes nothing.
    if (command->kind == Kind::wake && command->value != wake_number) {
      queue->done_one();
      continue;
    }
    if (command->kind == Kind::wake) {
      timer.reset();
      ++state->timed_wakes;
    }
    try {
      handle(app, *state, *command);
      tick(app, *state);
    } catch (const std::exception& failure) {
      report(app, fail(failure.what()));
    }
    arm();
    queue->done_one();
  }
  // Closed: the state goes away, and the timers with it; touch neither.
}

}  // namespace velmora::update_popup
