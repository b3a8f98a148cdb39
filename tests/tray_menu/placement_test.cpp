// The menu's rectangle next to the icon, as a table of anchors and work areas.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fake/recording_host.hpp"
#include "tray_menu/placement.hpp"

namespace velmora::tray_menu {
namespace {

// One row of the table: a label for failure output, the inputs to compute_menu_placement and the
// expected rectangle.
struct Case {
  const char* what;
  TrayAnchor anchor;
  platform::Rect work;
  double scale;
  MenuPlacement want;
};

// A default 24 × 24 icon, with the click at its exact centre. For example, icon_at(1800, 1050)
// clicks at (1812, 1062).
TrayAnchor icon_at(double x, double y, double w = 24, double h = 24) {
  TrayAnchor a;
  a.x = x;
  a.y = y;
  a.width = w;
  a.height = h;
  a.click_x = x + w / 2;
  a.click_y = y + h / 2;
  return a;
}

// Marks both the position and the size as logical, so that both get multiplied by the monitor
// scale.
TrayAnchor logical(TrayAnchor a) {
  a.position_logical = true;
  a.size_logical = true;
  return a;
}

TEST(TrayMenuPlacement, Table) {
  // A 1920 × 1080 screen minus a 40 px taskbar at the bottom.
  const platform::Rect hd{0, 0, 1920, 1040};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The menu is 252 × 300 with an 8 px gap, all times the scale. The scale is clamped to [0.25,
  // 8], and 0, negative or NaN become 1. At scale 0.25: 63 × 75 with a 2 px gap, x = 1812 - 31.5 =
  // 1780.5, which comes out as 1781, and y = 1040 - 2 - 75 = 963. For an icon inside the work
  // area, the nearest edge decides the side the menu opens on. The result is then clamped into the
  // work area.
  const Case cases[] = {
      {"taskbar at the bottom, kept inside on the right",
       icon_at(1800, 1050),
       hd,
       1.0,
       {1668, 732, 252, 300}},
      {"scale 1.5: 378 x 450 with a 12 px gap",
       icon_at(1800, 1050),
       hd,
       1.5,
       {1920 - 378, 1040 - 12 - 450, 378, 450}},
      {"scale 10 counts as 8: the menu fills the work area",
       icon_at(1800, 1050),
       hd,
       10,
       {0, 0, 1920, 1040}},
      {"scale 0.1 counts as 0.25", icon_at(1800, 1050), hd, 0.1, {1781, 963, 63, 75}},
      {"scale 0 counts as 1", icon_at(1800, 1050), hd, 0, {1668, 732, 252, 300}},
      {"negative scale counts as 1", icon_at(1800, 1050), hd, -2, {1668, 732, 252, 300}},
      {"non-finite scale counts as 1", icon_at(1800, 1050), hd, nan, {1668, 732, 252, 300}},
      {"taskbar at the top", icon_at(900, -30), {0, 0, 1920, 1040}, 1.0, {912 - 126, 8, 252, 300}},
      {"taskbar on the left", icon_at(-30, 500), hd, 1.0, {8, 512 - 150, 252, 300}},
      {"taskbar on the right", icon_at(1930, 500), hd, 1.0, {1920 - 8 - 252, 362, 252, 300}},
      {"inside, nearest the left edge", icon_at(10, 400), hd, 1.0, {8, 262, 252, 300}},
      {"inside, nearest the bottom edge", icon_at(900, 1000), hd, 1.0, {786, 732, 252, 300}},
      {"inside, nearest the right edge", icon_at(1890, 400), hd, 1.0, {1660, 262, 252, 300}},
      // Centre (100, 100): as far from the top as from the left; the top wins.
      {"tie between top and left: the top", icon_at(88, 88), hd, 1.0, {0, 8, 252, 300}},
      {"work area narrower than the menu",
       icon_at(100, 590),
       {0, 0, 200, 600},
       1.0,
       {0, 292, 200, 300}},
      {"work area offset on a second monitor",
       icon_at(3700, 1050),
       {1920, 0, 1920, 1040},
       1.0,
       {3586, 732, 252, 300}},
      // Logical icon at (1200, 700) 16 x 16 on scale 1.5 is (1800, 1050) 24 x 24.
      {"logical rectangle scaled by the monitor",
       logical(icon_at(1200, 700, 16, 16)),
       hd,
       1.5,
       {1920 - 378, 1040 - 12 - 450, 378, 450}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_menu_placement(c.anchor, c.work, c.scale), c.want) << c.what;
  }
}

// The recording host applies no size or position, so placing on the right-hand monitor fails. With
// no monitors at all, placing fails with a different error. monitor_for_click returns the monitor
// that contains the point; for a point on no monitor it returns the one flagged primary, which in
// `two` is the second.
TEST(TrayMenuPlacement, SizeThenPositionOnTheClickedMonitorElseThePrimary) {
  platform::fake::RecordingHost host;
  host.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
                     {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, 1.0, false}});
  host.add_window("tray-menu", "velmora://localhost/tray.html");
  core::App app(core::AppServices{.host = &host});

  // The recording host moves and sizes nothing: the defaults refuse.
  auto refused = place_tray_menu(app, "tray-menu", icon_at(3700, 1050));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Nie można dopasować menu.");

  host.set_monitors({});
  auto nowhere = place_tray_menu(app, "tray-menu", icon_at(3700, 1050));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "Nie można ustalić położenia menu.");

  const std::vector<platform::Monitor> two = {
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, false},
      {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1000}, 2.0, true}};
  EXPECT_EQ(monitor_for_click(two, 100, 100)->geometry.x, 0);
  EXPECT_EQ(monitor_for_click(two, 5000, 100)->geometry.x, 1920) << "no monitor there: primary";
}

}  // namespace
}  // namespace velmora::tray_menu
