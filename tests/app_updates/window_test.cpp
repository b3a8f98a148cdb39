// The update progress window: which window may use its commands, its opening
// and close button, and the actions that need no network.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app_updates/commands.hpp"
#include "app_updates/progress_window.hpp"
#include "app_updates/texts.hpp"
#include "core/exit_flag.hpp"
#include "manager_fixture.hpp"

namespace velmora::app_updates {
namespace {

// A std::string copy of the progress window's label, so it can fill a core::Window and be passed
// to the host's lookups by name.
const std::string kLabel(kProgressWindowLabel);
// The one page address the window check accepts; the rows below refuse the same page with a query
// value, a fragment, a port, user info, another path or a backslash.
const std::string kPage = "velmora://localhost/index.html?updater";
// A window record with both label and page set, so calls made with it pass the progress-window
// check and reach each command's own rules.
core::Window progress_window() { return {kLabel, kPage}; }

// The argument object that app_update_window_action reads, with keys "runId" and "action".
std::string action_args(const std::string& run_id, const std::string& action) {
  return json::Json{{"runId", run_id}, {"action", action}}.dump();
}

class ProgressWindowTest : public UpdateManagerTest {
 protected:
  // Sends the action from the progress page, so a refusal comes from the action's own rules and
  // not from the window check.
  std::string act(const std::string& run_id, const std::string& action) {
    return h.call("app_update_window_action", action_args(run_id, action), progress_window());
  }
  // Collects the boolean payload of each visibility event in the order emitted; every one must be
  // broadcast to all windows (target "*").
  std::vector<bool> visibility_events() {
    std::vector<bool> out;
    for (const auto& e : h.host.events_named(std::string(kUpdateWindowVisibleEvent))) {
      EXPECT_EQ(e.target, "*");
      out.push_back(e.payload.get<bool>());
    }
    return out;
  }
  // An attempt "R" that failed while downloading, with a valid offer.
  void failed_download() {
    // Sets a state whose failedPhase is downloading with a valid offer. The retry rows depend on
    // this, and the run id "R" is what act must name to count as current.
    const auto o = offer();
    set([&](UpdateState& s) {
      s.status.runId = "R";
      s.status.status = UpdatePhase::error;
      s.status.failedPhase = UpdatePhase::downloading;
      s.offer = o;
    });
  }
};

TEST_F(ProgressWindowTest, OnlyTheProgressPageMayUseItsCommands) {
  struct Row {
    std::string label;
    std::optional<std::string> url;
    std::string expected;
  };
  const std::string refused = en(texts::kProgressWindowOnly);
  // An empty expected text means accepted. A missing URL gets the cannot-verify text instead of
  // the refusal, and the three accepted forms differ only in query value and scheme.
  const std::vector<Row> rows = {
      {kLabel, kPage, ""},
      {kLabel, "velmora://localhost/?updater=", ""},
      {kLabel, "https://velmora.localhost/index.html?updater", ""},
      {kLabel, std::nullopt, en(texts::kCannotVerifyWindow)},
      {"main", kPage, refused},
      {"app-update-progress2", kPage, refused},
      {kLabel, "velmora://localhost/index.html?updater=1", refused},
      {kLabel, "velmora://localhost/index.html", refused},
      {kLabel, "velmora://localhost/index.html?updater#x", refused},
      {kLabel, "velmora://localhost/index.html?updater#", refused},
      {kLabel, "velmora://localhost:8080/index.html?updater", refused},
      {kLabel, "velmora://localhost:/index.html?updater", refused},
      {kLabel, "velmora://user@localhost/index.html?updater", refused},
      {kLabel, "velmora://user:pw@localhost/index.html?updater", refused},
      {kLabel, "velmora://localhost/x?updater", refused},
      {kLabel, "velmora://localhost/index.htm?updater", refused},
      {kLabel, "velmora://localhost?updater", refused},
      {kLabel, "velmora://localhost\\index.html?updater", refused},
      {kLabel, "https://example.com/index.html?updater", refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label + " " + row.url.value_or("(none)"));
    auto ok = check_update_progress_window({row.label, row.url});
    // Folds success into an empty string, so one comparison covers both accepted and refused rows.
    EXPECT_EQ(ok ? "" : ok.error(), row.expected);
  }
  // The command answers the record to the progress page only.
  const std::string answer = h.call("read_app_update_window", "{}", progress_window());
  // substr(3) drops the "ok " prefix before parsing.
  EXPECT_EQ(json::Json::parse(answer.substr(3))["runId"], status().runId) << answer;
  // Without the progress window, the same command answers the refusal text.
  EXPECT_EQ(h.call("read_app_update_window"), "error " + refused);
}

TEST_F(ProgressWindowTest, BuiltOnceShownOnEachOpeningAndHiddenByItsCloseButton) {
  // The language is switched only around the opening. The title checked below stays in the other
  // language, so it is fixed when the window is built.
  ui_language::UI_LANGUAGE_ENGLISH = false;
  ASSERT_EQ(h.call("open_app_update_window").substr(0, 3), "ok ");
  ui_language::UI_LANGUAGE_ENGLISH = true;
  auto w = h.host.window(kLabel);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->window.page, "index.html?updater");
  EXPECT_EQ(w->window.title, "Velmora — aktualizacja");
  EXPECT_FALSE(w->window.visible);  // built hidden, shown once placed
  EXPECT_EQ(w->window.width, 688);
  EXPECT_EQ(w->window.height, 420);
  EXPECT_EQ(w->window.min_width, 360);
  EXPECT_EQ(w->window.min_height, 420);
  // The host's visible and focused flags show the window was shown after being built hidden.
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);

  // The close button hides the window and keeps it.
  EXPECT_FALSE(h.host.request_close(kLabel));
  // request_close answered false, so the close was prevented; the window still exists and is only
  // hidden.
  ASSERT_TRUE(h.host.window(kLabel));
  EXPECT_FALSE(h.host.window(kLabel)->visible);

  // A second opening shows the same window (building it again would fail).
  const std::string answer = h.call("open_app_update_window");
  // The answer carries the current run id, as on the first opening.
  EXPECT_EQ(json::Json::parse(answer.substr(3))["runId"], status().runId) << answer;
  EXPECT_TRUE(h.host.window(kLabel)->visible);
  // Shown on the first opening, hidden by the close button, shown again by the second opening.
  EXPECT_EQ(visibility_events(), (std::vector<bool>{true, false, true}));

  // Only the main window may open it.
  EXPECT_EQ(h.call("open_app_update_window", "{}", progress_window()),
            "error " + en(texts::kMainWindowOnly));
}

TEST_F(ProgressWindowTest, NotOpenedOnTheEventLoopNorWhileQuitting) {
  // The test's thread is the host's event loop.
  EXPECT_EQ(open_update_progress_window(h.app).error(), texts::kUpdateWindowUnavailable);
  EXPECT_FALSE(h.host.has_window(kLabel));

  // Makes an available offer exist, so download_app_update would otherwise have something to
  // start; state_or_create then creates the exit flag if it is absent.
  failed_download();
  set([](UpdateState& s) { s.status.status = UpdatePhase::available; });
  h.app.state_or_create<core::ExitFlag>([] { return std::make_shared<core::ExitFlag>(); }).exiting =
      true;
  // Both commands are refused with the same quitting text, and operation_busy stays false, so
  // neither started an operation. The status stays available.
  for (const char* command : {"open_app_update_window", "download_app_update"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(h.call(command), "error " + en(texts::kSavingBeforeQuitting));
    EXPECT_FALSE(manager->operation_busy);
  }
  EXPECT_EQ(status().status, UpdatePhase::available);
  EXPECT_FALSE(h.host.has_window(kLabel));
}

TEST_F(ProgressWindowTest, HidingActionsNeedNoCurrentAttempt) {
  ASSERT_EQ(h.call("open_app_update_window").substr(0, 3), "ok ");
  // Each hiding action is tried with an empty and a stale run id, and both are accepted.
  for (const char* action : {"background", "close", "later"}) {
    SCOPED_TRACE(action);
    // The window is shown again before each action, so each hide can be seen.
    ASSERT_TRUE(h.host.show_window(kLabel));
    for (const std::string run_id : {"", "stale"}) {
      const std::string answer = act(run_id, action);
      ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
      EXPECT_EQ(json::Json::parse(answer.substr(3))["runId"], status().runId);
      EXPECT_FALSE(h.host.window(kLabel)->visible);
    }
  }
  // One true from the opening and one false for each of the 3 × 2 actions. The host's own
  // show_window calls add no events.
  EXPECT_EQ(visibility_events(),
            (std::vector<bool>{true, false, false, false, false, false, false}));
}

TEST_F(ProgressWindowTest, ActionsThatRunAnOperationAreRefusedWhenTheyCannotRun) {
  struct Row {
    const char* name;
    std::function<void()> before;  // after the failed download "R"
    std::string run_id;
    std::string action;
    std::string expected;
    // Whether operation_busy must be set after the refusal; it is true only in rows that set it
    // beforehand.
    bool busy_after = false;
  };
  // Row order shows the checks: a stale run id wins over a busy operation; an expired offer (31 ×
  // 86,400 = 2,678,400 s past the fixture's now) or an installing failure cannot be retried; a
  // retry with no failure counts as not current.
  const std::vector<Row> rows = {
      {"retry, stale run", [] {}, "old", "retry", en(texts::kAttemptNotCurrent)},
      {"stale run while another operation runs", [&] { manager->operation_busy = true; }, "old",
       "retry", en(texts::kAttemptNotCurrent), true},
      {"retry while another operation runs", [&] { manager->operation_busy = true; }, "R", "retry",
       en(texts::kWaitForCurrent), true},
      {"retry, offer expired",
       [&] { clock->set_wall(Clock::WallTime(std::chrono::seconds(f.now + 31 * 86'400))); }, "R",
       "retry", en(texts::kCannotRetryNow)},
      {"retry, installing failed without a file",
       [&] { set([](UpdateState& s) { s.status.failedPhase = UpdatePhase::installing; }); }, "R",
       "retry", en(texts::kCannotRetryNow)},
      {"retry, no failure",
       [&] { set([](UpdateState& s) { s.status.status = UpdatePhase::downloading; }); }, "R",
       "retry", en(texts::kAttemptNotCurrent)},
      {"restart while downloading",
       [&] { set([](UpdateState& s) { s.status.status = UpdatePhase::downloading; }); }, "R",
       "restart", en(texts::kActionUnavailable)},
      {"restart, stale run",
       [&] { set([](UpdateState& s) { s.status.status = UpdatePhase::ready; }); }, "old", "restart",
       en(texts::kAttemptNotCurrent)},
      {"unknown action", [] {}, "R", "install", en(texts::kActionUnavailable)},
      {"unknown action, stale run", [] {}, "old", "install", en(texts::kAttemptNotCurrent)},
      {"broken state lock",
       [&] {
         // The guard is still held while the exception leaves the block, which leaves the state
         // lock broken. Even "close", which needs no attempt, then fails with the
         // status-unavailable text.
         try {
           auto s = manager->state.lock();
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
       },
       "R", "close", en(texts::kStatusUnavailable)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the same failed download "R", a clear busy flag and the fixture's time,
    // before its own setup runs.
    failed_download();
    manager->operation_busy = false;
    clock->set_wall(Clock::WallTime(std::chrono::seconds(f.now)));
    row.before();
    // Events are cleared after setup, so the emptiness check below sees only what the action
    // emitted.
    h.host.clear_events();
    EXPECT_EQ(act(row.run_id, row.action), "error " + row.expected);
    // The action neither claims nor releases the busy flag.
    EXPECT_EQ(manager->operation_busy.load(), row.busy_after);
    // A refused action leaves the attempt as it was.
    EXPECT_TRUE(h.host.events_named(std::string(kAppUpdateEvent)).empty());
  }
}

}  // namespace
}  // namespace velmora::app_updates
