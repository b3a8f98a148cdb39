#pragma once
// Keeps windows inside the work area of their monitor and never smaller than a
// per-window minimum that follows the monitor's scale factor: one fit on
// demand, and a watcher that re-fits a window 180 ms after it was last moved,
// resized, focused or moved to a monitor with another scale.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/app.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::window_bounds {

// Minimum inner size of a window, logical pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;
};
LogicalSize minimum_window_size(std::string_view label);

// Physical pixels.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The new outer rectangle of a window: never larger than it is, at least the
// minimum (unless the area is smaller), inside the area; centred and at most
// 90 % of the area on first placement.
Bounds fit_rect_to_work_area(const Bounds& area, const Bounds& current, std::uint32_t min_width,
                             std::uint32_t min_height, bool first_placement);

// The minimum last applied to each window label (physical pixels), so that a
// re-fit does not apply the same minimum again.
struct MinimumSizes {
  PoisonLock<std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>> applied;
};

// Fits one window to its monitor. Runs on the event-loop thread; called from
// another thread it hands itself over there and waits (holding no lock).
// Nothing happens for a minimised, maximised or full-screen window, or when no
// monitor can be found.
Status fit_window_to_monitors(core::App& app, const std::string& label, bool first_placement);

// Starts the geometry watcher of a window (one thread per window, ending with it).
void watch_window_geometry(core::App& app, const std::string& label);

namespace texts {
inline constexpr BiText kCouldNotResize{"Nie udało się dopasować okna",
                                        "Could not resize the window"};
}

}  // namespace velmora::window_bounds
