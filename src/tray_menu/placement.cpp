/*
 * Computes and applies the quick menu's window rectangle. place_tray_menu picks a monitor from the
 * pointer, passes its work area and scale to compute_menu_placement, then sizes and moves the
 * window. The computation rounds and saturates every input into 64-bit integers, so huge or NaN
 * coordinates cannot overflow, and its result lies inside the work area.
 */
#include "tray_menu/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui_language/ui_language.hpp"

namespace velmora::tray_menu {

namespace {

using ui_language::text;

// Rounds halves away from zero and saturates to [lo, hi].
std::int64_t round_within(double value, double lo, double hi) {
  // NaN gives 0 and out-of-range values saturate, e.g. 3e10 in the int32 range gives 2147483647;
  // -2.5 rounds to -3.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= lo) return static_cast<std::int64_t>(lo);
  if (r >= hi) return static_cast<std::int64_t>(hi);
  return static_cast<std::int64_t>(r);
}

constexpr double kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr double kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr double kUint32Max = std::numeric_limits<std::uint32_t>::max();

std::int64_t to_int32_range(std::int64_t value) {
  return std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

// Half-open, so right and bottom edges belong to the neighbour; summed in double so x + width
// cannot overflow.
bool contains(const platform::Rect& area, double x, double y) {
  return x >= area.x && y >= area.y && x < static_cast<double>(area.x) + area.width &&
         y < static_cast<double>(area.y) + area.height;
}

}  // namespace

MenuPlacement compute_menu_placement(const TrayAnchor& anchor, const platform::Rect& work_area,
                                     double f) {
  const std::int64_t wx = work_area.x;
  const std::int64_t wy = work_area.y;
  // Zero or negative sizes become 1, so the clamps below keep lo ≤ hi.
  const std::int64_t ww = std::max<std::int64_t>(work_area.width, 1);
  const std::int64_t wh = std::max<std::int64_t>(work_area.height, 1);

  std::int64_t x = 0, y = 0, w = 0, h = 0;
  if (anchor.position_logical) {
    x = round_within(anchor.x * f, kInt32Min, kInt32Max);
    y = round_within(anchor.y * f, kInt32Min, kInt32Max);
  } else {
    x = round_within(anchor.x, kInt32Min, kInt32Max);
    y = round_within(anchor.y, kInt32Min, kInt32Max);
  }
  if (anchor.size_logical) {
    w = round_within(anchor.width * f, 0, kUint32Max);
    h = round_within(anchor.height * f, 0, kUint32Max);
  } else {
    w = round_within(anchor.width, 0, kUint32Max);
    h = round_within(anchor.height, 0, kUint32Max);
  }

  // A NaN, infinite or non-positive factor uses 1; e.g. 1.5 makes the menu 378×450 with a 12-pixel
  // gap, capped at the work area's size.
  const double s = (std::isfinite(f) && f > 0) ? std::clamp(f, 0.25, 8.0) : 1.0;
  const std::int64_t mw = std::clamp<std::int64_t>(std::llround(kMenuWidth * s), 1, ww);
  const std::int64_t mh = std::clamp<std::int64_t>(std::llround(kMenuHeight * s), 1, wh);
  const std::int64_t g = std::llround(kMenuGap * s);

  // Scale 1, work area 0,0,1920×1040, icon 1800,1050,24×24: centre (1812, 1062); cy ≥ 1040 gives
  // top 1040-8-300 = 732 and left 1812-126 = 1686, clamped to 1920-252 = 1668.
  const std::int64_t cx = x + w / 2;
  const std::int64_t cy = y + h / 2;
  std::int64_t left = cx - mw / 2;
  std::int64_t top = 0;

  const std::int64_t at_top = wy + g;
  const std::int64_t at_bottom = wy + wh - g - mh;
  // An icon above or below the work area puts the menu at that edge, centred on the icon;
  // otherwise it is centred vertically on the icon, and a left or right panel moves it sideways.
  if (cy < wy) {
    top = at_top;
  } else if (cy >= wy + wh) {
    top = at_bottom;
  } else {
    top = cy - mh / 2;
    if (cx < wx) {
      left = wx + g;
    } else if (cx >= wx + ww) {
      left = wx + ww - g - mw;
    } else {
      // The icon sits inside the work area: the nearest edge decides, the
      // earlier of top, bottom, left, right on a tie.
      const std::int64_t distances[] = {std::abs(wy - cy), std::abs(wy + wh - cy),
                                        std::abs(wx - cx), wx + ww - cx};
      const auto nearest =
          std::min_element(std::begin(distances), std::end(distances)) - std::begin(distances);
      switch (nearest) {
        case 0:
          top = at_top;
          break;
        case 1:
          top = at_bottom;
          break;
        case 2:
          left = wx + g;
          break;
        default:
          left = wx + ww - g - mw;
          break;
      }
    }
  }
  // mw ≤ ww and mh ≤ wh make these ranges valid, so the whole menu ends inside the work area.
  left = std::clamp(left, wx, wx + ww - mw);
  top = std::clamp(top, wy, wy + wh - mh);
  return {left, top, mw, mh};
}

// The first monitor holding the click wins; failing that, the first primary; neither gives
// nullopt.
std::optional<platform::Monitor> monitor_for_click(const std::vector<platform::Monitor>& monitors,
                                                   double x, double y) {
  for (const auto& m : monitors) {
    if (contains(m.geometry, x, y)) return m;
  }
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

Status place_tray_menu(core::App& app, const std::string& label, const TrayAnchor& anchor) {
  auto& host = app.host();
  auto monitor = monitor_for_click(host.monitors(), anchor.click_x, anchor.click_y);
  if (!monitor) return fail(text(texts::kNoMenuPosition));
  const MenuPlacement p = compute_menu_placement(anchor, monitor->work_area, monitor->scale);
  if (!host.set_window_inner_size(label, static_cast<int>(p.width), static_cast<int>(p.height)))
    return fail(text(texts::kCannotResizeMenu));
  if (!host.set_window_position(label, static_cast<int>(to_int32_range(p.left)),
                                static_cast<int>(to_int32_range(p.top))))
    return fail(text(texts::kCannotPositionMenu));
  return {};
}

}  // namespace velmora::tray_menu
