// Window fitting: the pure rectangle rule, the fit of one window (minimum
// sizes by scale, what is left alone, what is applied again) and the watcher's
// debounce.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app.hpp"
#include "window_bounds/geometry_host.hpp"
#include "window_bounds/window_bounds.hpp"

namespace velmora {
namespace {

using window_bounds::Bounds;
using window_bounds::fit_rect_to_work_area;

// Each case gives the work area, the current rectangle, the unscaled minimum, whether this is the
// first placement, and the rectangle expected back.
TEST(FitRect, Cases) {
  struct Case {
    const char* what;
    Bounds area, current;
    std::uint32_t min_w, min_h;
    bool first;
    Bounds want;
  };
  const Bounds area{0, 0, 1280, 984};
  // Worked numbers: first placement of 1500x1000 gives 1152 = 1280 × 0.9 and 885 from 984 × 0.9
  // rounded down, centred at (1280 − 1152) / 2 = 64 and (984 − 885) / 2 = 49; a 300x200 window
  // keeps its size and is centred at 490,392; one at x 1000 and 800 wide comes back to 1280 − 800
  // = 480; a 500x400 area below the minimum yields the whole area.
  const Case cases[] = {
      {"large window re-fitted", area, {0, 0, 1500, 1000}, 620, 540, false, {0, 0, 1280, 984}},
      {"large window first placement",
       area,
       {0, 0, 1500, 1000},
       620,
       540,
       true,
       {64, 49, 1152, 885}},
      {"small window inside stays",
       area,
       {100, 100, 800, 600},
       620,
       540,
       false,
       {100, 100, 800, 600}},
      {"left of the area moves right",
       area,
       {-50, 10, 800, 600},
       620,
       540,
       false,
       {0, 10, 800, 600}},
      {"out to the right moves just enough",
       area,
       {1000, 10, 800, 600},
       620,
       540,
       false,
       {480, 10, 800, 600}},
      {"never larger than it is", area, {0, 0, 300, 200}, 620, 540, true, {490, 392, 300, 200}},
      {"area smaller than the minimum",
       {10, 20, 500, 400},
       {0, 0, 900, 900},
       620,
       540,
       false,
       {10, 20, 500, 400}},
      {"offset work area",
       {100, 50, 1000, 700},
       {0, 0, 800, 600},
       620,
       540,
       false,
       {100, 50, 800, 600}},
  };
  // EXPECT rather than ASSERT, so every failing case is reported, each with its name.
  for (const auto& c : cases) {
    EXPECT_EQ(fit_rect_to_work_area(c.area, c.current, c.min_w, c.min_h, c.first), c.want)
        << c.what;
  }
}

// A label that is not matched exactly gets the same 620 width as main.
TEST(MinimumSize, ByLabel) {
  EXPECT_EQ(window_bounds::minimum_window_size("app-update-progress").width, 360);
  EXPECT_EQ(window_bounds::minimum_window_size("compose").height, 520);
  EXPECT_EQ(window_bounds::minimum_window_size("splash").width, 280);
  EXPECT_EQ(window_bounds::minimum_window_size("main").width, 620);
  EXPECT_EQ(window_bounds::minimum_window_size("Compose").width, 620);  // exact labels only
}

class Fit : public ::testing::Test {
 protected:
  // app is built from services(), which takes host's address; host is declared before app, so it
  // exists first and is destroyed last. Each test gets a fresh MinimumSizes.
  Fit() : app(services()) { app.manage(std::make_shared<window_bounds::MinimumSizes>()); }
  core::AppServices services() {
    core::AppServices s;
    s.host = &host;
    return s;
  }
  // Creates the window through the host so the label is known, then replaces its state: inner size
  // is outer less frame on both axes, and the monitor has the given scale.
  void window(const std::string& label, platform::Rect outer, double scale = 1.0, int frame = 0) {
    std::string error;
    platform::WindowSpec request;
    request.label = label;
    host.create_window(request, &error);
    platform::WindowState state;
    state.outer = outer;
    state.inner_width = outer.width - frame;
    state.inner_height = outer.height - frame;
    state.monitor = platform::Monitor{{0, 0, 1280, 1024}, {0, 0, 1280, 984}, scale, true};
    host.set_state(label, state);
  }
  testing::GeometryHost host;
  core::App app;
};

TEST_F(Fit, FirstPlacementCentresAndAppliesTheScaledMinimum) {
  window("main", {0, 0, 1500, 1000}, 1.25);
  ASSERT_TRUE(window_bounds::fit_window_to_monitors(app, "main", true).ok());
  // 620x540 × 1.25 gives the 775x675 minimum; size and move are the first-placement numbers from
  // FitRect.
  EXPECT_EQ(host.log(), (std::vector<std::string>{"min main 775x675", "size main 1152x885",
                                                  "move main 64,49"}));
}

TEST_F(Fit, SplashMinimumAtScaleOneAndAHalf) {
  window("splash", {0, 0, 400, 300}, 1.5);
  ASSERT_TRUE(window_bounds::fit_window_to_monitors(app, "splash", false).ok());
  // 280 × 1.5 = 420 wide; 285 is 190 × 1.5.
  EXPECT_EQ(host.log().front(), "min splash 420x285");
}

TEST_F(Fit, AnUnchangedMinimumIsAppliedOnlyOnFirstPlacement) {
  window("main", {100, 100, 800, 600});
  ASSERT_TRUE(window_bounds::fit_window_to_monitors(app, "main", false).ok());
  ASSERT_TRUE(window_bounds::fit_window_to_monitors(app, "main", false).ok());
  ASSERT_TRUE(window_bounds::fit_window_to_monitors(app, "main", true).ok());
  // The third call centres the 800x600 window at (1280 − 800) / 2 = 240 and (984 − 600) / 2 = 192;
  // it already fits, so no size line is logged.
  EXPECT_EQ(host.log(), (std::vector<std::string>{"min main 620x540", "min main 620x540",
                                                  "move main 240,192"}));
}

TEST_F(Fit, FrameIsKeptAndMinimumShrinksToTheWorkArea) {
  // 20 px of frame; a work area of 300 x 200 cannot hold the minimum.
  platform::WindowState state;
  state.outer = {0, 0, 900, 900};
  state.inner_width = 880;
  state.inner_height = 880;
  state.monitor = platform::Monitor{{0, 0, 300, 200}, {0, 0, 300, 200}, 1.0, true};
  std::string error;
  host.create_window(platform::WindowSpec{.label = "main"}, &error);
  host.set_state("main", state);
  ASSERT_TRUE(window_bounds::fit_window_to_monitors(app, "main", false).ok());
  // The 300x200 work area less the 20 px frame gives 280x180 for both minimum and inner size, so
  // the outer size matches the area; at 0,0 nothing moves.
  EXPECT_EQ(host.log(), (std::vector<std::string>{"min main 280x180", "size main 280x180"}));
}

TEST_F(Fit, LeavesMinimisedMaximisedFullScreenAndMonitorlessWindowsAlone) {
  // destroy_window erases the state, so each pass creates main again; which selects minimised,
  // maximised or full screen in turn.
  for (int which = 0; which < 3; ++which) {
    window("main", {0, 0, 1500, 1000});
    auto state = *host.window_state("main");
    state.minimized = which == 0;
    state.maximized = which == 1;
    state.fullscreen = which == 2;
    host.set_state("main", state);
    EXPECT_TRUE(window_bounds::fit_window_to_monitors(app, "main", true).ok());
    host.destroy_window("main");
  }
  window("main", {0, 0, 1500, 1000});
  auto state = *host.window_state("main");
  state.monitor.reset();
  host.set_state("main", state);
  // Neither the window nor the host offers a monitor; the fit still reports ok, and the empty log
  // below covers all four fits so far.
  host.set_monitors({});
  EXPECT_TRUE(window_bounds::fit_window_to_monitors(app, "main", true).ok());
  EXPECT_TRUE(host.log().empty());
  // No monitor of its own: the primary one.
  host.set_monitors({platform::Monitor{{0, 0, 1000, 800}, {0, 0, 1000, 800}, 1.0, true}});
  EXPECT_TRUE(window_bounds::fit_window_to_monitors(app, "main", false).ok());
  // Not a first placement and no frame, so the inner size becomes the whole 1000x800 area.
  EXPECT_EQ(host.log().back(), "size main 1000x800");
}

TEST_F(Fit, AFailedMinimumIsTheResultAndNothingElseChanges) {
  window("main", {0, 0, 1500, 1000});
  host.fail_min_size(true);
  // The failed minimum is the result, and no size or move line follows it.
  EXPECT_FALSE(window_bounds::fit_window_to_monitors(app, "main", true).ok());
  EXPECT_TRUE(host.log().empty());
  // A label with no state is an error.
  EXPECT_FALSE(window_bounds::fit_window_to_monitors(app, "gone", true).ok());
}

TEST_F(Fit, OffTheEventLoopTheFitRunsThere) {
  // The posted task runs at once here (the recording host runs posts inline),
  // which is what the event loop would do.
  window("main", {0, 0, 1500, 1000});
  host.set_in_loop(false);
  EXPECT_TRUE(window_bounds::fit_window_to_monitors(app, "main", false).ok());
  // Not a first placement: the 1500x1000 window is cut down to the 1280x984 area.
  EXPECT_EQ(host.log().back(), "size main 1280x984");
}

TEST_F(Fit, TheWatcherRefitsOnce180MsAfterTheLastChange) {
  using namespace std::chrono_literals;
  window("main", {0, 0, 800, 600});
  window_bounds::watch_window_geometry(app, "main");
  // The initial fit is cleared from the log so that only the watcher's re-fit remains to compare.
  ASSERT_TRUE(window_bounds::fit_window_to_monitors(app, "main", false).ok());
  host.clear_log();
  // Dragged outside the area for a while: one re-fit after it stops.
  auto state = *host.window_state("main");
  state.outer.x = 2000;
  host.set_state("main", state);
  // Eight moves 50 ms apart, about 400 ms in all; each gap is shorter than 180 ms, so no quiet
  // period ends while they fire.
  for (int i = 0; i < 8; ++i) {
    host.fire("main", platform::WindowEvent::moved);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(host.log().empty()) << "no re-fit while the window keeps moving";
  std::this_thread::sleep_for(400ms);
  // After the wait, a single re-fit brings x 2000 back to 1280 − 800 = 480 and leaves y at 0.
  EXPECT_EQ(host.log(), (std::vector<std::string>{"move main 480,0"}));
  host.destroy_window("main");  // ends the watcher
}

}  // namespace
}  // namespace velmora
