/*
 * Runs the new-mail popup's state machine on one detached worker thread. send_popup_command starts
 * the worker on first use and queues commands; mail_popup_worker pops them in order and hands each
 * to handle_popup_command, which dispatches to on_show, on_ready, on_action, on_tick or
 * on_window_gone. The shared PopupInner sits behind a PoisonLock; the handlers lock it briefly and
 * release it before calling the host. A generation ties ticks and page reports to one showing, and
 * a window token ties destroy and close news to one built window. Closing has two phases:
 * begin_closing_mail_popup sets `closing` and destroys the window, then on_window_gone clears it
 * and builds a new window if content arrived in between.
 */
#include "mail_popup/popup.hpp"

#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/runtime.hpp"
#include "support/thread_name.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_popup {

namespace {

using Kind = PopupCommand::Kind;
using ui_language::text;

// Used both for the created window and for every placement request, so the window size and the
// anchor always agree on width.
constexpr int kPopupWidth = 400;
// How long main_thread_barrier waits for the event loop before the closing is reported as
// unfinished.
constexpr auto kBarrierLimit = std::chrono::seconds(3);
// 200 rounds of 50 ms give watch_popup_window_closing about 10 seconds to see the window vanish
// before it reports failure.
constexpr int kWatchRounds = 200;
constexpr auto kWatchRound = std::chrono::milliseconds(50);

// The label as a std::string, for the host calls that take one.
const std::string kWindow(kPopupWindow);

// Null when register_popup_state has not run; each caller treats that as nothing to do or as a
// failure to start.
PopupState* popup_state(core::App& app) { return app.try_state<PopupState>(); }

// Errors of the popup go to the main window.
void report(core::App& app, const std::string& message) {
  // The worker has no caller to return errors to, so they become an event for the main window.
  app.host().emit_to("main", std::string(desktop_runtime::kDesktopErrorEvent), message);
}

bool exiting(core::App& app) { return desktop_runtime::is_app_exiting(app); }

// Runs commands strictly in queue order until pop yields nothing. An exception is turned into a
// failure, so one bad command does not end the thread, and done_one is called after every command
// whether it succeeded or not.
void mail_popup_worker(core::App& app, std::shared_ptr<PopupQueue> queue) {
  while (auto command = queue->pop()) {
    Status handled;
    try {
      handled = handle_popup_command(app, std::move(*command));
    } catch (const std::exception& failure) {
      handled = fail(failure.what());
    }
    if (!handled.ok()) report(app, handled.error());
    queue->done_one();
  }
}

// The timer does not act directly: it queues a tick carrying only the generation, so the tick runs
// on the worker in order with the other commands, and on_tick ignores it once a newer generation
// has replaced that showing.
void schedule_popup_tick(core::App& app, std::uint64_t generation, std::chrono::seconds after) {
  desktop_runtime::desktop_timers(app).after(after, [&app, generation] {
    (void)send_popup_command(app, PopupCommand{.kind = Kind::tick, .value = generation});
  });
}

// Builds the next content for a show. It merges only with a current non-preview popup whose
// deadline has not passed, and only when the incoming show is not a preview either. Counts add
// with saturation, an explicit new message replaces the old one, and the new list goes before the
// old one. Example: current count 3 shown, new count 2 non-preview gives 5.
PopupContent install_popup_content(PopupInner& inner, Clock::SteadyTime now, PopupEdge edge,
                                   PopupCommand show) {
  const bool merge =
      !show.preview && inner.current && !inner.current->preview && now < inner.current->deadline();
  PopupContent next;
  next.count = show.count;
  if (merge) {
    // Saturating add: with `before` at max-1 and show.count 5, the sum would overflow, so the
    // count stays at the maximum.
    const std::uint64_t before = inner.current->count;
    next.count = before > std::numeric_limits<std::uint64_t>::max() - show.count
                     ? std::numeric_limits<std::uint64_t>::max()
                     : before + show.count;
  }
  if (show.message) {
    next.message = mail_notifications::normalize_popup_message(std::move(*show.message));
  } else if (merge) {
    next.message = inner.current->message;
  }
  // New messages come first and the merged older ones follow; finalize_popup_list then produces
  // the final list.
  std::vector<PopupMessage> listed = std::move(show.messages);
  if (merge)
    listed.insert(listed.end(), inner.current->messages.begin(), inner.current->messages.end());
  next.messages = mail_notifications::finalize_popup_list(std::move(listed));
  // Every install gets a new generation, merged or not, so a ready, action or tick meant for the
  // replaced content no longer matches.
  next.generation = ++inner.last_generation;
  // Without an explicit message, the first listed one stands in as the single message of the
  // payload.
  if (!next.message && !next.messages.empty()) next.message = next.messages.front();
  next.preview = show.preview;
  next.edge = edge;
  next.created_at = now;
  return next;
}

// Declared ahead because begin_closing_mail_popup starts the watcher thread.
void watch_popup_window_closing(core::App& app, std::uint64_t token);

// Marks the popup as closing, records the current window token and asks the host to destroy the
// window. On success a detached watcher confirms the window is gone. On failure the flag is
// cleared again and the failure is reported.
void begin_closing_mail_popup(core::App& app) {
  auto* state = popup_state(app);
  auto& host = app.host();
  // Without a window there is nothing to close, and `closing` is left untouched.
  if (!state || !host.has_window(kWindow)) return;
  std::uint64_t token = 0;
  {
    auto inner = state->inner.lock();
    if (inner.poisoned()) return;
    inner->closing = true;
    token = inner->window_token;
  }
  if (host.destroy_window(kWindow)) {
    try {
      std::thread([&app, token] { watch_popup_window_closing(app, token); }).detach();
    } catch (const std::system_error&) {
      // The window's own destruction event still finishes the closing.
    }
    return;
  }
  {
    auto inner = state->inner.lock();
    // If a newer window was built meanwhile, its closing flag is not this call's to clear.
    if (!inner.poisoned() && inner->window_token == token) inner->closing = false;
  }
  report(app, "the notification window could not be closed");
}

// Polls every 50 ms. It stops quietly once `closing` has been cleared, the token has changed or
// the lock is poisoned. When the window is gone it queues window_closed with the token, so
// on_window_gone finishes exactly as it would for the host's destroyed event.
void watch_popup_window_closing(core::App& app, std::uint64_t token) {
  auto* state = popup_state(app);
  if (!state) return;
  for (int round = 0; round < kWatchRounds; ++round) {
    std::this_thread::sleep_for(kWatchRound);
    {
      auto inner = state->inner.lock();
      if (inner.poisoned() || !inner->closing || inner->window_token != token) return;
    }
    if (!app.host().has_window(kWindow)) {
      (void)send_popup_command(app, PopupCommand{.kind = Kind::window_closed, .value = token});
      return;
    }
  }
  report(app, text(texts::kCannotFinishClosingVelmora));
}

// The anchor's unsigned width and height are cast to int for the host rectangle.
Status place_window(core::App& app, const PopupAnchor& anchor) {
  if (!app.host().set_window_bounds(
          kWindow, platform::Rect{anchor.x, anchor.y, static_cast<int>(anchor.width),
                                  static_cast<int>(anchor.height)}))
    return fail("the notification window could not be placed");
  return {};
}

// Either sends the current content to the existing window as an event, or builds a new hidden
// window, binds its destroyed event to a fresh token and places it. The window only becomes
// visible in on_ready.
Status present_mail_popup(core::App& app, PopupState& state) {
  auto& host = app.host();
  const bool exists = host.has_window(kWindow);
  PopupContent shown;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return fail(text(texts::kCannotPrepareNotification));
    // While a close is pending and the window still exists, nothing is built; on_window_gone calls
    // this function again afterwards. If the window has already vanished, the flag is stale and is
    // cleared so a new window can be built.
    if (inner->closing) {
      // Its disappearance brings this back (WindowDestroyed or WindowClosed).
      if (exists) return {};
      inner->closing = false;
    }
    if (!inner->current) return {};
    // Copied under the lock so the payload can be written without holding it.
    shown = *inner->current;
  }
  const json::OrderedJson payload = write_mail_popup_payload(shown);
  // An existing window only receives the new payload here; it is not resized or moved.
  if (exists) {
    host.emit_to(kWindow, std::string(kMailPopupEvent), payload);
    return {};
  }

  // Example: count 3 with 2 listed messages gives 138; count 3 with exactly 1 listed gives 118.
  const int height = popup_height(shown.count, shown.messages.size());
  platform::WindowSpec popup_window;
  popup_window.label = kWindow;
  popup_window.page = std::string(kPopupPage);
  popup_window.title = text(texts::kPopupTitle);
  popup_window.width = kPopupWidth;
  popup_window.height = height;
  popup_window.visible = false;  // shown once the page is ready
  // Resizable for the program only (it has no frame to drag): GTK sizes a
  // fixed window by its page's own wish and ignores the placement's size.
  popup_window.resizable = true;
  popup_window.decorations = false;
  popup_window.always_on_top = true;
  popup_window.skip_taskbar = true;
  popup_window.focus = false;
  std::string error;
  if (!host.create_window(popup_window, &error)) return fail(std::move(error));
  std::uint64_t token = 0;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return fail(text(texts::kCannotPrepareNotification));
    // One token per built window. The destroyed handler captures it, and on_window_gone compares
    // it with window_token, so events of older windows are dropped.
    token = ++inner->window_token;
  }
  host.on_window_event(kWindow, [&app, token](platform::WindowEvent event) {
    if (event == platform::WindowEvent::destroyed)
      (void)send_popup_command(app, PopupCommand{.kind = Kind::window_destroyed, .value = token});
  });
  // If exit began while the window was being built, the new window is closed at once.
  if (exiting(app)) {
    begin_closing_mail_popup(app);
    return {};
  }
  {
    // The content may have been dropped while the window was built, for example by
    // close_mail_popup from another thread. begin_closing_mail_popup takes the same lock, so the
    // lock is released before that call.
    auto inner = state.inner.lock();
    const bool gone = inner.poisoned() || !inner->current;
    inner.unlock();
    if (gone) {
      begin_closing_mail_popup(app);
      return {};
    }
  }
  // Placed while still hidden; the window stays invisible until the page reports ready.
  auto anchor = popup_anchor_at_tray(app, kPopupWidth, height);
  if (!anchor.ok()) return anchor.failure();
  return place_window(app, *anchor);
}

// Placement runs before the content is installed, so a failure to find the notification area
// leaves the current popup unchanged. Only the edge of this anchor is kept; the window is sized
// and placed later.
Status on_show(core::App& app, PopupState& state, PopupCommand command) {
  if (exiting(app)) return {};
  auto anchor =
      popup_anchor_at_tray(app, kPopupWidth, popup_height(command.count, command.messages.size()));
  if (!anchor.ok()) return anchor.failure();
  std::uint64_t generation = 0;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return fail(text(texts::kCannotPrepareNotification));
    inner->current =
        install_popup_content(*inner, state.clock->steady_now(), anchor->edge, std::move(command));
    generation = inner->current->generation;
  }
  // If the page never reports ready, this tick finds the deadline (created_at plus 15 s) passed
  // and drops the content.
  schedule_popup_tick(app, generation, kReadyLimit);
  return present_mail_popup(app, state);
}

// Accepts one ready per generation within 15 s of its creation and starts the 8-second display by
// setting expires_at, which moves the deadline. It then places the window again, records the edge,
// sends the payload, shows the window and schedules the expiry tick.
Status on_ready(core::App& app, PopupState& state, std::uint64_t generation) {
  if (exiting(app)) return {};
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return {};
    const auto now = state.clock->steady_now();
    auto& current = inner->current;
    // A late or repeated ready changes nothing.
    if (inner->closing || !current || current->generation != generation || current->expires_at ||
        now >= current->created_at + kReadyLimit)
      return {};
    current->expires_at = now + kShownFor;
  }
  auto& host = app.host();
  if (!host.has_window(kWindow)) return {};
  // The smaller height, used when the content was dropped between the two locks.
  int height = 118;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return fail(text(texts::kCannotShowNotification));
    if (inner->current)
      height = popup_height(inner->current->count, inner->current->messages.size());
  }
  // Placed again with the current height, since a merge can change the count and list after the
  // window was built; the payload carries the new edge so the page animates from the right side.
  auto anchor = popup_anchor_at_tray(app, kPopupWidth, height);
  if (!anchor.ok()) return anchor.failure();
  json::OrderedJson payload;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return fail(text(texts::kCannotShowNotification));
    if (!inner->current) return {};
    inner->current->edge = anchor->edge;
    payload = write_mail_popup_payload(*inner->current);
  }
  if (auto placed = place_window(app, *anchor); !placed.ok()) return placed;
  host.emit_to(kWindow, std::string(kMailPopupEvent), payload);
  if (!host.show_window(kWindow)) return fail("the notification window could not be shown");
  // This tick compares against expires_at, so it drops the content 8 seconds after ready.
  schedule_popup_tick(app, generation, kShownFor);
  return {};
}

// Acts only for the current generation. The message id is sent only for a single real message (not
// a preview, count 1); otherwise it is empty. The content is reset before closing, so a later
// present finds nothing to show.
Status on_action(core::App& app, PopupState& state, std::uint64_t generation, bool open) {
  std::string id;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return {};
    auto& current = inner->current;
    if (!current || current->generation != generation) return {};
    if (!current->preview && current->count == 1 && current->message) id = current->message->id;
    current.reset();
  }
  begin_closing_mail_popup(app);
  if (open && !exiting(app)) {
    desktop_runtime::show_app_window(app);
    app.host().emit_to("main", std::string(kOpenUnreadEvent), id);
  }
  return {};
}

// Drops the content only when the tick's generation still matches and the deadline has passed. A
// merged showing has a new generation with its own ticks, so the ticks of the replaced generation
// change nothing.
Status on_tick(core::App& app, PopupState& state, std::uint64_t generation) {
  bool dropped = false;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return {};
    auto& current = inner->current;
    if (current && current->generation == generation &&
        state.clock->steady_now() >= current->deadline()) {
      current.reset();
      dropped = true;
    }
  }
  if (dropped) begin_closing_mail_popup(app);
  return {};
}

// Waits until the event loop has run everything queued before, so the shell
// has finished destroying the old window before a new one is built.
Status main_thread_barrier(core::App& app) {
  // The promise is shared with the posted closure, so if the wait times out and this function
  // returns, the closure can still set a value that exists.
  auto signal = std::make_shared<std::promise<void>>();
  auto done = signal->get_future();
  app.host().post([signal] { signal->set_value(); });
  if (done.wait_for(kBarrierLimit) != std::future_status::ready)
    return fail(text(texts::kCannotFinishClosing));
  return {};
}

// Finishes a close once the event loop has caught up. A window that still exists under the label,
// or a token that is not the latest, means the news is stale. Otherwise it clears `closing` and
// presents any content that arrived during the close.
Status on_window_gone(core::App& app, PopupState& state, std::uint64_t token) {
  if (auto barrier = main_thread_barrier(app); !barrier.ok()) return barrier;
  if (app.host().has_window(kWindow)) return {};
  bool waiting = false;
  {
    auto inner = state.inner.lock();
    if (inner.poisoned()) return fail(text(texts::kCannotCloseNotification));
    if (inner->window_token != token) return {};
    inner->closing = false;
    waiting = inner->current.has_value();
  }
  if (waiting && !exiting(app)) return present_mail_popup(app, state);
  return {};
}

}  // namespace

// Must run before any command, since every entry point looks this state up and treats its absence
// as nothing to do or as a failure.
void register_popup_state(core::App& app) { app.manage(std::make_shared<PopupState>()); }

// Example: (1, 0) gives 118; (5, 0) gives 138; (5, 1) gives 118.
int popup_height(std::uint64_t count, std::size_t listed) {
  return count >= 2 && listed != 1 ? 138 : 118;
}

// Writes count, preview, generation, edge and duration every time, and `message` and `messages`
// only when present.
json::OrderedJson write_mail_popup_payload(const PopupContent& content) {
  json::OrderedJson out = json::OrderedJson::object();
  out["count"] = content.count;
  out["preview"] = content.preview;
  out["generation"] = content.generation;
  out["edge"] = serialize_popup_edge(content.edge);
  out["durationMs"] = kPopupDurationMs;
  if (content.message)
    out["message"] = mail_notifications::popup_message_to_value(*content.message);
  if (!content.messages.empty()) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& m : content.messages)
      list.push_back(mail_notifications::popup_message_to_value(m));
    out["messages"] = std::move(list);
  }
  return out;
}

// The worker lock makes concurrent senders start one thread at most. The queue is stored only
// after the thread was created, so if creation fails the next send tries again.
Status send_popup_command(core::App& app, PopupCommand command) {
  auto* state = popup_state(app);
  if (!state) return fail(text(texts::kCannotStartNotification));
  auto worker = state->worker.lock();
  if (worker.poisoned()) return fail(text(texts::kCannotStartNotification));
  if (!*worker) {
    auto queue = std::make_shared<PopupQueue>();
    try {
      // The detached thread holds `app` by reference, so the app must outlive it.
      std::thread([&app, queue] {
        name_this_thread(thread_names::kMailPopup);
        mail_popup_worker(app, queue);
      }).detach();
    } catch (const std::system_error&) {
      return fail(text(texts::kCannotStartNotification));
    }
    *worker = std::move(queue);
  }
  // A worker that is gone takes nothing; the command is dropped.
  if (!(*worker)->push(std::move(command))) return fail(text(texts::kCannotStartNotification));
  return {};
}

Status show_mail_popup(core::App& app, std::uint64_t count, bool preview,
                       std::vector<PopupMessage> messages, std::optional<PopupMessage> message) {
  // A count of zero queues nothing and is not an error.
  if (count == 0) return {};
  return send_popup_command(app, PopupCommand{.kind = Kind::show,
                                              .messages = std::move(messages),
                                              .message = std::move(message),
                                              .count = count,
                                              .preview = preview});
}

// The content is reset right away, so a ready or present that runs before the queued close finds
// nothing to show.
void close_mail_popup(core::App& app) {
  if (auto* state = popup_state(app)) {
    auto inner = state->inner.lock();
    if (!inner.poisoned()) inner->current.reset();
  }
  if (auto sent = send_popup_command(app, PopupCommand{.kind = Kind::close}); !sent.ok())
    report(app, sent.error());
}

// Without registered state every command is ignored and reported as success.
Status handle_popup_command(core::App& app, PopupCommand command) {
  auto* state = popup_state(app);
  if (!state) return {};
  switch (command.kind) {
    case Kind::show:
      return on_show(app, *state, std::move(command));
    case Kind::ready:
      return on_ready(app, *state, command.value);
    case Kind::dismiss:
      return on_action(app, *state, command.value, false);
    case Kind::open:
      return on_action(app, *state, command.value, true);
    case Kind::tick:
      return on_tick(app, *state, command.value);
    // Both kinds share one path; the token carried in `value` decides whether the news is current.
    case Kind::window_destroyed:
    case Kind::window_closed:
      return on_window_gone(app, *state, command.value);
    case Kind::close:
      begin_closing_mail_popup(app);
      return {};
  }
  return {};
}

}  // namespace velmora::mail_popup
