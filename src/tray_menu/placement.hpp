#pragma once
// Where the quick menu goes: next to the notification-area icon that was
// clicked, on the inner side of the panel that holds it, wholly inside the
// work area of the click's monitor. Everything is physical pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "platform/host.hpp"
#include "support/text.hpp"

namespace velmora::tray_menu {

// Where a click on the icon happened. The icon's rectangle comes either in
// physical pixels (whole numbers) or in logical units; the pointer is always
// physical.
struct TrayAnchor {
  bool position_logical = false;
  double x = 0;
  double y = 0;
  bool size_logical = false;
  double width = 0;
  double height = 0;
  double click_x = 0;
  double click_y = 0;
};

// The menu's size in logical pixels and its gap to the panel.
inline constexpr int kMenuWidth = 252;
inline constexpr int kMenuHeight = 300;
inline constexpr int kMenuGap = 8;

struct MenuPlacement {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const MenuPlacement&, const MenuPlacement&) = default;
};

// The pure rule: the menu's rectangle for an anchor on a monitor with this
// work area and scale factor.
MenuPlacement compute_menu_placement(const TrayAnchor& anchor, const platform::Rect& work_area,
                                     double scale);

// The monitor whose area holds the click, else the primary one.
std::optional<platform::Monitor> monitor_for_click(const std::vector<platform::Monitor>& monitors,
                                                   double x, double y);

// Sizes, then moves the window `label`.
Status place_tray_menu(core::App& app, const std::string& label, const TrayAnchor& anchor);

namespace texts {
inline constexpr BiText kNoMenuPosition{"Nie można ustalić położenia menu.",
                                        "Cannot determine the menu position."};
inline constexpr BiText kCannotResizeMenu{"Nie można dopasować menu.", "Cannot resize the menu."};
inline constexpr BiText kCannotPositionMenu{"Nie można ustawić menu.", "Cannot position the menu."};
}  // namespace texts

}  // namespace velmora::tray_menu
