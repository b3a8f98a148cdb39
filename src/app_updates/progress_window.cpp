#include "app_updates/progress_window.hpp"

#include "app_updates/texts.hpp"
#include "desktop_runtime/exit.hpp"
#include "ui_language/ui_language.hpp"
#include "window_bounds/window_bounds.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

// Serialises the openings of the window, so that at most one is ever built.
struct UpdateWindowLock {
  PoisonMutex lock;
};

void announce_visible(core::App& app, bool visible) {
  app.host().emit_all(std::string(kUpdateWindowVisibleEvent), json::Json(visible));
}

platform::WindowSpec progress_window_description() {
  platform::WindowSpec window;
  window.label = std::string(kProgressWindowLabel);
  window.page = std::string(kProgressWindowPage);
  window.title = text(texts::kProgressWindowTitle);
  window.width = kProgressWindowWidth;
  window.height = kProgressWindowHeight;
  window.min_width = kProgressWindowMinWidth;
  window.min_height = kProgressWindowMinHeight;
  window.visible = false;
  return window;
}

// Builds the window once (hidden, fitted, its geometry watched), then fits,
// shows and focuses it; called under the window lock.
Status show_progress_window(core::App& app) {
  auto& host = app.host();
  const std::string label(kProgressWindowLabel);
  if (!host.has_window(label)) {
    std::string error;
    if (!host.create_window(progress_window_description(), &error)) return fail(std::move(error));
    host.on_close_requested(label, [&app] { return on_update_progress_window_event(app); });
    if (auto fitted = window_bounds::fit_window_to_monitors(app, label, true); !fitted.ok())
      return fitted;
    window_bounds::watch_window_geometry(app, label);
  }
  if (auto fitted = window_bounds::fit_window_to_monitors(app, label, false); !fitted.ok())
    return fitted;
  if (!host.show_window(label)) return fail("failed to show the window `" + label + "`");
  announce_visible(app, true);
  (void)host.focus_window(label);
  return {};
}

}  // namespace

Status check_update_attempt(UpdateManager& manager, std::string_view run_id, UpdatePhase expected) {
  auto s = manager.state.lock();
  if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
  if (s->status.runId != run_id || s->status.status != expected)
    return fail(text(texts::kAttemptNotCurrent));
  return {};
}

Status open_update_progress_window(core::App& app) {
  if (desktop_runtime::is_app_exiting(app)) return fail(text(texts::kSavingBeforeQuitting));
  // Window work waits for the event loop, so the lock held across it must
  // never be taken there.
  if (app.host().in_event_loop()) return fail(std::string(texts::kUpdateWindowUnavailable));
  auto& window_lock =
      app.state_or_create<UpdateWindowLock>([] { return std::make_shared<UpdateWindowLock>(); });
  auto held = window_lock.lock.lock();
  if (held.poisoned()) return fail(std::string(texts::kUpdateWindowUnavailable));
  return show_progress_window(app);
}

bool on_update_progress_window_event(core::App& app) {
  announce_visible(app, false);
  (void)app.host().hide_window(std::string(kProgressWindowLabel));
  return true;
}

}  // namespace velmora::app_updates
