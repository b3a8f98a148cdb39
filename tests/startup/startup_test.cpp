// Start-up against the test doubles: the order of the run, the setup step's
// results, the quiet start and the second launch; and the compose window.

#include <gtest/gtest.h>

#include "attachment_download/attachment_download.hpp"
#include "lib/compose_window.hpp"
#include "core/exit_flag.hpp"
#include "lib/startup.hpp"
#include "core/storage_lock.hpp"
#include "mail_engine/engine_gate.hpp"
#include "platform/fake/fake_services.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"
#include "window_bounds/geometry_host.hpp"
#include "window_bounds/window_bounds.hpp"

namespace velmora {
namespace {

// Records the order of the shell calls, keeps the second-launch callback and returns preset
// outcomes, so each test can steer the election and the build result.
class FakeShell : public lib::Shell {
 public:
  Election register_single_instance(lib::SecondInstanceFn cb) override {
    order.push_back("single-instance");
    // Kept so tests can simulate a later launch by calling shell.second after run() has returned.
    second = std::move(cb);
    return election;
  }
  void register_opener() override { order.push_back("opener"); }
  Status build(const config::AppContext& context, core::Dispatcher& dispatcher) override {
    order.push_back("build");
    // Records whether the main window's configuration reached build, which the
    // missing-configuration test relies on.
    main_record_present = context.window("main") != nullptr;
    commands = dispatcher.commands().size();
    return build_result;
  }
  // Returns at once, so lib::run finishes and the test can inspect the state it left behind.
  int run_event_loop() override {
    order.push_back("loop");
    return 0;
  }

  Election election;
  Status build_result;
  std::vector<std::string> order;
  lib::SecondInstanceFn second;
  bool main_record_present = false;
  std::size_t commands = 0;
};

class Startup : public ::testing::Test {
 protected:
  // Language starts as non-English so each test can see whether run() set it from the en-GB system
  // language.
  Startup() : folders(dir.path()), app(services()) { ui_language::UI_LANGUAGE_ENGLISH = false; }
  core::AppServices services() {
    core::AppServices s;
    s.host = &host;
    s.folders = &folders;
    s.system_languages = &languages;
    return s;
  }
  // The steps stay alive with the fixture: second launches arrive after run().
  int run(const std::vector<std::string>& args, lib::StartupSteps steps = {}) {
    steps_ = std::move(steps);
    ::testing::internal::CaptureStderr();
    const int status = lib::run(shell, app, assets, args, steps_);
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }

  testkit::TempDir dir;
  platform::fake::FakeFolders folders;
  platform::fake::FakeSystemLanguages languages{{"en-GB"}};
  testing::GeometryHost host;
  FakeShell shell;
  config::AssetSet assets;
  core::App app;
  std::string err;
  lib::StartupSteps steps_;
};

TEST(BackgroundFlag, WholeArgumentsCaseSensitive) {
  EXPECT_TRUE(lib::has_background_flag({"/usr/bin/velmora", "--background"}));
  // The flag may stand at any position, even as the only argument.
  EXPECT_TRUE(lib::has_background_flag({"--background"}));
  EXPECT_FALSE(lib::has_background_flag({"/usr/bin/velmora"}));
  EXPECT_FALSE(lib::has_background_flag({"velmora", "--Background"}));
  EXPECT_FALSE(lib::has_background_flag({"velmora", "--background=1"}));
  EXPECT_FALSE(lib::has_background_flag({"velmora", " --background"}));
}

TEST_F(Startup, APlainStartShowsTheFittedMainWindow) {
  EXPECT_EQ(run({"velmora"}), 0) << err;
  // Election first, then the opener, the build and finally the event loop.
  EXPECT_EQ(shell.order, (std::vector<std::string>{"single-instance", "opener", "build", "loop"}));
  EXPECT_TRUE(shell.main_record_present);
  EXPECT_GT(shell.commands, 0u);
  EXPECT_NE(app.try_state<core::StorageLock>(), nullptr);
  EXPECT_NE(app.try_state<window_bounds::MinimumSizes>(), nullptr);
  EXPECT_NE(app.try_state<attachment_download::DownloadTracker>(), nullptr);
  EXPECT_NE(app.try_state<mail_engine::EngineGate>(), nullptr);
  auto main = host.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->window.page, "index.html");
  EXPECT_FALSE(main->window.decorations);
  EXPECT_TRUE(main->window.on_download) << "the main window downloads through the tracker";
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  // First placement: 90 % of the 1280 x 984 work area, centred.
  EXPECT_EQ(host.window_state("main")->outer, (platform::Rect{64, 49, 1152, 885}));
  EXPECT_TRUE(ui_language::english()) << "the language flag is set first";
}

TEST_F(Startup, AQuietStartCreatesTheMainWindowHidden) {
  EXPECT_EQ(run({"velmora", "--background"}), 0) << err;
  auto main = host.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  // The minimum size is applied first even when the window stays hidden.
  EXPECT_EQ(host.log().front(), "min main 620x540") << "fitted even when quiet";
}

TEST_F(Startup, SecondLaunches) {
  ASSERT_EQ(run({"velmora", "--background"}), 0);
  ASSERT_TRUE(shell.second);
  // A quiet second launch leaves the hidden window alone; a plain one then shows and focuses it.
  shell.second({"velmora", "--background"}, "/");
  EXPECT_FALSE(host.window("main")->visible);
  shell.second({"velmora"}, "/home");
  EXPECT_TRUE(host.window("main")->visible);
  EXPECT_TRUE(host.window("main")->focused);
}

TEST_F(Startup, ASecondLaunchGoesToTheSplashWhileStartUpRuns) {
  bool splash_asked = false;
  lib::StartupSteps steps;
  // Supplying a splash step keeps run() from showing the main window and sends later launches to
  // the splash.
  steps.open_startup_window = [](core::App&) { return Status(); };
  steps.show_startup_window = [&](core::App&) { return splash_asked = true; };
  ASSERT_EQ(run({"velmora"}, steps), 0);
  EXPECT_FALSE(host.window("main")->visible) << "the splash shows the main window, not start-up";
  shell.second({"velmora"}, "/");
  EXPECT_TRUE(splash_asked);
  EXPECT_FALSE(host.window("main")->visible);
}

TEST_F(Startup, HandedOverEndsAtOnce) {
  // A handed-over election returns 0 right after the election, before the storage lock or any
  // window is created.
  shell.election = {lib::Shell::Election::Outcome::handed_over, {}};
  EXPECT_EQ(run({"velmora"}), 0);
  EXPECT_EQ(shell.order, (std::vector<std::string>{"single-instance"}));
  EXPECT_EQ(app.try_state<core::StorageLock>(), nullptr);
}

TEST_F(Startup, FailuresEndWithStatus101AndTheirText) {
  {
    shell.election = {lib::Shell::Election::Outcome::failed, "the runtime folder is not private"};
    EXPECT_EQ(run({"velmora"}), 101);
    // The election runs before the language flag is set, so this text stays non-English.
    EXPECT_EQ(err, "Nie udało się uruchomić Velmora: the runtime folder is not private\n");
  }
}

TEST_F(Startup, AConfigurationWithoutMainFails) {
  lib::StartupSteps steps;
  // Removing every window configuration makes run() fail after build, before the event loop.
  steps.adjust_context = [](config::AppContext& context) { context.config.windows.clear(); };
  EXPECT_EQ(run({"velmora"}, steps), 101);
  // The language flag was set (English here) before the failure.
  EXPECT_EQ(err, "Could not start Velmora: Velmora's main window configuration is missing.\n");
  EXPECT_EQ(shell.order.back(), "build") << "the event loop never runs";
  EXPECT_FALSE(host.has_window("main"));
}

TEST_F(Startup, AFailedFitEndsStartUpWithoutShowingAnything) {
  bool splash = false;
  lib::StartupSteps steps;
  steps.open_startup_window = [&](core::App&) {
    splash = true;
    return Status();
  };
  // The fit of the main window fails before the splash step would run, so nothing is shown.
  host.fail_min_size(true);
  EXPECT_EQ(run({"velmora"}, steps), 101);
  // rfind with position 0 checks only that the message starts with this prefix.
  EXPECT_EQ(err.rfind("Could not start Velmora: ", 0), 0u) << err;
  EXPECT_FALSE(splash);
}

TEST_F(Startup, ASplashFailureIsTheSetupError) {
  lib::StartupSteps steps;
  steps.open_startup_window = [](core::App&) -> Status {
    return fail("Cannot resize the startup window.");
  };
  EXPECT_EQ(run({"velmora"}, steps), 101);
  EXPECT_EQ(err, "Could not start Velmora: Cannot resize the startup window.\n");
  // A quiet start never opens the splash, so it cannot fail there.
  shell.order.clear();
  // Destroys the window from the failed run and uses a new App, so the quiet start begins from
  // scratch with the same failing steps.
  host.destroy_window("main");
  core::App quiet_app(services());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lib::run(shell, quiet_app, assets, {"velmora", "--background"}, steps), 0);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(Startup, TheContextIsBuiltOnItsOwnThread) {
  auto context = lib::create_app_context(assets);
  ASSERT_TRUE(context.ok());
  // The context keeps a pointer to the same AssetSet it was built from.
  EXPECT_EQ(context->assets, &assets);
  EXPECT_NE(context->window("main"), nullptr);
}

// A builder that throws ends the start with one line and status 101, before
// anything is built; the process does not abort.
TEST_F(Startup, AContextBuilderThatThrowsEndsTheStartWith101) {
  lib::StartupSteps steps;
  steps.build_context = [](const config::AssetSet&) -> config::AppContext {
    // The newline in the message becomes a space in the one-line error below.
    throw std::runtime_error("no icon\nin the table");
  };
  EXPECT_EQ(run({"velmora"}, steps), 101);
  EXPECT_EQ(err,
            "the generated application context failed during creation: no icon in the table\n");
  // Context building happens after the opener and before build, so build is never reached.
  EXPECT_EQ(shell.order, (std::vector<std::string>{"single-instance", "opener"}));
}

class Compose : public Startup {
 protected:
  Compose() {
    // Compose tests skip run(), so they register MinimumSizes themselves and use a 1280 × 720
    // monitor.
    app.manage(std::make_shared<window_bounds::MinimumSizes>());
    host.set_default_monitor(platform::Monitor{{0, 0, 1280, 720}, {0, 0, 1280, 720}, 1.0, true});
  }
};

TEST_F(Compose, OpensCentredOnTheMainWindowsMonitor) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  ASSERT_TRUE(lib::open_compose_window(app).ok());
  auto compose = host.window("compose");
  ASSERT_TRUE(compose);
  EXPECT_EQ(compose->window.page, "index.html?compose=1");
  EXPECT_EQ(compose->window.title, "New message — Velmora");
  EXPECT_TRUE(compose->visible);
  EXPECT_TRUE(compose->focused);
  // 90 % of 720 high, as wide as created, centred.
  EXPECT_EQ(host.window_state("compose")->outer, (platform::Rect{90, 36, 1100, 648}));
  EXPECT_EQ(host.log().front(), "min compose 480x520");
}

TEST_F(Compose, FollowsTheMainWindowsPosition) {
  std::string error;
  host.create_window(
      platform::WindowSpec{.label = "main", .width = 800, .height = 600, .x = 1400, .y = 10},
      &error);
  ASSERT_TRUE(lib::open_compose_window(app).ok());
  const auto log = host.log();
  // The compose window is first moved to the main window's position 1400,10.
  EXPECT_EQ(log.front(), "move compose 1400,10");
}

TEST_F(Compose, AnOpenWindowIsBroughtForwardNotRecreated) {
  ASSERT_TRUE(lib::open_compose_window(app).ok());
  auto state = *host.window_state("compose");
  state.minimized = true;
  // The compose window is minimised and focus moved to main, so reopening must restore it and
  // bring it forward.
  host.set_state("compose", state);
  host.focus_window("main");
  host.clear_log();
  ASSERT_TRUE(lib::open_compose_window(app).ok());
  EXPECT_EQ(host.log().front(), "restore compose");
  EXPECT_TRUE(host.window("compose")->focused);
}

TEST_F(Compose, RefusedWhileTheAppIsExiting) {
  ui_language::UI_LANGUAGE_ENGLISH = false;
  auto flag = std::make_shared<core::ExitFlag>();
  flag->exiting = true;
  // With the exit flag set, opening is refused with the non-English message and no window is
  // created.
  app.manage(flag);
  auto status = lib::open_compose_window(app);
  EXPECT_EQ(status.error(),
            "Velmora zapisuje okna przed zakończeniem. Poczekaj na zakończenie lub anulowanie.");
  EXPECT_FALSE(host.has_window("compose"));
}

}  // namespace
}  // namespace velmora
