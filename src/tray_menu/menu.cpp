/*
 * Runs the notification-area quick menu: icon events and page commands become TrayRequest values
 * queued to one worker thread, which handles them in send order. open_tray_menu starts a new
 * generation in the shared TrayMenuRecord and queues a show. The worker builds or reuses the
 * hidden window, places it and announces the generation. It shows the window only when a matching
 * ready request arrives before the deadline; otherwise handle_timeout closes it. Handlers compare
 * each request's generation with the record, so commands for an older opening change nothing, and
 * the record's lock is released before every window call, event and send.
 */
#include "tray_menu/menu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "desktop_runtime/exit.hpp"
#include "support/thread_name.hpp"
#include "tray_menu/icon.hpp"
#include "tray_menu/status.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::tray_menu {

namespace {

using ui_language::text;

const std::string kLabel(kTrayMenuLabel);

// Errors reach the user through the main window, as the desktop runtime's error event sent only to
// the window labelled "main".
void tell_main(core::App& app, const std::string& message) {
  app.host().emit_to("main", std::string(desktop_runtime::kDesktopErrorEvent), message);
}

// Wraps from the largest value to 1, so a wrapped generation never equals 0, the record's starting
// value; e.g. 41 gives 42, max gives 1.
std::uint64_t next_generation(std::uint64_t g) {
  return g == std::numeric_limits<std::uint64_t>::max() ? 1 : g + 1;
}

// Whether generation `g` is the open one and nothing stops the menu.
bool still_current(core::App& app, std::uint64_t g) {
  auto current = current_tray_generation(app);
  return current.ok() && *current == g && !desktop_runtime::is_app_exiting(app);
}

// The window handlers run outside the worker, so the request is stamped with whatever generation
// is open at this moment; nothing is sent when none is open or the exit runs.
void send_dropping_errors(core::App& app, TrayRequestKind kind) {
  if (auto g = current_tray_generation(app); g.ok())
    (void)send_tray_request(app, TrayRequest{kind, TrayAction::open, *g});
}

// Builds the window, hidden, with the handlers that keep it for the next
// opening.
Status build_menu_window(core::App& app) {
  auto& host = app.host();
  platform::WindowSpec menu_window;
  menu_window.label = kLabel;
  menu_window.page = std::string(kTrayMenuPage);
  menu_window.title = text(ui_language::window_title(kTrayMenuLabel));
  menu_window.width = kMenuWidth;
  menu_window.height = kMenuHeight;
  menu_window.visible = false;
  menu_window.resizable = false;
  menu_window.decorations = false;
  menu_window.always_on_top = true;
  menu_window.skip_taskbar = true;
  menu_window.focus = true;
  std::string error;
  if (!host.create_window(menu_window, &error)) return fail(text(texts::kCannotBuildMenu));
  // Closing the window becomes a close request for the open generation, and the worker only hides
  // the window.
  host.on_close_requested(kLabel, [&app] {
    send_dropping_errors(app, TrayRequestKind::close);
    return true;
  });
  // A destroyed window still ends the open generation; show_generation builds a new one whenever
  // has_window reports none.
  host.on_window_event(kLabel, [&app](platform::WindowEvent event) {
    if (event == platform::WindowEvent::destroyed)
      send_dropping_errors(app, TrayRequestKind::close);
  });
  // Only a menu already shown (open, ready, not closing) is closed on focus loss; the generation
  // is read here, so this event cannot close a later opening.
  host.on_focus_lost(kLabel, [&app] {
    auto* state = app.try_state<TrayState>();
    if (!state) return;
    std::optional<std::uint64_t> g;
    {
      auto menu = state->menu.lock();
      if (menu.poisoned()) return;
      if (menu->open && menu->ready && !menu->closing) g = menu->generation;
    }
    if (g) (void)send_tray_request(app, TrayRequest{TrayRequestKind::focus_lost, {}, *g});
  });
  return {};
}

// Runs on the worker for a show request: the window is made to exist, placed from the stored
// anchor while kept hidden, and g is announced to every window; it becomes visible only in
// accept_ready.
Status show_generation(core::App& app, TrayState& state, std::uint64_t g) {
  auto& host = app.host();
  if (!host.has_window(kLabel)) {
    if (auto built = build_menu_window(app); !built.ok()) return built;
  }
  // Building can take time; if g closed or was replaced meanwhile, the window stays hidden and
  // nothing is reported.
  if (!still_current(app, g)) {
    (void)host.hide_window(kLabel);
    return {};
  }
  std::optional<TrayAnchor> anchor;
  {
    auto menu = state.menu.lock();
    if (!menu.poisoned()) anchor = menu->anchor;
  }
  if (!anchor) return fail(text(texts::kPositionMissing));
  if (auto placed = place_tray_menu(app, kLabel, *anchor); !placed.ok()) return placed;
  // Placement must not reveal the window before the page reports ready, so it is hidden again.
  if (!host.hide_window(kLabel)) return fail(text(texts::kCannotPrepare));
  host.emit_all(std::string(kTrayOpenedEvent), g);
  return {};
}

// Accepts a ready report only for the open, not-closing, not-yet-ready generation g whose deadline
// has not passed, so a late or repeated report is dropped silently. Clearing the deadline stops
// handle_timeout; the window is then shown and focused outside the lock.
void accept_ready(core::App& app, TrayState& state, std::uint64_t g) {
  bool accepted = false;
  {
    auto menu = state.menu.lock();
    if (menu.poisoned()) {
      // Unlocked before the event, so the record's lock is not held across an emit.
      menu.unlock();
      tell_main(app, text(texts::kUnavailable));
      return;
    }
    const auto now = state.clock->steady_now();
    if (!menu->closing && menu->open && menu->generation == g && !menu->ready &&
        menu->ready_deadline && now < *menu->ready_deadline) {
      menu->ready = true;
      menu->ready_deadline.reset();
      accepted = true;
    }
  }
  auto& host = app.host();
  // An exit that began after acceptance, or a missing window, leaves the menu marked ready but
  // unshown.
  if (!accepted || desktop_runtime::is_app_exiting(app) || !host.has_window(kLabel)) return;
  if (!host.show_window(kLabel)) {
    tell_main(app, text(texts::kCannotShow));
    return;
  }
  (void)host.focus_window(kLabel);
}

// sync keeps the menu open and wakes the mail check through the hook. Every other action first
// closes generation g, then records its view, and either quits or brings the main window forward
// and tells it which view to open.
void run_action(core::App& app, TrayState& state, TrayAction action, std::uint64_t g) {
  auto current = current_tray_generation(app);
  if (!current.ok() || *current != g) return;
  if (action == TrayAction::sync) {
    const auto& wake = state.hooks.request_mail_check;
    Status woken = wake ? wake(app) : Status(fail(text(texts::kCannotStartCheck)));
    if (!woken.ok()) tell_main(app, woken.error());
    return;
  }
  // A failed close stops the action, so the main window is neither shown nor navigated.
  if (auto closed = close_tray_menu(app, g); !closed.ok()) {
    tell_main(app, closed.error());
    return;
  }
  const auto view = navigation_view(action);
  if (view) {
    auto menu = state.menu.lock();
    if (menu.poisoned()) {
      menu.unlock();
      tell_main(app, text(texts::kUnavailable));
      return;
    }
    menu->navigation = std::string(*view);
  }
  if (action == TrayAction::quit) {
    (void)desktop_runtime::quit_velmra(app);
    return;
  }
  desktop_runtime::show_app_window(app);
  if (view) app.host().emit_to("main", std::string(kTrayNavigateEvent), std::string(*view));
}

// Show is dropped once g is stale; close and focus loss go through close_tray_menu, which ignores
// any g but the open one; hide_window ignores its generation.
void handle_request(core::App& app, TrayState& state, const TrayRequest& request) {
  auto& host = app.host();
  const std::uint64_t g = request.generation;
  switch (request.kind) {
    case TrayRequestKind::show:
      if (!still_current(app, g)) return;
      if (auto shown = show_generation(app, state, g); !shown.ok()) tell_main(app, shown.error());
      return;
    case TrayRequestKind::ready:
      accept_ready(app, state, g);
      return;
    case TrayRequestKind::close:
      if (auto closed = close_tray_menu(app, g); !closed.ok()) tell_main(app, closed.error());
      return;
    case TrayRequestKind::focus_lost: {
      // Unknown focus (no window, or the host cannot tell) counts as lost; only a window known to
      // hold focus stays open.
      const auto focused = host.has_window(kLabel) ? host.window_has_focus(kLabel) : std::nullopt;
      if (!focused || !*focused) (void)close_tray_menu(app, g);
      return;
    }
    case TrayRequestKind::action:
      run_action(app, state, request.action, g);
      return;
    case TrayRequestKind::hide_window:
      if (host.has_window(kLabel)) (void)host.hide_window(kLabel);
      return;
  }
}

// The deadline passed without a ready page: the generation closes and the
// user learns how to reach the program instead.
void handle_timeout(core::App& app, TrayState& state) {
  // The worker also lands here after an early poke or a cleared deadline, so the clock is checked
  // again; only an open, unready generation past its deadline is closed.
  std::optional<std::uint64_t> late;
  {
    auto menu = state.menu.lock();
    if (!menu.poisoned() && menu->open && !menu->ready && menu->ready_deadline &&
        state.clock->steady_now() >= *menu->ready_deadline)
      late = menu->generation;
  }
  if (!late) return;
  (void)close_tray_menu(app, *late);
  tell_main(app, text(texts::kNotReady));
}

}  // namespace

// Only four actions name a view; open, sync and quit give none, so run_action then shows the main
// window without navigating.
std::optional<std::string_view> navigation_view(TrayAction action) {
  switch (action) {
    case TrayAction::compose:
      return "compose";
    case TrayAction::unread:
      return "unread";
    case TrayAction::contacts:
      return "contacts";
    case TrayAction::settings:
      return "settings";
    default:
      return std::nullopt;
  }
}

std::string_view action_name(TrayAction action) {
  // Listed in TrayAction's declaration order, so the enum value indexes its name, e.g. sync (2)
  // gives "sync".
  static constexpr std::string_view names[] = {"open",     "compose",  "sync", "unread",
                                               "contacts", "settings", "quit"};
  return names[static_cast<std::size_t>(action)];
}

Result<std::uint64_t> current_tray_generation(core::App& app) {
  auto* state = app.try_state<TrayState>();
  if (!state) return fail(text(texts::kUnavailable));
  auto menu = state->menu.lock();
  if (menu.poisoned()) return fail(text(texts::kUnavailable));
  // closing counts as closed, so during the exit every generation check fails.
  if (!menu->open || menu->closing) return fail(text(texts::kAlreadyClosed));
  return menu->generation;
}

bool tray_menu_open(core::App& app) { return current_tray_generation(app).ok(); }

// Under one lock the new generation becomes open and unready, anchored at this click, with a
// deadline kReadyLimit from the state's clock. Any opening already in progress is superseded,
// because its requests no longer match.
void open_tray_menu(core::App& app, const TrayAnchor& anchor) {
  if (desktop_runtime::is_app_exiting(app)) return;
  auto* state = app.try_state<TrayState>();
  if (!state) return;
  std::uint64_t g = 0;
  {
    auto menu = state->menu.lock();
    if (menu.poisoned() || menu->closing) return;
    g = menu->generation = next_generation(menu->generation);
    menu->open = true;
    menu->ready = false;
    menu->anchor = anchor;
    menu->ready_deadline = state->clock->steady_now() + kReadyLimit;
  }
  if (auto sent = send_tray_request(app, TrayRequest{TrayRequestKind::show, {}, g}); !sent.ok())
    tell_main(app, sent.error());
}

// The first send creates the queue and worker under the sender's lock, so one worker is started.
// The queue is stored only after the thread starts, so a failed start leaves the sender empty and
// the next send tries again.
Status send_tray_request(core::App& app, const TrayRequest& request) {
  auto* state = app.try_state<TrayState>();
  if (!state) return fail(text(texts::kUnavailable));
  auto sender = state->sender.lock();
  if (sender.poisoned()) return fail(text(texts::kUnavailable));
  if (!*sender) {
    auto queue = std::make_shared<TrayRequestQueue>();
    try {
      state->worker = std::thread([&app, queue] {
        name_this_thread(thread_names::kTrayMenu);
        tray_menu_worker(app, queue);
      });
    } catch (const std::system_error&) {
      return fail(text(texts::kCannotOpenMenu));
    }
    *sender = queue;
  }
  // Fails once ~TrayState has closed the queue.
  if (!(*sender)->send(request)) return fail(text(texts::kUnavailable));
  return {};
}

void tray_menu_worker(core::App& app, std::shared_ptr<TrayRequestQueue> queue) {
  auto* found = app.try_state<TrayState>();
  if (!found) return;
  TrayState& state = *found;
  for (;;) {
    std::optional<Clock::SteadyTime> deadline;
    {
      auto menu = state.menu.lock();
      if (!menu.poisoned()) deadline = menu->ready_deadline;
    }
    std::optional<std::chrono::milliseconds> limit;
    std::optional<Timers::Id> wake;
    if (deadline) {
      // Rounded up and never negative: a deadline 1.2 ms away waits 2 ms, and one already passed
      // waits 0 and times out at once.
      limit = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                         *deadline - state.clock->steady_now()));
      // With a timer source, a poke at that moment ends the wait, so a hand-driven clock can reach
      // the deadline; the timer is cancelled however the wait ends.
      if (state.timers) wake = state.timers->after(*limit, [queue] { queue->poke(); });
    }
    TrayRequest request;
    const auto got = queue->receive(limit, request);
    if (wake) state.timers->cancel(*wake);
    // receive hands out queued requests before reporting closed, so the queue drains before the
    // thread returns.
    if (got == TrayRequestQueue::Got::closed) return;
    try {
      if (got == TrayRequestQueue::Got::timed_out) {
        handle_timeout(app, state);
      } else {
        handle_request(app, state, request);
      }
    } catch (...) {
      // A failed step never stops the thread; the deadline closes whatever it
      // left open.
    }
    // Matches receive's count for real requests only, and also runs after a throw, so wait_idle
    // can see the worker finish.
    if (got == TrayRequestQueue::Got::request) queue->handled();
  }
}

// Only the exact open generation outside the exit matches; any other g returns success without
// touching the window, so stale or repeated closes are harmless.
Status close_tray_menu(core::App& app, std::uint64_t g) {
  auto* state = app.try_state<TrayState>();
  if (!state) return fail(text(texts::kCannotClose));
  bool matched = false;
  {
    auto menu = state->menu.lock();
    if (menu.poisoned()) return fail(text(texts::kCannotClose));
    if (menu->generation == g && menu->open && !menu->closing) {
      menu->open = false;
      menu->ready = false;
      menu->ready_deadline.reset();
      matched = true;
    }
  }
  if (!matched) return {};
  auto& host = app.host();
  // A missing window counts as hidden.
  const bool hidden = !host.has_window(kLabel) || host.hide_window(kLabel);
  // The page hears of the close even when hiding failed: the generation is over.
  host.emit_to(kLabel, std::string(kTrayClosedEvent), g);
  if (!hidden) return fail(text(texts::kCannotClose));
  return {};
}

// Only a right-button release opens the menu; a left release or left double-click shows the main
// window.
void on_tray_icon_event(core::App& app, const platform::TrayEvent& event) {
  using platform::TrayEvent;
  const bool up = event.state == TrayEvent::ButtonState::up;
  if (event.kind == TrayEvent::Kind::click && event.button == TrayEvent::Button::right && up) {
    TrayAnchor anchor;
    anchor.click_x = event.x;
    anchor.click_y = event.y;
    if (event.rect) {
      anchor.x = event.rect->x;
      anchor.y = event.rect->y;
      anchor.width = event.rect->width;
      anchor.height = event.rect->height;
    } else {
      // Where the icon is cannot be told: a one-pixel icon at the pointer.
      anchor.x = std::floor(event.x);
      anchor.y = std::floor(event.y);
      anchor.width = 1;
      anchor.height = 1;
    }
    open_tray_menu(app, anchor);
    return;
  }
  const bool left_click =
      event.kind == TrayEvent::Kind::click && event.button == TrayEvent::Button::left && up;
  const bool left_double =
      event.kind == TrayEvent::Kind::double_click && event.button == TrayEvent::Button::left;
  if (left_click || left_double) desktop_runtime::show_app_window(app);
}

// Ends the open generation and sets closing in one locked step, so openings are refused until
// clear_tray_menu_closing. The closed event follows, and the hide is queued with the sender's lock
// taken only after the record's lock is released.
void close_tray_menu_for_exit(core::App& app) {
  auto* state = app.try_state<TrayState>();
  if (!state) return;
  {
    std::uint64_t g = 0;
    {
      auto menu = state->menu.lock();
      if (menu.poisoned()) return;
      menu->navigation.reset();
      menu->closing = true;
      menu->open = false;
      menu->ready = false;
      menu->ready_deadline.reset();
      g = menu->generation;
    }
    app.host().emit_to(kLabel, std::string(kTrayClosedEvent), g);
  }
  auto sender = state->sender.lock();
  // No worker yet means no request is queued; generation 0 is enough because hide_window ignores
  // it.
  if (sender.poisoned() || !*sender) return;
  (void)(*sender)->send(TrayRequest{TrayRequestKind::hide_window, {}, 0});
}

void clear_tray_menu_closing(core::App& app) {
  auto* state = app.try_state<TrayState>();
  if (!state) return;
  auto menu = state->menu.lock();
  if (!menu.poisoned()) menu->closing = false;
}

// The state is registered before the icon exists; a host failure returns the host's own error
// text.
Status create_tray_icon(core::App& app, TrayHooks hooks) {
  // A state registered before (tests bring their own) stays.
  app.manage(std::make_shared<TrayState>(std::move(hooks)));
  platform::TrayIconOptions icon;
  icon.id = std::string(ui_language::kTrayIconId);
  icon.png = tray_icon_image();
  icon.tooltip = text(ui_language::texts::kTrayTooltip);
  icon.on_event = [&app](const platform::TrayEvent& event) { on_tray_icon_event(app, event); };
  std::string error;
  if (!app.host().create_tray_icon(icon, &error)) return fail(std::move(error));
  return {};
}

void attach(desktop_runtime::DesktopNeighbours& neighbours, TrayHooks hooks) {
  // Each call passes the create function a copy of the hooks held by this lambda.
  neighbours.create_tray_icon = [hooks = std::move(hooks)](core::App& app) {
    return create_tray_icon(app, hooks);
  };
  neighbours.close_tray_menu_for_exit = close_tray_menu_for_exit;
  neighbours.clear_tray_menu_closing = clear_tray_menu_closing;
  neighbours.tray_menu_open = tray_menu_open;
  neighbours.start_tray_admission = start_tray_admission;
}

// ---- TrayRequestQueue, TrayState ----

bool TrayRequestQueue::send(const TrayRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(request);
  }
  cv_.notify_all();
  return true;
}

TrayRequestQueue::Got TrayRequestQueue::receive(std::optional<std::chrono::milliseconds> limit,
                                                TrayRequest& out) {
  std::unique_lock lock(mutex_);
  // A request, a close or a poke ends the wait.
  auto ready = [&] { return !queue_.empty() || closed_ || poked_; };
  if (limit) {
    cv_.wait_for(lock, *limit, ready);
  } else {
    cv_.wait(lock, ready);
  }
  // Cleared on every return, so one poke ends only one wait.
  poked_ = false;
  if (!queue_.empty()) {
    out = queue_.front();
    queue_.pop_front();
    // Counts requests taken but not yet reported handled; wait_idle waits for it to reach 0.
    ++in_hand_;
    return Got::request;
  }
  // With nothing queued, closed wins; a limit that ran out and a poke are both reported as
  // timed_out.
  return closed_ ? Got::closed : Got::timed_out;
}

void TrayRequestQueue::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  cv_.notify_all();
}

void TrayRequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

void TrayRequestQueue::handled() {
  {
    std::lock_guard lock(mutex_);
    if (in_hand_ > 0) --in_hand_;
  }
  cv_.notify_all();
}

bool TrayRequestQueue::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return queue_.empty() && in_hand_ == 0; });
}

TrayState::TrayState(TrayHooks h, std::shared_ptr<Clock> c, std::shared_ptr<Timers> t)
    : hooks(std::move(h)), clock(std::move(c)), timers(std::move(t)) {}

// Closing the queue lets the worker drain it and return, so the join ends; the sender's lock is
// released before joining.
TrayState::~TrayState() {
  {
    auto queue = sender.lock();
    if (*queue) (*queue)->close();
  }
  if (worker.joinable()) worker.join();
  if (admission.joinable()) admission.join();
}

}  // namespace velmora::tray_menu
