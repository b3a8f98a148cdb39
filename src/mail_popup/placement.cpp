/*
 * Places the new-mail popup relative to the notification area's icon. The monitor holding the
 * icon's centre is chosen, else the first primary monitor. The logical size is scaled by that
 * monitor's factor and capped to its work area. The edge comes from where the icon lies outside
 * the work area, else from the widest taskbar band, else from the monitor border nearest the icon.
 * The popup then takes the corner of that edge on the icon's half. The file also answers whether
 * the user is busy and whether a popup is active.
 */
#include "mail_popup/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mail_popup/popup.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_popup {

namespace {

using platform::Monitor;
using platform::Rect;

// Rounded half away from zero and clamped to the unsigned 32-bit range.
std::int64_t scaled_length(double logical, double scale) {
  // Example: 360 logical pixels at scale 1.5 give 540.
  const double value = std::round(logical * scale);
  if (!(value > 0)) return 0;  // also NaN
  return static_cast<std::int64_t>(std::min(value, 4294967295.0));
}

bool contains(const Rect& r, std::int64_t x, std::int64_t y) {
  // Half-open, so a point on the right or bottom border belongs to a neighbouring monitor. The
  // 64-bit sums cannot overflow.
  return x >= r.x && y >= r.y && x < std::int64_t(r.x) + r.width &&
         y < std::int64_t(r.y) + r.height;
}

}  // namespace

std::string_view serialize_popup_edge(PopupEdge edge) {
  switch (edge) {
    case PopupEdge::top:
      return "top";
    case PopupEdge::left:
      return "left";
    case PopupEdge::right:
      return "right";
    case PopupEdge::bottom:
      break;
  }
  // Any value other than top, left or right serialises as bottom.
  return "bottom";
}

Result<PopupAnchor> place_popup(const std::vector<Monitor>& monitors, std::optional<Rect> tray,
                                double width, double height) {
  const Monitor* primary = nullptr;
  for (const auto& m : monitors)
    if (m.primary && !primary) primary = &m;

  // The icon's centre, when its rectangle is known and not empty.
  std::optional<std::pair<std::int64_t, std::int64_t>> centre;
  if (tray && tray->width > 0 && tray->height > 0)
    centre = {std::int64_t(tray->x) + tray->width / 2, std::int64_t(tray->y) + tray->height / 2};

  const Monitor* chosen = nullptr;
  if (centre) {
    for (const auto& m : monitors)
      if (!chosen && contains(m.geometry, centre->first, centre->second)) chosen = &m;
  }
  // An icon outside every monitor, or no icon at all, falls back to the primary monitor; with
  // neither, the call fails.
  if (!chosen) chosen = primary;
  if (!chosen) return fail(ui_language::text(texts::kNoNotificationArea));

  // A non-finite or non-positive scale is treated as 1.
  const double s = std::isfinite(chosen->scale) && chosen->scale > 0 ? chosen->scale : 1.0;
  const Rect& mon = chosen->geometry;
  const Rect& work = chosen->work_area;
  const std::int64_t work_w = std::max(work.width, 0), work_h = std::max(work.height, 0);
  // Each length is kept between 1 and the work area's length; for example, 360 logical at scale 2
  // on a work area 600 wide gives 600.
  const std::int64_t w = std::min(std::max<std::int64_t>(work_w, 1),
                                  std::max<std::int64_t>(1, scaled_length(width, s)));
  const std::int64_t h = std::min(std::max<std::int64_t>(work_h, 1),
                                  std::max<std::int64_t>(1, scaled_length(height, s)));

  const std::int64_t work_right = std::int64_t(work.x) + work_w;
  const std::int64_t work_bottom = std::int64_t(work.y) + work_h;
  const std::int64_t mon_right = std::int64_t(mon.x) + mon.width;
  const std::int64_t mon_bottom = std::int64_t(mon.y) + mon.height;
  // Gaps in the order top, bottom, left, right.
  const std::int64_t gaps[4] = {std::max<std::int64_t>(0, work.y - mon.y),
                                std::max<std::int64_t>(0, mon_bottom - work_bottom),
                                std::max<std::int64_t>(0, work.x - mon.x),
                                std::max<std::int64_t>(0, mon_right - work_right)};

  std::optional<PopupEdge> edge;
  if (centre) {
    const auto [cx, cy] = *centre;
    // An icon outside the work area chooses the band it sits in, tested top, bottom, left, right;
    // a centre below the work area's bottom chooses bottom.
    if (cy < work.y) {
      edge = PopupEdge::top;
    } else if (cy >= work_bottom) {
      edge = PopupEdge::bottom;
    } else if (cx < work.x) {
      edge = PopupEdge::left;
    } else if (cx >= work_right) {
      edge = PopupEdge::right;
    }
  }
  // Band indices become PopupEdge values, so the gaps' order must match the enum's. For example,
  // gaps 0, 40, 0, 0 choose bottom.
  if (!edge) {
    // The widest band; on equal gaps the later edge wins.
    for (int i = 0; i < 4; ++i)
      if (gaps[i] > 0 && (!edge || gaps[i] >= gaps[static_cast<int>(*edge)]))
        edge = static_cast<PopupEdge>(i);
  }
  if (!edge && centre) {
    // No band at all: the monitor edge nearest to the icon; the earlier wins.
    const auto [cx, cy] = *centre;
    // Absolute distances to the four monitor borders, in the same order as the gaps.
    const std::int64_t distances[4] = {std::llabs(cy - mon.y), std::llabs(cy - mon_bottom),
                                       std::llabs(cx - mon.x), std::llabs(cx - mon_right)};
    int best = 0;
    for (int i = 1; i < 4; ++i)
      if (distances[i] < distances[best]) best = i;
    edge = static_cast<PopupEdge>(best);
  }
  // Reached only with no band and no icon.
  if (!edge) edge = PopupEdge::bottom;

  // Without an icon, the anchor is the work area's bottom-right corner.
  const std::int64_t ax = centre ? centre->first : work_right;
  const std::int64_t ay = centre ? centre->second : work_bottom;
  std::int64_t x = 0, y = 0;
  if (*edge == PopupEdge::top || *edge == PopupEdge::bottom) {
    y = *edge == PopupEdge::top ? work.y : work_bottom - h;
    // The popup takes the half where the anchor lies: with work x 0, width 1920 and anchor 1800, x
    // becomes 1920 − w.
    x = ax < work.x + work_w / 2 ? work.x : work_right - w;
  } else {
    x = *edge == PopupEdge::left ? work.x : work_right - w;
    y = ay < work.y + work_h / 2 ? work.y : work_bottom - h;
  }
  // Keeps the popup inside the work area; the max keeps the range valid when w equals the work
  // width.
  x = std::clamp<std::int64_t>(x, work.x, std::max<std::int64_t>(work.x, work_right - w));
  y = std::clamp<std::int64_t>(y, work.y, std::max<std::int64_t>(work.y, work_bottom - h));
  // w and h fit 32 bits because both are capped by the work area's size.
  return PopupAnchor{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                     static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), *edge};
}

Result<PopupAnchor> popup_anchor_at_tray(core::App& app, double width, double height) {
  auto& host = app.host();
  return place_popup(host.monitors(), host.tray_rect(), width, height);
}

bool is_user_busy(core::App& app) {
  platform::Quiet* quiet = app.services().quiet;
  // No quiet service means never busy.
  return quiet && quiet->user_busy();
}

bool is_mail_popup_active(core::App& app) {
  if (auto* state = app.try_state<PopupState>()) {
    auto inner = state->inner.lock();
    // A poisoned lock, a current entry or a closing popup counts as active; otherwise the popup
    // window's existence decides.
    if (inner.poisoned() || inner->current || inner->closing) return true;
  }
  return app.host().has_window(std::string(kPopupWindow));
}

}  // namespace velmora::mail_popup
