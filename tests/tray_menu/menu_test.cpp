// The quick menu's state machine through its commands, the recording host and
// the manual clock: generations, readiness and its deadline, focus loss,
// actions, navigation and the exit hooks.

#include <limits>

#include "desktop_runtime/exit.hpp"
#include "tray_menu/tray_fixture.hpp"
#include "support/thread_name.hpp"
#include "testkit/testkit.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class TrayMenuTest : public TrayTest {
 protected:
  // Opens a generation and lets its page report ready.
  void open_and_show(std::uint64_t g) {
    right_click();
    ASSERT_EQ(menu_call("ready_tray_menu", gen(g)), "ok null");
    ASSERT_TRUE(host.is_window_visible("tray-menu"));
  }
  static std::string gen(std::uint64_t g) { return R"({"generation":)" + std::to_string(g) + "}"; }
  std::string action(std::uint64_t g, const std::string& name) {
    return menu_call("tray_menu_action",
                     R"({"generation":)" + std::to_string(g) + R"(,"action":")" + name + "\"}");
  }
  std::vector<json::Json> payloads(const std::string& name, const std::string& target) {
    std::vector<json::Json> out;
    for (const auto& [to, payload] : events(name))
      if (to == target) out.push_back(payload);
    return out;
  }
};

// Checks that a right click starts the quick-menu thread and opens generation 1 with the window
// placed but hidden, so that the page can be loaded before anyone sees it. Only a ready call
// carrying the current generation makes the window visible and focused. The bounds match the
// bottom-taskbar case of the placement table: x is 1920 - 252 = 1668, because the icon's centre
// minus half the width would overflow the right edge, and y is 1040 - 8 - 300 = 732.
TEST_F(TrayMenuTest, ARightClickPreparesTheWindowHiddenAndShowsItOnlyWhenReady) {
  EXPECT_EQ(host.tray_icon()->id, "velmra-tray");
  EXPECT_EQ(host.tray_icon()->tooltip, "Velmora · checking mail every 2 minutes");

  right_click();
  EXPECT_TRUE(testkit::thread_running(thread_names::kTrayMenu.view()));
  auto window = host.window("tray-menu");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, "velmora://localhost/tray.html");
  EXPECT_EQ(window->title, "Velmora — quick menu");
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(window->bounds, (platform::Rect{1668, 732, 252, 300}));
  // The tray-opened payload is the bare generation number, broadcast to every window ("*").
  EXPECT_EQ(payloads("velmra:tray-opened", "*"), std::vector<json::Json>{1});

  // With no mail database yet, the counts read as 0 rather than null, and the generation in the
  // record is the one just opened.
  EXPECT_EQ(menu_call("read_tray_menu"),
            R"(ok {"generation":1,"unreadCount":0,"accountCount":0,"checking":false,)"
            R"("lastCheckedAt":null,"hasSyncError":false,"sound":true,"notifications":true,)"
            R"("version":"0.1.45"})");
  EXPECT_EQ(menu_call("ready_tray_menu", gen(1)), "ok null");
  EXPECT_TRUE(host.window("tray-menu")->visible);
  EXPECT_TRUE(host.window("tray-menu")->focused);

  // A second click reuses the window for generation 2; the old one is stale.
  right_click();
  // Generation 2 takes over the same window, so the window has to be hidden again until its own
  // ready call arrives.
  EXPECT_FALSE(host.window("tray-menu")->visible) << "placed again and hidden";
  EXPECT_EQ(payloads("velmra:tray-opened", "*"), (std::vector<json::Json>{1, 2}));
  // Any command that names generation 1 is now refused as stale, and none of them can show the
  // window.
  EXPECT_EQ(menu_call("ready_tray_menu", gen(1)), "error The menu was reopened.");
  EXPECT_EQ(action(1, "open"), "error The menu was reopened.");
  EXPECT_FALSE(host.window("tray-menu")->visible);
}

// Every menu command checks the label of the calling window. take_tray_navigation is the reverse
// case: it belongs to "main" and is refused from "tray-menu". An action name outside the listed
// variants is refused while the arguments are parsed, before any menu state is looked at.
TEST_F(TrayMenuTest, CommandsFromAnotherWindowAreRefused) {
  right_click();
  const std::string only = "error This action is only available in the Velmora menu.";
  EXPECT_EQ(call("read_tray_menu", "{}", "main"), only);
  EXPECT_EQ(call("ready_tray_menu", gen(1), "main"), only);
  EXPECT_EQ(call("dismiss_tray_menu", gen(1), "compose"), only);
  EXPECT_EQ(call("set_tray_sound", R"({"generation":1,"value":false})", "main"), only);
  EXPECT_EQ(call("tray_menu_action", R"({"generation":1,"action":"open"})", "main"), only);
  EXPECT_EQ(call("take_tray_navigation", "{}", "tray-menu"),
            "error This action is only available in the main window.");
  EXPECT_EQ(call("tray_menu_action", R"({"generation":1,"action":"reply"})", "tray-menu"),
            "error invalid args `action` for command `tray_menu_action`: unknown variant "
            "`reply`, expected one of `open`, `compose`, `sync`, `unread`, `contacts`, "
            "`settings`, `quit`");
}

// The page has 15 s on the manual clock to report ready. At 14,999 ms the generation is still
// open; the extra 1 ms reaches the deadline.
TEST_F(TrayMenuTest, APageThatIsNotReadyWithin15SecondsClosesTheGeneration) {
  right_click();
  clock->advance(14'999ms);
  settle();
  EXPECT_TRUE(tray_menu::tray_menu_open(app));
  clock->advance(1ms);
  settle();
  // The close runs on another thread, so this waits up to 500 × 5 ms = 2.5 s for it rather than
  // assuming it is immediate.
  for (int i = 0; i < 500 && tray_menu::tray_menu_open(app); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(tray_menu::tray_menu_open(app));
  EXPECT_EQ(payloads("velmra:tray-closed", "tray-menu"), std::vector<json::Json>{1});
  // The desktop error is reported to "main" separately from the close, so it gets its own wait.
  for (int i = 0; i < 500 && events("velmra:desktop-error").empty(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(payloads("velmra:desktop-error", "main"),
            std::vector<json::Json>{
                "Cannot prepare the Velmora menu. Left-click the icon to open the app."});

  // After the deadline the generation counts as closed, not stale, so a late ready gets the
  // "already closed" answer and the window stays hidden.
  EXPECT_EQ(menu_call("ready_tray_menu", gen(1)), "error The menu is already closed.");
  EXPECT_FALSE(host.window("tray-menu")->visible);
}

// Focus loss before ready is ignored, because a window that is still being prepared is not yet
// shown. Once the menu has been shown, focus loss ends it, and tray-closed carries generation 1 to
// the menu window.
TEST_F(TrayMenuTest, FocusLossClosesAShownMenuButNotOneBeingPrepared) {
  right_click();
  host.lose_focus("tray-menu");
  settle();
  EXPECT_TRUE(tray_menu::tray_menu_open(app)) << "still preparing";

  ASSERT_EQ(menu_call("ready_tray_menu", gen(1)), "ok null");
  // Ready is idempotent for the current generation: a repeat answers ok and changes nothing.
  EXPECT_EQ(menu_call("ready_tray_menu", gen(1)), "ok null") << "a second ready changes nothing";
  host.lose_focus("tray-menu");
  settle();
  EXPECT_FALSE(tray_menu::tray_menu_open(app));
  EXPECT_FALSE(host.window("tray-menu")->visible);
  EXPECT_EQ(payloads("velmra:tray-closed", "tray-menu"), std::vector<json::Json>{1});
}

// A dismiss naming a superseded generation answers ok but leaves the current one open. A close
// request on the window is refused, so the window survives while generation 2 ends. tray-closed
// lists only 2: generation 1 was superseded, and superseding sends no close event.
TEST_F(TrayMenuTest, DismissAndTheWindowCloseEndOnlyTheirGeneration) {
  open_and_show(1);
  right_click();
  EXPECT_EQ(menu_call("dismiss_tray_menu", gen(1)), "ok null") << "stale: nothing closes";
  EXPECT_TRUE(tray_menu::tray_menu_open(app));

  EXPECT_FALSE(host.request_close("tray-menu")) << "the window is kept for the next opening";
  settle();
  EXPECT_TRUE(host.has_window("tray-menu"));
  EXPECT_FALSE(tray_menu::tray_menu_open(app));
  EXPECT_EQ(payloads("velmra:tray-closed", "tray-menu"), std::vector<json::Json>{2});
}

// A view action closes the menu, shows the main window with one main-shown event, and sends
// tray-navigate to "main". It also keeps the view queued until take_tray_navigation removes it, so
// the second take answers null.
TEST_F(TrayMenuTest, ViewActionsCloseTheMenuBringUpTheMainWindowAndQueueTheViewOnce) {
  host.hide_window("main");
  open_and_show(1);
  EXPECT_EQ(action(1, "compose"), "ok null");
  EXPECT_FALSE(tray_menu::tray_menu_open(app));
  EXPECT_FALSE(host.window("tray-menu")->visible);
  EXPECT_TRUE(host.window("main")->visible);
  EXPECT_EQ(payloads("velmora:main-shown", "main").size(), 1u);
  EXPECT_EQ(payloads("velmra:tray-navigate", "main"), std::vector<json::Json>{"compose"});
  EXPECT_EQ(call("take_tray_navigation"), R"(ok "compose")");
  EXPECT_EQ(call("take_tray_navigation"), "ok null");

  // A later view replaces one that was not taken yet; "open" queues none.
  open_and_show(2);
  EXPECT_EQ(action(2, "unread"), "ok null");
  open_and_show(3);
  EXPECT_EQ(action(3, "settings"), "ok null");
  open_and_show(4);
  EXPECT_EQ(action(4, "open"), "ok null");
  EXPECT_EQ(call("take_tray_navigation"), R"(ok "settings")");
}

// sync refuses without asking for a check while no account exists. With one account the hook is
// called, the menu stays open and stays visible. The hook's failure message is passed through as
// the answer, yet the failed attempt still counts toward checks_requested.
TEST_F(TrayMenuTest, SyncWakesTheCheckAndLeavesTheMenuOpenUnlessThereIsNoAccount) {
  open_and_show(1);
  EXPECT_EQ(action(1, "sync"), "error Add a mail account in Velmora.");
  EXPECT_EQ(checks_requested.load(), 0);

  make_database(1, 0);
  EXPECT_EQ(action(1, "sync"), "ok null");
  EXPECT_EQ(checks_requested.load(), 1);
  EXPECT_TRUE(tray_menu::tray_menu_open(app));
  EXPECT_TRUE(host.window("tray-menu")->visible);

  check_answer = fail("Cannot check mail.");
  EXPECT_EQ(action(1, "sync"), "error Cannot check mail.");
  check_answer = {};

  // An unknown account count does not stop the check.
  std::filesystem::remove(folders.app_data_dir() / "mail.sqlite3");
  std::filesystem::create_directories(folders.app_data_dir() / "mail.sqlite3");
  EXPECT_EQ(action(1, "sync"), "ok null");
  EXPECT_EQ(checks_requested.load(), 3);
}

// The database exists, so the account check passes; the error comes from the missing
// request_mail_check hook itself.
TEST_F(TrayMenuTest, SyncWithoutABackgroundCheckAnswersThatItCannotStart) {
  tray().hooks.request_mail_check = nullptr;
  open_and_show(1);
  make_database(1, 0);
  EXPECT_EQ(action(1, "sync"), "error Cannot start checking mail.");
}

// set_tray_sound answers with the full serialized record, persists the value in the settings file
// and leaves the menu open. Generation 2 is ahead of the current 1, yet it gets the same
// "reopened" refusal, so any mismatching generation is treated as stale.
TEST_F(TrayMenuTest, TheSoundSwitchAnswersTheNewRecordAndKeepsTheMenuOpen) {
  open_and_show(1);
  const std::string answer = menu_call("set_tray_sound", R"({"generation":1,"value":false})");
  EXPECT_NE(answer.find(R"("sound":false)"), std::string::npos) << answer;
  EXPECT_NE(testkit::read_file(settings_file()).find(R"("sound":false)"), std::string::npos);
  EXPECT_TRUE(tray_menu::tray_menu_open(app));
  EXPECT_EQ(menu_call("set_tray_sound", R"({"generation":2,"value":true})"),
            "error The menu was reopened.");
}

// quit closes the menu and only starts an exit that the main window still has to confirm. Until
// the exit is cancelled, right clicks open nothing and commands answer "already closed". The click
// refused during the exit did not use up a number, so the next menu is generation 2.
TEST_F(TrayMenuTest, TheExitClosesTheMenuAndKeepsItShutUntilItIsCancelled) {
  open_and_show(1);
  EXPECT_EQ(action(1, "quit"), "ok null");
  EXPECT_FALSE(tray_menu::tray_menu_open(app));
  ASSERT_TRUE(desktop_runtime::is_app_exiting(app)) << "main has to confirm";
  EXPECT_FALSE(host.window("tray-menu")->visible);

  right_click();
  EXPECT_EQ(payloads("velmra:tray-opened", "*").size(), 1u) << "no menu during the exit";
  EXPECT_EQ(menu_call("read_tray_menu"), "error The menu is already closed.");
  EXPECT_EQ(action(1, "open"), "error The menu is already closed.");

  EXPECT_EQ(call("cancel_app_exit", R"({"reason":"draft"})"), "ok null");
  right_click();
  EXPECT_EQ(payloads("velmra:tray-opened", "*"), (std::vector<json::Json>{1, 2}));
}

// contacts closes generation 1 and queues a view; then generation 2 is shown.
// close_tray_menu_for_exit closes generation 2 and also discards the queued view. The closing flag
// then blocks right clicks until clear_tray_menu_closing resets it. The blocked click did not
// consume a number, so the next menu is 3.
TEST_F(TrayMenuTest, ExitHooksClearTheQueuedViewAndTellTheOpenPage) {
  open_and_show(1);
  ASSERT_EQ(action(1, "contacts"), "ok null");
  open_and_show(2);
  tray_menu::close_tray_menu_for_exit(app);
  settle();
  EXPECT_FALSE(host.window("tray-menu")->visible);
  EXPECT_EQ(payloads("velmra:tray-closed", "tray-menu"), (std::vector<json::Json>{1, 2}));
  EXPECT_EQ(call("take_tray_navigation"), "ok null");
  right_click();
  EXPECT_FALSE(tray_menu::tray_menu_open(app));
  tray_menu::clear_tray_menu_closing(app);
  right_click();
  EXPECT_EQ(*tray_menu::current_tray_generation(app), 3u) << "the generation goes on";
}

TEST_F(TrayMenuTest, TheGenerationAfterTheLargestIsOne) {
  // The counter is set directly under the state's lock, so that the next click has to wrap around.
  tray().menu.lock()->generation = std::numeric_limits<std::uint64_t>::max();
  right_click();
  // Incrementing from the largest value yields 1, never 0, and the new number is both stored and
  // announced.
  EXPECT_EQ(*tray_menu::current_tray_generation(app), 1u);
  EXPECT_EQ(payloads("velmra:tray-opened", "*"), std::vector<json::Json>{1});
}

// A middle click and a left press that is still down are both ignored: the main window stays
// hidden and no menu opens.
TEST_F(TrayMenuTest, TheLeftButtonBringsTheProgramBackAndTheOthersAreIgnored) {
  host.hide_window("main");
  platform::TrayEvent middle;
  middle.button = platform::TrayEvent::Button::middle;
  host.tray_event(middle);
  platform::TrayEvent press;
  press.state = platform::TrayEvent::ButtonState::down;
  host.tray_event(press);
  EXPECT_FALSE(host.window("main")->visible);
  EXPECT_FALSE(tray_menu::tray_menu_open(app));

  host.tray_event(platform::TrayEvent{});  // left click, released
  EXPECT_TRUE(host.window("main")->visible);
}

// Without an icon rectangle the menu is centred on the click point: 900 - 252 / 2 = 774. Because y
// = 1060 lies below the 1040-high work area, the bottom-taskbar rule gives y = 732.
TEST_F(TrayMenuTest, WithoutAnIconRectangleTheMenuGoesToTheClickPoint) {
  platform::TrayEvent e;
  e.button = platform::TrayEvent::Button::right;
  e.x = 900;
  e.y = 1060;
  host.tray_event(e);
  settle();
  EXPECT_EQ(host.window("tray-menu")->bounds, (platform::Rect{900 - 126, 732, 252, 300}));
}

}  // namespace
}  // namespace velmora::testing
