/*
 * Fits a window's outer rectangle into its monitor's work area and gives it a minimum inner size
 * scaled by the monitor's factor. The fit runs on the event loop: directly when already there,
 * otherwise posted there with a wait of up to 30 s. fit_on_loop reads the window state and picks
 * its monitor, falling back to the primary one. It turns the logical minimum into physical pixels
 * and applies it only when it differs from the pair recorded in MinimumSizes. It then computes the
 * new outer rectangle with fit_rect_to_work_area and sets size before position. The watcher feeds
 * window events into a Channel read by a detached thread, which posts a re-fit once 180 ms pass
 * with no further event; a destroyed event or the channel closing ends the thread.
 */
#include "window_bounds/window_bounds.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ui_language/ui_language.hpp"

namespace velmora::window_bounds {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Saturates into the 32-bit unsigned range: -5 gives 0, 5,000,000,000 gives 4,294,967,295, and
// anything in between is kept.
std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(v), kU32Max));
}

// Physical pixels for a logical length; `!(v > 0)` also catches NaN, so a bad scale yields 0
// rather than undefined conversion. For example, 620 × 1.25 = 775 and 540 × 1.5 = 810.
std::uint32_t scaled(double logical, double scale) {
  const double v = std::round(logical * scale);  // halves away from zero
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(kU32Max)) return static_cast<std::uint32_t>(kU32Max);
  return static_cast<std::uint32_t>(v);
}

struct Axis {
  std::int64_t pos;
  std::uint32_t size;
};

// One axis of the fit. The target starts at 90 % of the area on first placement, or the whole area
// otherwise, then is raised to min_size, cut to the area, kept at least 1, and finally cut to the
// current size, so the window never grows here (even when that leaves it below min_size). Example:
// area 0..1920, first placement, current 2500 gives target 1728, spare 192, pos 96. Not first,
// current 1000 at 1500 gives target 1000, spare 920, pos clamped to 920.
Axis fit_axis(std::int64_t area_pos, std::uint32_t area_size, std::int64_t current_pos,
              std::uint32_t current_size, std::uint32_t min_size, bool first) {
  // The area times 9 is computed in 64 bits and capped at the 32-bit maximum before dividing, so
  // the division never overflows.
  std::uint64_t target =
      first ? std::min<std::uint64_t>(std::uint64_t(area_size) * 9, kU32Max) / 10 : area_size;
  target = std::max<std::uint64_t>(target, min_size);
  target = std::min<std::uint64_t>(target, area_size);
  target = std::max<std::uint64_t>(target, 1);
  target = std::min<std::uint64_t>(target, current_size);
  const std::uint64_t spare = area_size > target ? area_size - target : 0;
  std::int64_t pos;
  if (first) {
    pos = area_pos + static_cast<std::int64_t>(spare / 2);
  } else {
    pos = std::clamp<std::int64_t>(current_pos, area_pos,
                                   area_pos + static_cast<std::int64_t>(spare));
  }
  return {pos, static_cast<std::uint32_t>(target)};
}

// Saturating narrowing, so positions outside the int32 range land on its ends instead of wrapping.
std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Must run on the event-loop thread; window-state reads and setters are issued from here only.
// Returns success without touching a minimised, maximised or full-screen window.
Status fit_on_loop(core::App& app, const std::string& label, bool first_placement) {
  auto& host = app.host();
  auto state = host.window_state(label);
  if (!state) return fail("the window `" + label + "` cannot be read");
  if (state->minimized || state->maximized || state->fullscreen) return {};

  // A window that reports no monitor is fitted to the primary one; with no primary either, nothing
  // is done.
  std::optional<platform::Monitor> monitor = state->monitor;
  if (!monitor) {
    for (const auto& m : host.monitors()) {
      if (m.primary) {
        monitor = m;
        break;
      }
    }
  }
  if (!monitor) return {};
  const auto& wa = monitor->work_area;
  if (wa.width <= 0 || wa.height <= 0) return {};

  // Frame sizes are outer minus inner, never negative. For example, outer 1016×739 with inner
  // 1000×708 gives a frame of 16×31.
  const std::int64_t wo = std::max(state->outer.width, 0), ho = std::max(state->outer.height, 0);
  const std::int64_t fw = std::max<std::int64_t>(wo - state->inner_width, 0);
  const std::int64_t fh = std::max<std::int64_t>(ho - state->inner_height, 0);

  const LogicalSize logical = minimum_window_size(label);
  const std::uint32_t scaled_w = scaled(logical.width, monitor->scale);
  const std::uint32_t scaled_h = scaled(logical.height, monitor->scale);
  // The scaled minimum, but no wider than the work area minus the frame, and at least 1. On a
  // 700-wide area with a 16 frame, a scaled 775 becomes 684.
  const std::uint32_t min_w =
      std::max<std::uint32_t>(std::min<std::uint32_t>(clamp_u32(wa.width - fw), scaled_w), 1);
  const std::uint32_t min_h =
      std::max<std::uint32_t>(std::min<std::uint32_t>(clamp_u32(wa.height - fh), scaled_h), 1);

  {
    // MinimumSizes may be absent: then the minimum is set on every fit and nothing is recorded. A
    // poisoned lock is cleared and used rather than failing the fit.
    auto* sizes = app.try_state<MinimumSizes>();
    std::optional<decltype(sizes->applied.lock())> guard;
    if (sizes) {
      guard.emplace(sizes->applied.lock());
      if (guard->poisoned()) guard->clear_poison();
    }
    // The host call is skipped only on a re-fit whose recorded pair for this label equals the new
    // one; first placement always applies it.
    const bool same = sizes && !first_placement && [&] {
      auto it = (**guard).find(label);
      return it != (**guard).end() && it->second == std::make_pair(min_w, min_h);
    }();
    if (!same) {
      if (!host.set_window_min_inner_size(
              label, static_cast<int>(std::min<std::uint32_t>(min_w, INT32_MAX)),
              static_cast<int>(std::min<std::uint32_t>(min_h, INT32_MAX)))) {
        return fail("the minimum size of the window `" + label + "` cannot be set");
      }
      // Recorded only after the host accepted it, so a failed set is tried again on the next fit.
      if (sizes) (**guard)[label] = {min_w, min_h};
    }
  }

  // The fit works on outer sizes, so the inner minimum is passed with the frame added back.
  const Bounds area{wa.x, wa.y, clamp_u32(wa.width), clamp_u32(wa.height)};
  const Bounds current{state->outer.x, state->outer.y, clamp_u32(wo), clamp_u32(ho)};
  const Bounds next = fit_rect_to_work_area(area, current, clamp_u32(std::int64_t(min_w) + fw),
                                            clamp_u32(std::int64_t(min_h) + fh), first_placement);
  if (next.width != current.width || next.height != current.height) {
    // The host takes inner sizes: outer minus frame, at least 1, clamped into int32.
    const auto inner_w = std::max<std::int64_t>(std::int64_t(next.width) - fw, 1);
    const auto inner_h = std::max<std::int64_t>(std::int64_t(next.height) - fh, 1);
    if (!host.set_window_inner_size(label, to_i32(inner_w), to_i32(inner_h))) {
      return fail("the size of the window `" + label + "` cannot be set");
    }
  }
  if (next.x != current.x || next.y != current.y) {
    if (!host.set_window_position(label, next.x, next.y)) {
      return fail("the position of the window `" + label + "` cannot be set");
    }
  }
  return {};
}

// The watcher's message channel: false = the geometry may have changed,
// true = the window is gone.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<bool> messages;
  bool closed = false;

  // Each message wakes every waiter; the watcher thread is the one reader.
  void send(bool gone) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(gone);
    }
    changed.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }
  // The next message; none when the channel is closed or nothing came in time.
  enum class Got { change, gone, timeout };
  // With no limit, this waits until a message arrives or the channel closes. Queued messages are
  // handed out before closure is reported, and a closed, empty channel reads as gone.
  Got receive(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex);
    auto ready = [&] { return !messages.empty() || closed; };
    if (limit) {
      if (!changed.wait_for(lock, *limit, ready)) return Got::timeout;
    } else {
      changed.wait(lock, ready);
    }
    if (messages.empty()) return Got::gone;  // closed
    const bool gone = messages.front();
    messages.pop_front();
    return gone ? Got::gone : Got::change;
  }
};

// Closes the channel when the last handler copy (the sender) goes.
struct Sender {
  // Shared by the host's copies of the event handler; when the last copy is released, the
  // destructor closes the channel, ending the watcher thread.
  explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel->close(); }
  std::shared_ptr<Channel> channel;
};

// Re-fits run with first_placement false and report nothing to a caller; a failure is only written
// to stderr with the localized prefix.
void refit_window(core::App& app, const std::string& label) {
  const Status status = fit_on_loop(app, label, false);
  if (!status.ok()) {
    const std::string line =
        ui_language::text(texts::kCouldNotResize) + ": " + status.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

// Any label not listed here gets 620×540.
LogicalSize minimum_window_size(std::string_view label) {
  if (label == "app-update-progress") return {360, 420};
  if (label == "compose") return {480, 520};
  if (label == "splash") return {280, 190};
  return {620, 540};
}

Bounds fit_rect_to_work_area(const Bounds& area, const Bounds& current, std::uint32_t min_width,
                             std::uint32_t min_height, bool first_placement) {
  const Axis x = fit_axis(area.x, area.width, current.x, current.width, min_width, first_placement);
  const Axis y =
      fit_axis(area.y, area.height, current.y, current.height, min_height, first_placement);
  return {to_i32(x.pos), to_i32(y.pos), x.size, y.size};
}

// The promise is shared with the posted task, so that task can still set it after the caller
// stopped waiting at 30 s.
Status fit_window_to_monitors(core::App& app, const std::string& label, bool first_placement) {
  auto& host = app.host();
  if (host.in_event_loop()) return fit_on_loop(app, label, first_placement);
  // Hand the whole fit to the event loop and wait for it there; no lock is
  // held while waiting, so the loop is free to take MinimumSizes itself.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  host.post([&app, label, first_placement, done] {
    done->set_value(fit_on_loop(app, label, first_placement));
  });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return fail("the event loop did not answer");
  }
  return result.get();
}

// The thread holds the channel but not the Sender; holding the Sender would keep the channel open
// after the handler is dropped.
void watch_window_geometry(core::App& app, const std::string& label) {
  auto channel = std::make_shared<Channel>();
  auto sender = std::make_shared<Sender>(channel);
  const bool watching = app.host().on_window_event(label, [sender](platform::WindowEvent event) {
    sender->channel->send(event == platform::WindowEvent::destroyed);
  });
  // When the host will not register the handler, no thread is started.
  if (!watching) return;
  std::thread([&app, label, channel] {
    using namespace std::chrono_literals;
    for (;;) {
      // Blocks with no timeout until the first change; a destroyed event or closure ends the
      // thread.
      if (channel->receive(std::nullopt) != Channel::Got::change) return;
      // Every further event within 180 ms restarts the wait, so a drag or resize produces one
      // re-fit after it settles.
      for (;;) {
        const auto got = channel->receive(180ms);
        if (got == Channel::Got::gone) return;
        if (got == Channel::Got::timeout) break;
      }
      app.host().post([&app, label] { refit_window(app, label); });
    }
  }).detach();
}

}  // namespace velmora::window_bounds
