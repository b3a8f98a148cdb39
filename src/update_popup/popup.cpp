/*
 * Runs the update popup's window side: it registers the shared PopupState, lazily starts the
 * controller thread that reads the command queue, and offers public entry points that only update
 * the model and enqueue commands. The controller calls the placement, create, place and close
 * helpers. These take the `inner` and `worker` locks in short, separate scopes and never hold one
 * while calling out to the host. Window generations tie each destroyed event to the window it came
 * from, so the controller can tell an old window from the current one. Failures of the entry
 * points are sent to the main window as desktop error events.
 */
#include "update_popup/popup.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "app_updates/manager.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/runtime.hpp"
#include "mail_popup/placement.hpp"
#include "support/thread_name.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::update_popup {

namespace {

using ui_language::text;
using Kind = PopupCommand::Kind;

const std::string kWindow(update_popup_model::kUpdatePopupWindow);

void report_to_main(core::App& app, const std::string& message) {
  app.host().emit_to("main", std::string(desktop_runtime::kDesktopErrorEvent), message);
}

}  // namespace

// Closing the queue makes the detached controller end, since it holds the queue only through its
// own shared_ptr.
PopupState::~PopupState() {
  auto queue = worker.lock();
  if (*queue) (*queue)->close();
}

// The link lets update publication call offer_update_popup without depending on this module
// directly.
void register_update_popup_state(core::App& app, std::shared_ptr<Clock> clock) {
  app.manage(std::make_shared<PopupState>(std::move(clock)));
  app.manage(std::make_shared<app_updates::UpdatePopupLink>(
      app_updates::UpdatePopupLink{offer_update_popup}));
}

// The worker lock stays held while the thread starts and the command is pushed. A second sender
// therefore cannot start a second controller. If std::thread throws, no queue is stored and the
// next call tries again.
Status send_popup_command(core::App& app, PopupCommand command) {
  auto* state = app.try_state<PopupState>();
  if (!state) return fail(text(texts::kCannotStart));
  auto worker = state->worker.lock();
  if (worker.poisoned()) return fail(text(texts::kStale));
  if (!*worker) {
    auto queue = std::make_shared<PopupQueue>();
    try {
      // The thread captures `app` by reference and the queue by shared_ptr; it is detached and
      // ends when the queue is closed.
      std::thread([&app, queue] {
        name_this_thread(thread_names::kUpdatePopup);
        update_popup_worker(app, queue);
      }).detach();
    } catch (const std::system_error&) {
      return fail(text(texts::kCannotStart));
    }
    *worker = std::move(queue);
  }
  // A false push means the queue was already closed, so the command is reported as stale rather
  // than lost silently.
  if (!(*worker)->push(std::move(command))) return fail(text(texts::kStale));
  return {};
}

// An empty version clears the candidate and is forwarded only to a controller that already runs.
// Withdrawing an offer never starts the thread.
void offer_update_popup(core::App& app, const std::optional<std::string>& version) {
  auto* state = app.try_state<PopupState>();
  if (!state) return;
  if (!version) {
    {
      auto inner = state->inner.lock();
      if (!inner.poisoned()) update_popup_model::set_update_popup_candidate(inner->model, {});
    }
    // This lock is released at the end of the block, before send_popup_command takes it again.
    auto worker = state->worker.lock();
    if (worker.poisoned() || !*worker) return;
  }
  if (auto sent = send_popup_command(app, PopupCommand{.kind = Kind::offer, .version = version});
      !sent)
    report_to_main(app, sent.error());
}

// The candidate is cleared first, so the model drops the offer even if no controller ever started
// or the close command cannot be sent.
void close_update_popup(core::App& app) {
  auto* state = app.try_state<PopupState>();
  if (!state) return;
  {
    auto inner = state->inner.lock();
    if (!inner.poisoned()) update_popup_model::set_update_popup_candidate(inner->model, {});
  }
  {
    auto worker = state->worker.lock();
    if (worker.poisoned() || !*worker) return;
  }
  if (auto sent = send_popup_command(app, PopupCommand{.kind = Kind::close}); !sent)
    report_to_main(app, sent.error());
}

// Starts from the tray anchor and finds the monitor holding its centre. It moves the popup
// vertically by the scaled tray offset, away from the tray edge. Example: a scale of 1.25 gives
// ceil(146 × 1.25) = 183 physical pixels.
Result<PopupPlacement> compute_popup_placement(core::App& app) {
  auto anchor = mail_popup::popup_anchor_at_tray(app, kPopupWidth, kPopupHeight);
  if (!anchor) return anchor.failure();
  // The sums are done in 64 bits, so adding width or height to a coordinate near the int32 limit
  // cannot overflow.
  const std::int64_t cx = std::int64_t{anchor->x} + anchor->width / 2;
  const std::int64_t cy = std::int64_t{anchor->y} + anchor->height / 2;
  std::optional<platform::Monitor> monitor;
  for (const auto& m : app.host().monitors()) {
    const auto& g = m.geometry;
    if (cx >= g.x && cx < std::int64_t{g.x} + g.width && cy >= g.y &&
        cy < std::int64_t{g.y} + g.height) {
      monitor = m;
      break;
    }
  }
  // An anchor whose centre lies on no monitor cannot be placed, and this is reported as stale.
  if (!monitor) return fail(text(texts::kStale));
  const double scale = monitor->scale;
  const std::int64_t offset = std::isfinite(scale) && scale > 0
                                  ? static_cast<std::int64_t>(std::ceil(kTrayOffset * scale))
                                  : static_cast<std::int64_t>(kTrayOffset);
  const auto& work = monitor->work_area;
  // A top tray moves the popup down and a bottom tray moves it up. For a side tray it moves down
  // when the anchor's centre is above the middle of the work area.
  bool down = anchor->edge == PopupEdge::top;
  if (anchor->edge == PopupEdge::left || anchor->edge == PopupEdge::right)
    down = cy < std::int64_t{work.y} + work.height / 2;
  const std::int64_t y = std::int64_t{anchor->y} + (down ? offset : -offset);

  PopupPlacement placement{anchor->x, 0, anchor->width, anchor->height, anchor->edge};
  const bool fits_32 = y >= std::numeric_limits<std::int32_t>::min() &&
                       y <= std::numeric_limits<std::int32_t>::max();
  const bool inside =
      anchor->x >= work.x && y >= work.y &&
      std::int64_t{anchor->x} + anchor->width <= std::int64_t{work.x} + work.width &&
      y + anchor->height <= std::int64_t{work.y} + work.height;
  // Without an edge the placement means "does not fit". y stays 0 when it does not fit in 32 bits.
  if (!fits_32 || !inside) placement.edge.reset();
  if (fits_32) placement.y = static_cast<std::int32_t>(y);
  return placement;
}

Result<std::filesystem::path> popup_deferral_path(core::App& app) {
  auto dir = app.app_data_dir();
  if (!dir || dir->empty()) return fail(text(texts::kCannotLocate));
  return *dir / update_popup_model::kDeferralFile;
}

update_popup_model::Deferral deferral_from_now(const std::string& version, Clock& clock) {
  // Seconds are taken by truncating division and clamped at 0. For example, 5,500 ms gives 5, and
  // a negative clock gives 0.
  const std::int64_t now = std::max<std::int64_t>(0, clock.unix_millis() / 1000);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t span = update_popup_model::kDeferralSeconds;
  // The sum saturates at the int64 maximum instead of overflowing.
  return {1, version, now > kMax - span ? kMax : now + span};
}

namespace {

// Width and height are unsigned. Values above INT_MAX are capped so the cast to int cannot turn
// negative.
platform::Rect bounds_of(const PopupPlacement& placement) {
  constexpr std::uint32_t kIntMax = std::numeric_limits<int>::max();
  return {placement.x, placement.y, static_cast<int>(std::min(placement.width, kIntMax)),
          static_cast<int>(std::min(placement.height, kIntMax))};
}

}  // namespace

Status place_popup_window(core::App& app, const PopupPlacement& placement) {
  if (!app.host().set_window_bounds(kWindow, bounds_of(placement)))
    return fail("the update notification window could not be placed");
  return {};
}

// It refuses to create a second window under the same label, and the new window starts hidden.
Status create_popup_window(core::App& app, const PopupPlacement& placement) {
  auto* state = app.try_state<PopupState>();
  if (!state) return fail(text(texts::kStale));
  auto& host = app.host();
  if (host.has_window(kWindow)) return fail(text(texts::kStale));
  platform::WindowSpec window;
  window.label = kWindow;
  window.page = std::string(update_popup_model::kUpdatePopupPage);
  window.title = text(texts::kTitle);
  window.width = kPopupWidth;
  window.height = kPopupHeight;
  window.visible = false;  // shown by the controller once the page has rendered
  // Resizable for the program only (it has no frame to drag): GTK sizes a
  // fixed window by its page's own wish and ignores the placement's size.
  window.resizable = true;
  window.decorations = false;
  window.always_on_top = true;
  window.skip_taskbar = true;
  window.focus = false;
  std::string error;
  if (!host.create_window(window, &error)) return fail(std::move(error));
  std::uint64_t generation = 0;
  {
    auto inner = state->inner.lock();
    if (inner.poisoned()) return fail(text(texts::kStale));
    // Each window gets a new generation. The destroyed handler sends its own number, so the
    // controller can ignore the destruction of an earlier window.
    generation = ++inner->window_generation;
  }
  host.on_window_event(kWindow, [&app, generation](platform::WindowEvent event) {
    if (event == platform::WindowEvent::destroyed)
      (void)send_popup_command(app,
                               PopupCommand{.kind = Kind::window_destroyed, .value = generation});
  });
  // The popup may have expired, or the app may have started exiting, while the window was being
  // created. In that case the new window is closed instead of placed.
  bool live = false;
  if (!desktop_runtime::is_app_exiting(app)) {
    auto inner = state->inner.lock();
    live = !inner.poisoned() &&
           update_popup_model::current_update_popup(inner->model, state->clock->steady_now());
  }
  if (!live) return close_popup_window(app);
  return place_popup_window(app, placement);
}

// A missing window counts as closed. A close already in progress is not repeated. The generation
// and start time recorded here let the controller time out and match the destroyed event.
Status close_popup_window(core::App& app) {
  auto* state = app.try_state<PopupState>();
  if (!state) return fail(text(texts::kStale));
  auto& host = app.host();
  if (!host.has_window(kWindow)) return {};
  {
    auto inner = state->inner.lock();
    if (inner.poisoned()) return fail(text(texts::kStale));
    if (inner->closing_since) return {};
    inner->closing_generation = inner->window_generation;
    inner->closing_since = state->clock->steady_now();
  }
  if (host.destroy_window(kWindow)) return {};
  (void)host.hide_window(kWindow);
  return fail("the update notification window could not be closed");
}

}  // namespace velmora::update_popup
