// The popup's place at the notification-area icon, as one table of monitors,
// work areas and icon rectangles, and the quiet-state and activity questions.

#include <gtest/gtest.h>

#include <cmath>

#include "mail_popup/placement.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora {
namespace {

using mail_popup::PopupAnchor;
using mail_popup::PopupEdge;
using platform::Monitor;
using platform::Rect;

// Builds a monitor from its work area, the space left over by panels. By default it is a primary
// 1920×1080 monitor at scale 1, so most cases vary only the work area.
Monitor screen(Rect work, double scale = 1.0, bool primary = true,
               Rect whole = {0, 0, 1920, 1080}) {
  return Monitor{whole, work, scale, primary};
}

TEST(PopupPlacement, FollowsTheIconOrTheWidestPanel) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<Rect> tray;
    double height;
    PopupAnchor expected;
  };
  // A work area 40 px shorter than the monitor, which leaves a 40 px band along the bottom.
  const Rect bottom_bar{0, 0, 1920, 1040};
  // Every case places a popup 400 wide. In the first case x = 1920 - 400 = 1520 and y = 1040 - 118
  // = 922, the bottom right of the work area. At scale 1.5 the size becomes 600×207, which gives x
  // = 1320 and y = 1040 - 207 = 833. A work area only 500 wide clamps the width to 500.
  const std::vector<Case> cases = {
      {"panel at the bottom, icon at its right end",
       {screen(bottom_bar)},
       Rect{1800, 1050, 24, 24},
       118,
       {1520, 922, 400, 118, PopupEdge::bottom}},
      {"panel at the top, icon in the left half",
       {screen({0, 40, 1920, 1040})},
       Rect{100, 10, 24, 24},
       118,
       {0, 40, 400, 118, PopupEdge::top}},
      {"panel on the left, icon in the lower half",
       {screen({60, 0, 1860, 1080})},
       Rect{20, 900, 24, 24},
       138,
       {60, 942, 400, 138, PopupEdge::left}},
      {"hidden panel: the monitor edge nearest to the icon",
       {screen({0, 0, 1920, 1080})},
       Rect{1900, 1070, 10, 10},
       118,
       {1520, 962, 400, 118, PopupEdge::bottom}},
      {"hidden panel, icon near the right edge",
       {screen({0, 0, 1920, 1080})},
       Rect{1910, 500, 8, 8},
       118,
       {1520, 0, 400, 118, PopupEdge::right}},
      {"equal bands at top and bottom, no icon: the later wins",
       {screen({0, 40, 1920, 1000})},
       std::nullopt,
       118,
       {1520, 922, 400, 118, PopupEdge::bottom}},
      {"no icon and no panel: bottom right corner",
       {screen({0, 0, 1920, 1080})},
       std::nullopt,
       118,
       {1520, 962, 400, 118, PopupEdge::bottom}},
      {"an empty icon rectangle counts as none",
       {screen({0, 40, 1920, 1040})},
       Rect{5, 5, 0, 24},
       118,
       {1520, 40, 400, 118, PopupEdge::top}},
      {"scale 1.5",
       {screen(bottom_bar, 1.5)},
       std::nullopt,
       138,
       {1320, 833, 600, 207, PopupEdge::bottom}},
      {"a work area narrower than the popup",
       {screen({0, 0, 500, 1080}, 1.5)},
       std::nullopt,
       138,
       {0, 873, 500, 207, PopupEdge::right}},
      {"a scale that is not a number counts as 1",
       {screen(bottom_bar, std::nan(""))},
       std::nullopt,
       118,
       {1520, 922, 400, 118, PopupEdge::bottom}},
      {"a scale of 0 counts as 1",
       {screen(bottom_bar, 0.0)},
       std::nullopt,
       118,
       {1520, 922, 400, 118, PopupEdge::bottom}},
      {"no primary monitor: the one holding the icon",
       {screen({1920, 0, 1920, 1040}, 1.0, false, {1920, 0, 1920, 1080})},
       Rect{3800, 1050, 24, 24},
       118,
       {3440, 922, 400, 118, PopupEdge::bottom}},
      {"an icon off every monitor: the primary one, centre still known",
       {screen(bottom_bar)},
       Rect{-500, -500, 24, 24},
       118,
       {0, 0, 400, 118, PopupEdge::top}},
      {"the icon on the second monitor",
       {screen(bottom_bar), screen({1920, 30, 1280, 994}, 1.0, false, {1920, 0, 1280, 1024})},
       Rect{2000, 5, 20, 20},
       118,
       {1920, 30, 400, 118, PopupEdge::top}},
  };
  for (const auto& c : cases) {
    // The width and height are passed unscaled and are multiplied by the chosen monitor's scale; a
    // scale that is NaN or 0 is treated as 1.
    auto placed = mail_popup::place_popup(c.monitors, c.tray, 400, c.height);
    ASSERT_TRUE(placed.ok()) << c.name;
    // On a mismatch, the message prints the case name, the whole placed rectangle and its edge
    // name.
    EXPECT_EQ(*placed, c.expected)
        << c.name << ": got " << placed->x << "," << placed->y << " " << placed->width << "x"
        << placed->height << " " << mail_popup::serialize_popup_edge(placed->edge);
  }
}

TEST(PopupPlacement, WithoutAnyMonitorThereIsNoPlace) {
  // The error text follows the global UI language flag. English is set for the first check and
  // cleared before the Polish one.
  ui_language::UI_LANGUAGE_ENGLISH = true;
  // A single monitor that is not primary, with no icon to pick it, gives the same error as an
  // empty monitor list.
  auto placed =
      mail_popup::place_popup({screen({0, 0, 100, 100}, 1.0, false)}, std::nullopt, 400, 118);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "Cannot determine the notification area.");
  ui_language::UI_LANGUAGE_ENGLISH = false;
  EXPECT_EQ(mail_popup::place_popup({}, std::nullopt, 400, 118).error(),
            "Nie można ustalić obszaru powiadomienia.");
}

TEST(PopupPlacement, EdgesHaveTheirPageNames) {
  // Each edge serialises to its lower-case name, the value the popup page reads in its "edge"
  // field.
  EXPECT_EQ(mail_popup::serialize_popup_edge(PopupEdge::top), "top");
  EXPECT_EQ(mail_popup::serialize_popup_edge(PopupEdge::bottom), "bottom");
  EXPECT_EQ(mail_popup::serialize_popup_edge(PopupEdge::left), "left");
  EXPECT_EQ(mail_popup::serialize_popup_edge(PopupEdge::right), "right");
}

}  // namespace
}  // namespace velmora
