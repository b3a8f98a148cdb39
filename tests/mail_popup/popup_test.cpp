// The new-mail popup's state machine on its worker thread, against the
// recording host and the manual clock: the hidden window until ready, the
// 8-second showing and the 15-second ready limit, merging and replacing,
// generations and window tokens, the page's commands and the exit.

#include <gtest/gtest.h>

#include <thread>

#include "desktop_runtime/desktop_fixture.hpp"
#include "desktop_runtime/exit.hpp"
#include "mail_popup/popup.hpp"
#include "support/thread_name.hpp"
#include "testkit/testkit.hpp"

namespace velmora {
namespace {

using mail_popup::PopupMessage;
using std::chrono::seconds;

PopupMessage entry(const std::string& id, const std::string& sender) {
  return PopupMessage{id, sender, sender + "@example.test", "About " + id, "10:15", false, {}};
}

// Label of the popup window. Page commands are sent from it and popup events are expected to
// target it.
constexpr char kPopup[] = "mail-notification";

class Popup : public testing::DesktopTest {
 protected:
  void SetUp() override {
    // The popup state runs on the manual clock, so the 8-second showing and the 15-second ready
    // limit pass only when the test advances it. The main window starts hidden so that opening can
    // be seen to show it.
    app.manage(std::make_shared<mail_popup::PopupState>(clock));
    host.add_window("main", "velmora://localhost/index.html", false);
    desktop_runtime::DesktopNeighbours hooks;
    // The close hook lets the desktop runtime close the popup, which the exit test relies on.
    hooks.close_mail_popup = mail_popup::close_mail_popup;
    ASSERT_TRUE(setup({"velmora"}, hooks).ok());
  }
  mail_popup::PopupState& state() { return *app.try_state<mail_popup::PopupState>(); }

  // Waits until the worker has handled everything and no window is closing.
  void settle() {
    // Up to 400 rounds of 10 ms. Each round waits at most 5 s for the worker queue to go idle,
    // then returns once no window is closing, because a close can still be in progress after the
    // queue is empty.
    for (int i = 0; i < 400; ++i) {
      std::shared_ptr<mail_popup::PopupQueue> queue = *state().worker.lock();
      if (queue) {
        ASSERT_TRUE(queue->wait_idle(std::chrono::seconds(5)));
      }
      if (!state().inner.lock()->closing) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the popup did not settle";
  }
  void show(std::uint64_t count, std::vector<PopupMessage> list = {entry("m1", "Ada")},
            bool preview = false) {
    std::optional<PopupMessage> message;
    if (!list.empty()) message = list.front();
    // show_mail_popup only hands the work on, so the result is inspected only after settle.
    ASSERT_TRUE(mail_popup::show_mail_popup(app, count, preview, list, message).ok());
    settle();
  }
  std::string page(const std::string& command, std::optional<std::uint64_t> generation = {},
                   const std::string& window = kPopup) {
    json::Json args = json::Json::object();
    // The generation is sent only when given, so read_mail_popup is called with an empty object.
    if (generation) args["generation"] = *generation;
    std::string answer = call(command, args.dump(), window);
    settle();
    return answer;
  }
  std::vector<json::Json> payloads() {
    std::vector<json::Json> out;
    // Every popup event must target the popup window.
    for (const auto& [target, payload] : events("velmra:mail-popup")) {
      EXPECT_EQ(target, kPopup);
      out.push_back(payload);
    }
    return out;
  }
  std::optional<platform::fake::FakeWindow> popup() { return host.window(kPopup); }
  // The window token counts the popup windows built: each window built after the previous one is
  // gone raises it by one.
  std::uint64_t token() { return state().inner.lock()->window_token; }
};

TEST_F(Popup, AppearsOnlyOnceThePageIsReadyAndGoesAfterEightSeconds) {
  show(1);
  auto built = popup();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->window.page, "notification.html");
  EXPECT_EQ(built->window.title, "New mail — Velmora");
  EXPECT_EQ(built->window.width, 400);
  EXPECT_EQ(built->window.height, 118);
  EXPECT_FALSE(built->window.decorations);
  EXPECT_FALSE(built->window.focus);
  EXPECT_TRUE(built->window.always_on_top);
  // The window is built hidden and already placed before the page is ready; 1520,922 is the bottom
  // right of the default work area for 400×118.
  EXPECT_FALSE(built->visible);
  EXPECT_EQ(built->bounds, (platform::Rect{1520, 922, 400, 118}));
  EXPECT_EQ(token(), 1u);

  EXPECT_EQ(
      page("read_mail_popup"),
      R"(ok {"count":1,"preview":false,"generation":1,"edge":"bottom","durationMs":8000,)"
      R"("message":{"id":"m1","sender":"Ada","email":"Ada@example.test","subject":"About m1",)"
      R"("time":"10:15","contact":false},"messages":[{"id":"m1","sender":"Ada",)"
      R"("email":"Ada@example.test","subject":"About m1","time":"10:15","contact":false}]})");
  // A ready for the current generation shows the window and sends the content once; repeating it
  // sends nothing more.
  EXPECT_EQ(page("ready_mail_popup", 1), "ok null");
  EXPECT_TRUE(popup()->visible);
  ASSERT_EQ(payloads().size(), 1u);
  EXPECT_EQ(payloads()[0]["generation"], 1);
  EXPECT_EQ(page("ready_mail_popup", 1), "ok null");
  EXPECT_EQ(payloads().size(), 1u) << "a second ready changes nothing";

  // After seven seconds the popup is still there, and the eighth removes it; read then answers
  // null because no popup is current.
  clock->advance(seconds(7));
  settle();
  EXPECT_TRUE(popup());
  clock->advance(seconds(1));
  settle();
  EXPECT_FALSE(popup()) << "expired after 8 seconds on screen";
  EXPECT_EQ(page("read_mail_popup"), "ok null");
}

TEST_F(Popup, ThePageCommandsAnswerOnlyThePopupWindow) {
  show(1);
  for (const char* command :
       {"read_mail_popup", "ready_mail_popup", "open_mail_popup", "dismiss_mail_popup"}) {
    // Sent from the main window, each command is refused with the same text and has no effect on
    // the popup.
    EXPECT_EQ(page(command, 1, "main"),
              "error This command is only available in the Velmora notification.")
        << command;
  }
  EXPECT_FALSE(popup()->visible) << "the refused ready sent nothing";
}

TEST_F(Popup, NewMailMergesIntoThePendingPopupUnderANewGeneration) {
  show(1, {entry("m1", "Ada")});
  clock->advance(seconds(3));
  // Three seconds later the new mail merges into the same window. Counts 1+2 give 3, the list
  // grows to three, the new batch's first entry becomes the highlighted one, and the generation
  // rises to 2.
  show(2, {entry("m2", "Bob"), entry("m3", "Cy")});
  EXPECT_EQ(token(), 1u) << "one window";
  auto sent = payloads();
  ASSERT_EQ(sent.size(), 1u) << "the existing window hears of the new content";
  EXPECT_EQ(sent[0]["count"], 3);
  EXPECT_EQ(sent[0]["generation"], 2);
  EXPECT_EQ(sent[0]["message"]["id"], "m2");
  EXPECT_EQ(sent[0]["messages"].size(), 3u);
  EXPECT_EQ(page("ready_mail_popup", 1), "ok null");
  EXPECT_FALSE(popup()->visible) << "a late ready for generation 1 is ignored";
  EXPECT_EQ(page("ready_mail_popup", 2), "ok null");
  EXPECT_TRUE(popup()->visible);
  // A count of 3 with three listed entries gives popup_height 138, and the window is resized to
  // that height.
  EXPECT_EQ(popup()->bounds.height, 138) << "three listed of three";
}

TEST_F(Popup, ThePreviewNeverMergesAndCountsSaturate) {
  // A preview and real mail never merge; each replaces the other and keeps only its own count.
  show(8, {entry("s1", "Sample")}, true);
  show(2);
  auto current = payloads().back();
  EXPECT_EQ(current["count"], 2) << "real mail replaces the preview";
  EXPECT_EQ(current["preview"], false);
  show(5, {entry("s1", "Sample")}, true);
  EXPECT_EQ(payloads().back()["count"], 5) << "and the preview replaces real mail";

  // Counts add with saturation: (max - 1) + 7 stays at the maximum instead of wrapping around.
  show(std::numeric_limits<std::uint64_t>::max() - 1);
  show(7);
  EXPECT_EQ(payloads().back()["count"].get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Popup, APageNotReadyWithinFifteenSecondsIsDropped) {
  show(1);
  // Sixteen seconds without a ready exceeds the 15 s limit, so the window is dropped, and a late
  // ready for its generation finds nothing.
  clock->advance(seconds(16));
  settle();
  EXPECT_FALSE(popup());
  EXPECT_EQ(page("ready_mail_popup", 1), "ok null");
  EXPECT_FALSE(popup());
  // The next show builds a new window (token 2) under generation 2 and sends nothing until its
  // page is ready.
  show(1);
  EXPECT_EQ(token(), 2u) << "a new window, a new token";
  EXPECT_EQ(payloads().size(), 0u);
  const std::string read = page("read_mail_popup");
  ASSERT_EQ(read.rfind("ok ", 0), 0u);
  EXPECT_EQ(json::Json::parse(read.substr(3))["generation"], 2);
}

TEST_F(Popup, OpeningBringsUpTheMainWindowWithTheSingleMessage) {
  struct Case {
    std::uint64_t count;
    bool preview;
    std::string id;
  };
  // Cases: a single real message opens with its id, while two messages or the preview open with an
  // empty id.
  for (const Case& c : {Case{1, false, "m1"}, Case{2, false, ""}, Case{1, true, ""}}) {
    host.clear_events();
    host.hide_window("main");
    show(c.count, {entry("m1", "Ada")}, c.preview);
    const std::uint64_t generation = state().inner.lock()->current->generation;
    // Opening with another generation does nothing. With the current generation the popup closes,
    // one velmra:open-unread event goes to main, and main is shown.
    EXPECT_EQ(page("open_mail_popup", generation + 1), "ok null");
    EXPECT_TRUE(popup()) << "another generation leaves the popup";
    EXPECT_EQ(page("open_mail_popup", generation), "ok null");
    EXPECT_FALSE(popup());
    auto opened = events("velmra:open-unread");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::make_pair(std::string("main"), json::Json(c.id)));
    EXPECT_TRUE(host.window("main")->visible);
  }
}

TEST_F(Popup, DismissClosesWithoutOpeningAndANewShowBuildsANewWindow) {
  show(1);
  // Dismiss closes the popup with no open-unread event. The next show needs a new window, so both
  // the token and the generation become 2.
  EXPECT_EQ(page("dismiss_mail_popup", 1), "ok null");
  EXPECT_FALSE(popup());
  EXPECT_TRUE(events("velmra:open-unread").empty());
  show(1);
  EXPECT_TRUE(popup());
  EXPECT_EQ(token(), 2u);
  EXPECT_EQ(state().inner.lock()->current->generation, 2u);
}

TEST_F(Popup, TheExitClosesThePopupAndRefusesNewOnes) {
  show(1);
  // A second visible window is present when the exit is prepared. During the exit the popup is
  // closed and shows are refused until cancel_exit.
  host.add_window("compose", "velmora://localhost/index.html", true);
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, false).ok());
  settle();
  EXPECT_FALSE(popup());
  EXPECT_FALSE(mail_popup::is_mail_popup_active(app));
  show(1);
  EXPECT_FALSE(popup()) << "no popup during the exit";
  desktop_runtime::cancel_exit(app);
  show(1);
  EXPECT_TRUE(popup()) << "after a cancelled exit popups come again";
  EXPECT_TRUE(mail_popup::is_mail_popup_active(app));
}

TEST_F(Popup, TheWorkerRunsUnderItsNameAndOnceGoneTakesNoCommand) {
  show(1);
  EXPECT_TRUE(testkit::thread_running(thread_names::kMailPopup.view()));
  (*state().worker.lock())->close();
  const auto sent = mail_popup::show_mail_popup(app, 1, false, {}, entry("m2", "Bo"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Cannot start the notification.");
}

TEST(PopupHeight, DependsOnTheCountAndTheList) {
  // popup_height(count, listed) gives 118 for (1,1), (5,1) and (0,0), and 138 for a count of 5
  // with 3 or 0 entries listed.
  EXPECT_EQ(mail_popup::popup_height(1, 1), 118);
  EXPECT_EQ(mail_popup::popup_height(5, 1), 118);
  EXPECT_EQ(mail_popup::popup_height(5, 3), 138);
  EXPECT_EQ(mail_popup::popup_height(5, 0), 138);
  EXPECT_EQ(mail_popup::popup_height(0, 0), 118);
}

}  // namespace
}  // namespace velmora
