// The save-before-quit exit against the recording host: confirmation by every
// content window, cancellation, a second quit, windows that go away or crash
// while the exit waits, the update install's 30-second guard, the main
// window's close request, and the threads that idle while quitting.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop_runtime/commands.hpp"
#include "desktop_runtime/desktop_fixture.hpp"
#include "desktop_runtime/exit.hpp"
#include "core/exit_flag.hpp"

namespace velmora {
namespace {

using desktop_runtime::PendingExit;

// Windows must be opened on the recording host before start, so that setup sees them.
class Exit : public testing::DesktopTest {
 protected:
  void open(const std::string& label, bool visible = true) {
    host.add_window(label, "velmora://localhost/index.html", visible);
  }
  void start(desktop_runtime::DesktopNeighbours hooks = {}) {
    ASSERT_TRUE(setup({"velmora"}, std::move(hooks)).ok());
  }
  // The request id each window was sent, by label.
  std::map<std::string, std::string> asked() {
    // A later event to the same target overwrites an earlier one, so each label maps to the latest
    // id it was sent.
    std::map<std::string, std::string> out;
    for (const auto& [target, payload] : events("velmra:prepare-exit"))
      out[target] = payload.get<std::string>();
    return out;
  }
  std::string confirm(const std::string& window, const std::string& id) {
    return call("confirm_app_exit", json::Json{{"requestId", id}}.dump(), window);
  }
  // The recording host has an exit code only once the program has been told to end.
  bool exited() { return host.exit_code().has_value(); }
};

// Of main, splash and tray-menu, only main is sent prepare-exit. Its id has 36 characters, the
// length of a hyphenated UUID.
TEST_F(Exit, OnlyTheMainWindowIsAskedAndItsConfirmationEndsTheProgram) {
  open("main");
  open("splash");
  open("tray-menu");
  start();
  EXPECT_EQ(call("quit_velmra"), "ok null");
  auto ids = asked();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids.at("main");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(desktop_runtime::is_app_exiting(app));
  EXPECT_TRUE(core::is_app_exiting(app)) << "window openers of other modules see the exit too";
  EXPECT_FALSE(exited());

  // A well-formed id that was never issued is answered with ok but does not complete the exit.
  EXPECT_EQ(confirm("main", "00000000-0000-4000-8000-000000000000"), "ok null");
  EXPECT_FALSE(exited()) << "an old or unknown id changes nothing";
  EXPECT_EQ(confirm("main", id), "ok null");
  EXPECT_EQ(host.exit_code(), 0);
  EXPECT_TRUE(runtime().quitting.load());
  EXPECT_TRUE(host.request_close("main")) << "a final exit lets the main window close";
}

TEST_F(Exit, EveryContentWindowMustConfirm) {
  open("main");
  open("compose");
  start();
  ASSERT_EQ(call("quit_velmra"), "ok null");
  auto ids = asked();
  ASSERT_EQ(ids.size(), 2u);
  // Both windows receive one shared id, and the exit completes only when each asked window has
  // confirmed it.
  EXPECT_EQ(ids["main"], ids["compose"]);
  EXPECT_EQ(confirm("main", ids["main"]), "ok null");
  EXPECT_EQ(confirm("main", ids["main"]), "ok null");
  EXPECT_FALSE(exited()) << "the same window twice counts once";
  EXPECT_EQ(confirm("compose", ids["compose"]), "ok null");
  EXPECT_EQ(host.exit_code(), 0);
}

// A page that subscribed after the request went out (a compose window opened
// just before the quit) asks for it; without that the exit would wait forever.
TEST_F(Exit, AWindowThatMissedTheRequestAsksForIt) {
  // read_app_exit_request returns the pending id only to a window that was asked and has not yet
  // confirmed. Before a quit, for a window not asked, or after confirming, it returns null.
  open("main");
  open("compose");
  open("tray-menu");
  start();
  EXPECT_EQ(call("read_app_exit_request", "{}", "compose"), "ok null") << "no exit yet";
  ASSERT_EQ(call("quit_velmra"), "ok null");
  const std::string id = asked().at("compose");
  EXPECT_EQ(call("read_app_exit_request", "{}", "compose"), "ok \"" + id + "\"");
  EXPECT_EQ(call("read_app_exit_request", "{}", "tray-menu"), "ok null") << "not asked to save";
  EXPECT_EQ(confirm("compose", id), "ok null");
  EXPECT_EQ(call("read_app_exit_request", "{}", "compose"), "ok null") << "already confirmed";
  EXPECT_EQ(call("read_app_exit_request", "{}", "main"), "ok \"" + id + "\"");
}

// The second quit still answers ok but sends one desktop-error to every window ("*") and no new
// prepare-exit. The first id stays valid.
TEST_F(Exit, ASecondQuitIsRefusedAndTheFirstStillCompletes) {
  open("main");
  start();
  ASSERT_EQ(call("quit_velmra"), "ok null");
  const std::string id = asked().at("main");
  host.clear_events();
  EXPECT_EQ(call("quit_velmra"), "ok null");
  auto errors = events("velmra:desktop-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "*");
  EXPECT_EQ(errors[0].second, "Velmora is already saving data before quitting.");
  EXPECT_TRUE(events("velmra:prepare-exit").empty());
  EXPECT_EQ(confirm("main", id), "ok null");
  EXPECT_EQ(host.exit_code(), 0);
}

// While the exit waits, show_main_window returns an error and leaves the hidden window hidden. A
// cancel shows it and emits exit-cancelled and main-shown.
TEST_F(Exit, ACancelReturnsToNormalAndShowsTheMainWindow) {
  open("main", false);
  start();
  ASSERT_EQ(call("quit_velmra"), "ok null");
  const std::string old_id = asked().at("main");
  EXPECT_EQ(desktop_runtime::show_main_window(app).error(), "Velmora is saving and closing.");
  EXPECT_FALSE(host.is_window_visible("main")) << "the refusal does not touch the window";
  host.clear_events();

  // A 500-character reason comes back in the desktop-error event cut to its first 300 characters.
  const std::string reason(500, 'x');
  EXPECT_EQ(call("cancel_app_exit", json::Json{{"reason", reason}}.dump()), "ok null");
  auto errors = events("velmra:desktop-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second.get<std::string>(), std::string(300, 'x'));
  EXPECT_EQ(events("velmora:exit-cancelled").size(), 1u);
  EXPECT_EQ(events("velmora:main-shown").size(), 1u);
  EXPECT_TRUE(host.is_window_visible("main"));
  EXPECT_FALSE(desktop_runtime::is_app_exiting(app));
  EXPECT_FALSE(core::is_app_exiting(app));
  // The waiting exit and its cancel put no wake on the check channel.
  EXPECT_EQ(runtime().check_wake->drain(), 0u) << "a waiting exit never stopped the mail check";

  // The cancelled request's id no longer ends the program, and a new quit issues a different id.
  EXPECT_EQ(confirm("main", old_id), "ok null");
  EXPECT_FALSE(exited());
  // A new quit works.
  host.clear_events();
  ASSERT_EQ(call("quit_velmra"), "ok null");
  const std::string id = asked().at("main");
  EXPECT_NE(id, old_id);
  EXPECT_EQ(confirm("main", id), "ok null");
  EXPECT_EQ(host.exit_code(), 0);
}

// A plain quit has no time limit, so a window that can no longer answer must
// not keep the program waiting for ever.
TEST_F(Exit, AWindowThatGoesOrCrashesWhileTheExitWaitsIsNotWaitedFor) {
  struct Case {
    std::string name;
    std::function<void(testing::DesktopHost&)> lose_compose;
  };
  const std::vector<Case> cases = {
      {"destroyed", [](auto& h) { h.destroy_window("compose"); }},
      {"closed by the user", [](auto& h) { h.request_close("compose"); }},
      {"page crashed", [](auto& h) { h.crash_page("compose"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DesktopHost h;
    core::App a(core::AppServices{.host = &h, .folders = &folders, .autostart = &autostart});
    h.add_window("main", "velmora://localhost/index.html", true);
    h.add_window("compose", "velmora://localhost/index.html?compose=1", true);
    ASSERT_TRUE(desktop_runtime::setup_desktop(a, {}).ok());
    // Passing false starts an exit that is not an update install, so no time guard applies and
    // only losing a window can unblock it.
    ASSERT_TRUE(desktop_runtime::prepare_exit(a, false).ok());
    const std::string id = h.events_named("velmra:prepare-exit").at(0).payload.get<std::string>();

    c.lose_compose(h);
    EXPECT_FALSE(h.exit_code()) << "main has not confirmed yet";
    // With compose gone, main's confirmation alone completes the exit with code 0.
    ASSERT_TRUE(desktop_runtime::confirm_app_exit(a, {"main", {}}, id).ok());
    EXPECT_EQ(h.exit_code(), 0);
  }

  // The last window to confirm goes away: the exit completes at once.
  open("main");
  open("compose");
  start();
  ASSERT_EQ(call("quit_velmra"), "ok null");
  EXPECT_EQ(confirm("main", asked().at("main")), "ok null");
  host.crash_page("compose");
  EXPECT_EQ(host.exit_code(), 0);
}

// A page that crashed before the quit is left out of the asked set, so main's confirmation alone
// ends the program.
TEST_F(Exit, AWindowWhosePageCrashedEarlierIsNotAsked) {
  open("main");
  open("compose");
  start();
  host.crash_page("compose");
  ASSERT_EQ(call("quit_velmra"), "ok null");
  auto ids = asked();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(confirm("main", ids.at("main")), "ok null");
  EXPECT_EQ(host.exit_code(), 0);
}

// With only transient windows open, the four close hooks run in this order, no prepare-exit is
// sent, and the exit ends with code 0 at once.
TEST_F(Exit, WithoutAContentWindowTheProgramEndsAtOnceAfterClosingTheTransientWindows) {
  open("splash");
  open("mail-notification");
  std::vector<std::string> closed;
  desktop_runtime::DesktopNeighbours hooks;
  hooks.close_mail_popup = [&](core::App&) { closed.push_back("mail popup"); };
  hooks.close_update_popup = [&](core::App&) { closed.push_back("update popup"); };
  hooks.end_startup_for_exit = [&](core::App&) { closed.push_back("splash"); };
  hooks.close_tray_menu_for_exit = [&](core::App&) { closed.push_back("tray menu"); };
  start(hooks);
  ASSERT_EQ(call("quit_velmra"), "ok null");
  EXPECT_EQ(closed,
            (std::vector<std::string>{"mail popup", "update popup", "splash", "tray menu"}));
  EXPECT_TRUE(events("velmra:prepare-exit").empty());
  EXPECT_EQ(host.exit_code(), 0);
}

// Compose never confirms the install exit. At 29,999 ms it still waits; the next millisecond
// cancels it. The cancel records the kept-update text, emits exit-cancelled and one desktop-error,
// and never calls continue_update_install.
TEST_F(Exit, AnUpdateInstallIsAbandonedAfterThirtySecondsWithoutEveryConfirmation) {
  open("main");
  open("compose");
  std::vector<std::string> recorded;
  int installs = 0;
  desktop_runtime::DesktopNeighbours hooks;
  hooks.record_update_error_text = [&](core::App&, const std::string& text) {
    recorded.push_back(text);
  };
  hooks.continue_update_install = [&](core::App&) {
    ++installs;
    return true;
  };
  start(hooks);
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, true).ok());
  const std::string id = asked().at("main");
  ASSERT_TRUE(desktop_runtime::confirm_app_exit(app, {"main", {}}, id).ok());
  host.clear_events();
  clock->advance(std::chrono::milliseconds(29'999));
  EXPECT_TRUE(desktop_runtime::is_app_exiting(app));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(desktop_runtime::is_app_exiting(app));
  EXPECT_EQ(recorded,
            (std::vector<std::string>{
                "Not all windows confirmed saving in time. The downloaded update was kept."}));
  EXPECT_EQ(events("velmora:exit-cancelled").size(), 1u);
  auto errors = events("velmra:desktop-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second,
            "Not all windows confirmed saving. The update was cancelled; your mail remains open.");
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(exited());

  // Confirmed in time: the installer takes over, and the guard finds nothing to do.
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, true).ok());
  const std::string second = asked().at("main");
  ASSERT_TRUE(desktop_runtime::confirm_app_exit(app, {"main", {}}, second).ok());
  ASSERT_TRUE(desktop_runtime::confirm_app_exit(app, {"compose", {}}, second).ok());
  EXPECT_EQ(installs, 1);
  EXPECT_FALSE(exited()) << "the installer ends the program, not the exit";
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(runtime().quitting.load());
  EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(Exit, AnInstallThatCannotStartCancelsTheExit) {
  // With no window to ask, the install exit is final at once. No continue_update_install hook is
  // given, the install does not start, the exit is cancelled and no exit code is set.
  start();  // no window: final at once
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, true).ok());
  EXPECT_FALSE(exited());
  EXPECT_FALSE(desktop_runtime::is_app_exiting(app));
  EXPECT_EQ(events("velmora:exit-cancelled").size(), 1u);
}

// The slot is emptied and true returned only for an install exit, with the third field true as in
// waiting, that has the same id and a non-empty window list. Every other row leaves the slot as it
// was.
TEST(TakePendingExitRequest, TakesOnlyAWaitingInstallWithThatId) {
  const PendingExit waiting{"id-1", {"main"}, true};
  struct Case {
    std::optional<PendingExit> slot;
    std::string id;
    bool taken;
  };
  const std::vector<Case> cases = {
      {waiting, "id-1", true},
      {waiting, "id-2", false},
      {PendingExit{"id-1", {"main"}, false}, "id-1", false},
      {PendingExit{"id-1", {}, true}, "id-1", false},
      {std::nullopt, "id-1", false},
  };
  // Each case is copied so the call can empty c.slot without touching the const table.
  for (auto c : cases) {
    const bool had = c.slot.has_value();
    EXPECT_EQ(desktop_runtime::take_pending_exit_request(c.slot, c.id), c.taken);
    EXPECT_EQ(c.slot.has_value(), had && !c.taken);
  }
}

// With closeToTray false, a close request on main is refused and starts a quit. While that quit
// waits, further closes are refused with the already-saving error. After main confirms, the close
// goes through.
TEST_F(Exit, TheMainWindowsCloseRequestHidesOrQuitsByTheSetting) {
  open("main");
  write_settings_file(R"({"closeToTray":false})");
  start();
  EXPECT_FALSE(host.request_close("main")) << "the close becomes a quit";
  const std::string id = asked().at("main");
  host.clear_events();
  EXPECT_FALSE(host.request_close("main")) << "still intercepted while the exit waits";
  EXPECT_EQ(events("velmra:desktop-error").at(0).second,
            "Velmora is already saving data before quitting.");
  EXPECT_EQ(confirm("main", id), "ok null");
  EXPECT_TRUE(host.request_close("main")) << "once the exit is final the window closes normally";
}

TEST_F(Exit, EmitDesktopErrorEndsAPendingExitAndCutsItsText) {
  open("main");
  start();
  ASSERT_EQ(call("quit_velmra"), "ok null");
  host.clear_events();
  std::string message;
  // Each ł is two bytes in UTF-8, so the message has 1000 bytes. The cut keeps 300 characters,
  // which is 600 bytes, so it does not split a character.
  for (int i = 0; i < 500; ++i) message += "ł";
  desktop_runtime::emit_desktop_error(app, message);
  EXPECT_FALSE(desktop_runtime::is_app_exiting(app));
  auto errors = events("velmra:desktop-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second.get<std::string>().size(), 600u) << "300 characters of two bytes";
}

// The background threads idle while the exit is final and go on when it is
// cancelled (an install that could not start), instead of ending for good.
TEST_F(Exit, TheBackgroundThreadsResumeWhenAFinalExitIsCancelled) {
  bool installer_started = true;
  desktop_runtime::DesktopNeighbours hooks;
  // Returning installer_started, which is true here, makes the final exit set quitting.
  hooks.continue_update_install = [&](core::App&) { return installer_started; };
  start(hooks);
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, true).ok());
  ASSERT_TRUE(runtime().quitting.load());
  // Draining clears any wakes already queued, so both waits start from an empty channel.
  runtime().check_wake->drain();
  runtime().delivery_wake->drain();

  // Each wait runs on its own thread, and the futures let the test check with a timeout whether it
  // has returned.
  auto idle = [&](desktop_runtime::WakeChannel& channel) {
    return std::async(std::launch::async,
                      [&] { return desktop_runtime::wait_while_quitting(runtime(), channel); });
  };
  auto check = idle(*runtime().check_wake);
  auto delivery = idle(*runtime().delivery_wake);
  // After 100 ms the check thread is still idle, because quitting is set.
  EXPECT_EQ(check.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // cancel_exit clears quitting, and both waiting threads return true, meaning they go on working.
  desktop_runtime::cancel_exit(app);
  ASSERT_EQ(check.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(delivery.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(check.get());
  EXPECT_TRUE(delivery.get());
  EXPECT_FALSE(runtime().quitting.load());
}

// A channel of capacity 1 merges a second send into the pending one, and that send reports false.
// Capacity 0 keeps counting: of three sends, wait_for consumes one and drain returns the other 2.
// A zero timeout still reports woken when a wake is pending. After close, send fails and wait
// reports closed.
TEST(WakeChannel, BoundedMergesUnboundedCountsClosedEnds) {
  desktop_runtime::WakeChannel one(1), many(0);
  EXPECT_TRUE(one.send());
  EXPECT_FALSE(one.send());
  EXPECT_EQ(one.drain(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(many.send());
  EXPECT_EQ(many.wait_for(std::chrono::milliseconds(0)),
            desktop_runtime::WakeChannel::Received::woken);
  EXPECT_EQ(many.drain(), 2u);
  EXPECT_EQ(many.wait_for(std::chrono::milliseconds(10)),
            desktop_runtime::WakeChannel::Received::timed_out);
  many.close();
  EXPECT_FALSE(many.send());
  EXPECT_EQ(many.wait(), desktop_runtime::WakeChannel::Received::closed);
}

}  // namespace
}  // namespace velmora
