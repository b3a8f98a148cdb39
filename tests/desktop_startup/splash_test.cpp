// The start-up record and the splash against the recording host: phase
// reports, run ids and revisions, the hand-over, retries, the automatic
// completion on the manual clock, and bringing the program forward.

#include <gtest/gtest.h>

#include "desktop_runtime/desktop_fixture.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_startup/splash.hpp"

namespace velmora {
namespace {

using json::Json;

class Splash : public testing::DesktopTest {
 protected:
  void SetUp() override {
    // The main window starts hidden, and StartupState is managed before setup so that attach can
    // register the start-up commands through the hooks.
    host.add_window("main", "velmora://localhost/index.html", false);
    app.manage(std::make_shared<desktop_startup::StartupState>());
    desktop_runtime::DesktopNeighbours hooks;
    desktop_startup::attach(hooks);
    ASSERT_TRUE(setup({"velmora"}, hooks).ok());
  }

  Json status(const std::string& window = "splash") {
    // The record is read as the given window, the splash by default. The "ok " prefix is checked
    // and then cut off before parsing.
    const std::string answer = call("read_startup_status", "{}", window);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return Json::parse(answer.substr(3));
  }
  std::string run_id() { return status()["runId"].get<std::string>(); }
  // report_startup_status from the main window; answers the printed answer.
  std::string report(const std::string& phase, Json error = nullptr, bool retry = true,
                     std::optional<std::string> run = std::nullopt) {
    // Without an explicit run, the current run id is used, so the report targets the live attempt.
    Json args{{"runId", run ? *run : run_id()},
              {"phase", phase},
              {"error", error},
              {"retrySupported", retry}};
    return call("report_startup_status", args.dump(), "main");
  }
  std::string complete(const std::string& run) {
    return call("complete_startup_splash", Json{{"runId", run}}.dump(), "splash");
  }
  std::string retry(const std::string& run) {
    return call("retry_startup_splash", Json{{"runId", run}}.dump(), "splash");
  }
  void open_splash() { ASSERT_TRUE(desktop_startup::open_startup_window(app).ok()); }
};

TEST_F(Splash, ReportsMoveThePhaseForwardAndPublishEveryChange) {
  const std::string run = run_id();
  // A fresh record is at revision 0 in phase settings, with no progress and no retry.
  EXPECT_EQ(call("read_startup_status", "{}", "main"),
            "ok {\"runId\":\"" + run +
                "\",\"revision\":0,\"phase\":\"settings\",\"progress\":null,\"canRetry\":false}");

  std::string control_laden;
  // For i % 4 == 0 a \x01 is added, otherwise "ą": 100 controls and 300 letters, then "tail". Once
  // the controls are removed and the text is cut after 300 characters (not bytes), exactly the 300
  // letters remain.
  for (int i = 0; i < 400; ++i)
    control_laden += (i % 4 == 0) ? "\x01" : "ą";  // 300 letters, 100 controls
  control_laden += "tail";
  struct Step {
    std::string phase;
    Json error;
    std::string want_phase;
    std::uint64_t want_revision;
  };
  // The revision rises only when the record changes. The phase never moves backwards except out of
  // an error. An error needs text that is not blank after white space and controls are removed.
  // Once ready, nothing changes.
  const std::vector<Step> steps = {
      {"mailboxes", nullptr, "mailboxes", 1},
      {"mailboxes", nullptr, "mailboxes", 1},  // the same report twice raises the revision once
      {"messages", nullptr, "messages", 2},
      {"mailboxes", nullptr, "messages", 2},        // never backwards
      {"error", nullptr, "messages", 2},            // an error without its text changes nothing
      {"messages", " \t\x01\x7f ", "messages", 2},  // only white space and controls: no error
      {"messages", control_laden, "error", 3},
      {"mailboxes", nullptr, "mailboxes", 4},  // out of an error, even backwards
      {"ready", nullptr, "ready", 5},
      {"error", "too late", "ready", 5},  // a ready start-up is frozen
      {"mailboxes", nullptr, "ready", 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.phase + " " + step.error.dump().substr(0, 20));
    host.clear_events();
    const std::string answer = report(step.phase, step.error);
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const Json record = Json::parse(answer.substr(3));
    EXPECT_EQ(record["phase"], step.want_phase);
    EXPECT_EQ(record["revision"], step.want_revision);
    EXPECT_EQ(record["runId"], run);
    auto published = events("velmora:startup-status");
    ASSERT_EQ(published.size(), 1u) << "every report publishes the record, changed or not";
    EXPECT_EQ(published[0].first, "splash");
    EXPECT_EQ(published[0].second, record);
    // In the error phase, the record gains errorMessage, failedPhase and canRetry, and its
    // progress is null.
    if (step.want_phase == "error") {
      const std::string message = record["errorMessage"].get<std::string>();
      std::string letters;
      for (int i = 0; i < 300; ++i) letters += "ą";
      EXPECT_EQ(message, letters) << "controls removed, cut after 300 characters";
      EXPECT_EQ(record["failedPhase"], "mailboxes");
      EXPECT_EQ(record["canRetry"], true);
      EXPECT_TRUE(record["progress"].is_null());
    } else {
      EXPECT_FALSE(record.contains("errorMessage"));
      EXPECT_FALSE(record.contains("failedPhase"));
      // Progress is 100 only when ready, and null in the other phases.
      EXPECT_EQ(record["progress"], step.want_phase == "ready" ? Json(100) : Json(nullptr));
    }
  }
  // A report for another run returns the current record unchanged.
  const std::string stale = report("messages", nullptr, true, "old-run");
  EXPECT_EQ(Json::parse(stale.substr(3))["revision"], 5);
}

TEST_F(Splash, CommandsCheckTheCallingWindowAndTheirArguments) {
  // Each command is bound to windows: a compose window may not read, the splash may not report,
  // and main may neither retry nor complete. An unknown phase is refused by name.
  const std::string refused = "error This action is unavailable in this window.";
  EXPECT_EQ(call("read_startup_status", "{}", "compose"), refused);
  EXPECT_EQ(
      call("report_startup_status", Json{{"runId", run_id()}, {"phase", "ready"}}.dump(), "splash"),
      refused);
  EXPECT_EQ(call("retry_startup_splash", Json{{"runId", run_id()}}.dump(), "main"), refused);
  EXPECT_EQ(call("complete_startup_splash", Json{{"runId", run_id()}}.dump(), "main"), refused);
  const std::string bad =
      call("report_startup_status", Json{{"runId", run_id()}, {"phase", "done"}}.dump(), "main");
  EXPECT_NE(bad.find("unknown variant `done`"), std::string::npos) << bad;
  // error and retrySupported may be left out.
  EXPECT_EQ(call("report_startup_status", Json{{"runId", run_id()}, {"phase", "mailboxes"}}.dump(),
                 "main")
                .rfind("ok", 0),
            0u);
}

TEST_F(Splash, TheHandOverShowsTheMainWindowAndClosesTheSplashOnce) {
  const std::string run = run_id();
  report("ready");
  // Completing before the splash was ever opened is refused, and so is a run id that is not
  // current.
  EXPECT_EQ(complete(run), "error Velmora has not finished preparing the mailbox.")
      << "no hand-over before the splash was opened";
  open_splash();
  EXPECT_EQ(complete("another-run"), "error This startup attempt is no longer current.");
  EXPECT_EQ(complete(run), "ok null");
  EXPECT_TRUE(host.is_window_visible("main"));
  EXPECT_FALSE(host.has_window("splash"));
  EXPECT_EQ(events("velmora:main-shown").size(), 1u);
  // A second complete still answers ok, but main-shown is not sent again.
  EXPECT_EQ(complete(run), "ok null");
  EXPECT_EQ(events("velmora:main-shown").size(), 1u) << "the second call hands nothing over";
  EXPECT_FALSE(desktop_startup::show_startup_window(app))
      << "from now on the main window is shown directly";
  EXPECT_EQ(Json::parse(report("mailboxes").substr(3))["phase"], "ready")
      << "reports no longer change anything";
}

TEST_F(Splash, AFailedHandOverWaitsForARetryWhichStartsANewAttempt) {
  open_splash();
  const std::string run = run_id();
  // A retry is refused while there is no failure to retry.
  EXPECT_EQ(retry(run), "error This startup attempt cannot be retried.");
  report("ready", nullptr, /*retry=*/true);
  // The next show fails, which turns the hand-over into an error with progress 100 and canRetry.
  // Reports cannot leave that state.
  host.fail_next_show();
  EXPECT_EQ(complete(run), "error Could not open the mailbox.");
  Json failed = status();
  EXPECT_EQ(failed["phase"], "error");
  EXPECT_EQ(failed["failedPhase"], "messages");
  EXPECT_EQ(failed["progress"], 100);
  EXPECT_EQ(failed["canRetry"], true);
  EXPECT_EQ(failed["errorMessage"], "Could not open the mailbox.");
  EXPECT_EQ(Json::parse(report("ready").substr(3))["phase"], "error")
      << "only a retry leaves a failed hand-over";

  EXPECT_EQ(retry("old-run"), "error This startup attempt cannot be retried.");
  host.clear_events();
  // A retry with the current run id starts a new attempt: a new 36-character run id, phase
  // mailboxes, revision plus one. The record goes to the splash as startup-status and to main as
  // startup-retry.
  const std::string answer = retry(run);
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const Json fresh = Json::parse(answer.substr(3));
  EXPECT_NE(fresh["runId"], run);
  EXPECT_EQ(fresh["runId"].get<std::string>().size(), 36u);
  EXPECT_EQ(fresh["phase"], "mailboxes");
  EXPECT_TRUE(fresh["progress"].is_null());
  EXPECT_FALSE(fresh.contains("errorMessage"));
  EXPECT_EQ(fresh["revision"], failed["revision"].get<std::uint64_t>() + 1);
  auto to_splash = events("velmora:startup-status");
  auto to_main = events("velmora:startup-retry");
  ASSERT_EQ(to_splash.size(), 1u);
  ASSERT_EQ(to_main.size(), 1u);
  EXPECT_EQ(to_main[0].first, "main");
  EXPECT_EQ(to_main[0].second, fresh);

  // The new attempt runs to its end.
  const std::string next = fresh["runId"];
  EXPECT_EQ(Json::parse(report("ready", nullptr, true, next).substr(3))["phase"], "ready");
  EXPECT_EQ(complete(next), "ok null");
}

TEST_F(Splash, AReadyStartUpIsHandedOverByItselfThreeSecondsLater) {
  open_splash();
  report("ready");
  // The automatic hand-over fires exactly 3000 ms after ready: at 2999 ms the splash remains, and
  // one more millisecond closes it.
  clock->advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(host.has_window("splash"));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(host.has_window("splash"));
  EXPECT_TRUE(host.is_window_visible("main"));
}

TEST_F(Splash, TheAutomaticCompletionStandsDownWhenItsMomentPassed) {
  // Ready before the splash appeared: opening it arms the completion.
  report("ready");
  open_splash();
  // The splash is hidden meanwhile: nothing is handed over.
  host.hide_window("splash");
  clock->advance(std::chrono::seconds(3));
  EXPECT_TRUE(host.has_window("splash"));
  EXPECT_FALSE(host.is_window_visible("main"));
  // The page hands over itself; the timer armed later finds nothing to do.
  host.show_window("splash");
  // After a manual complete, this later timer does nothing, so the main window hidden by the test
  // stays hidden after three seconds.
  desktop_startup::schedule_startup_autocomplete(app);
  EXPECT_EQ(complete(run_id()), "ok null");
  host.hide_window("main");
  clock->advance(std::chrono::seconds(3));
  EXPECT_FALSE(host.is_window_visible("main"));
}

TEST_F(Splash, OpeningCreatesTheSplashAndAFailureLeavesItOpenable) {
  // The first open fails with a fixed message. The second succeeds with the page, title and sizes
  // checked below, and the splash is visible.
  host.fail_next_create("no display");
  EXPECT_EQ(desktop_startup::open_startup_window(app).error(), "Cannot create the startup window.");
  open_splash();
  auto splash = host.window("splash");
  ASSERT_TRUE(splash);
  EXPECT_EQ(splash->window.page, "index.html?splash=1");
  EXPECT_EQ(splash->title, "Velmora — starting");
  EXPECT_EQ(splash->window.width, 688);
  EXPECT_EQ(splash->window.height, 420);
  EXPECT_EQ(splash->window.min_width, 280);
  EXPECT_EQ(splash->window.min_height, 360);
  EXPECT_TRUE(splash->visible);
}

TEST_F(Splash, BringingTheProgramForwardGoesToTheSplashWhileStartUpRuns) {
  // This returns false until the splash has been opened. After that it shows a hidden splash,
  // creates a destroyed one again while main stays hidden, and completes the hand-over once
  // start-up is ready.
  EXPECT_FALSE(desktop_startup::show_startup_window(app))
      << "a quiet start never opened the splash";
  open_splash();
  host.hide_window("splash");
  EXPECT_TRUE(desktop_startup::show_startup_window(app));
  EXPECT_TRUE(host.is_window_visible("splash"));
  // The user closed the splash: it is created again.
  host.destroy_window("splash");
  EXPECT_TRUE(desktop_startup::show_startup_window(app));
  EXPECT_TRUE(host.has_window("splash"));
  EXPECT_FALSE(host.is_window_visible("main"));
  // Once ready, the request completes start-up.
  report("ready");
  EXPECT_TRUE(desktop_startup::show_startup_window(app));
  EXPECT_TRUE(host.is_window_visible("main"));
  EXPECT_FALSE(host.has_window("splash"));
}

TEST_F(Splash, AnExitEndsStartUpAndACancelledExitShowsTheMainWindow) {
  open_splash();
  report("messages");
  // The exit closes the splash and ends start-up, so show_startup_window returns false. Cancelling
  // the exit shows the main window.
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, false).ok());
  EXPECT_FALSE(host.has_window("splash")) << "the exit closed the splash";
  EXPECT_FALSE(desktop_startup::show_startup_window(app));
  ASSERT_EQ(call("cancel_app_exit", R"({"reason":"draft not saved"})"), "ok null");
  EXPECT_TRUE(host.is_window_visible("main"));
}

}  // namespace
}  // namespace velmora
