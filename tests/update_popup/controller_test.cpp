// The update popup's controller thread against the recording host, the
// manual clock as clock and timers, and the fake quiet state: the deferral
// timing, the timing of one showing, Download from the popup, the page
// commands and the placement at the notification area.

#include <gtest/gtest.h>

#include <thread>

#include "app_updates/manager.hpp"
#include "app_updates/release_fixture.hpp"
#include "desktop_runtime/desktop_fixture.hpp"
#include "mail_popup/placement.hpp"
#include "update_popup/popup.hpp"
#include "support/thread_name.hpp"
#include "testkit/testkit.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using update_popup::PopupState;

// Label the controller gives its window; page() and popup() default to it.
constexpr char kWindow[] = "update-notification";
// The exact URL page commands must come from; PageCommandsOnlyFromThePopupPage shows that the same
// page with a query suffix is refused.
constexpr char kPage[] = "velmora://localhost/update-notification.html";
// Full answer to a page command whose generation is not the current one, or that arrives while the
// popup is closing; page answers are "ok <json>" or "error <message>".
constexpr char kStale[] = "error The update notification is no longer current.";

// A host whose popup window can refuse to go away.
class PopupHost : public testing::DesktopHost {
 public:
  // While stuck, the popup's window is left in place and the result only reports whether it still
  // exists, so a close never completes; other labels, and the host once unstuck, go to the base
  // class.
  bool destroy_window(const std::string& label) override {
    if (stuck && label == kWindow) return has_window(label);
    return DesktopHost::destroy_window(label);
  }
  // Atomic because the test thread sets it while destroy_window may be running on the controller's
  // thread.
  std::atomic<bool> stuck{false};
};

class UpdatePopup : public testing::DesktopTestWith<PopupHost> {
 protected:
  // The manager is configured at 0.1.45, below every version the tests offer.
  void SetUp() override {
    update_popup::register_update_popup_state(app, clock);
    app_updates::register_update_manager(
        app,
        {"0.1.45", "https://localhost/releases/velmora/beta/latest.json",
         release.signer.public_key_setting(), true, "passive"},
        clock);
    // Kept for make_available, the Download tests and TearDown, which read and change the
    // manager's state directly.
    manager = app.try_state<app_updates::UpdateManager>();
    // The main window exists before setup; errors() expects every desktop error event to target
    // it.
    host.add_window("main", "velmora://localhost/index.html", true);
    desktop_runtime::DesktopNeighbours hooks;
    // The runtime reaches the popup's close through this hook; CloseBeforeExitStartsNoController
    // calls the same function directly.
    hooks.close_update_popup = update_popup::close_update_popup;
    ASSERT_TRUE(setup({"velmora"}, hooks).ok());
  }
  void TearDown() override {
    settle();
    // A download started from the popup may still be running; waiting up to 400 × 50 ms = 20 s for
    // operation_busy to drop keeps it from outliving the fixture.
    for (int i = 0; i < 400 && manager->operation_busy; ++i) std::this_thread::sleep_for(50ms);
  }

  PopupState& state() { return *app.try_state<PopupState>(); }
  // Until the controller has handled everything sent so far.
  void settle() {
    // The queue pointer is copied out under the worker lock and the wait happens on the copy; it
    // is empty when no controller has started, and then there is nothing to wait for.
    std::shared_ptr<update_popup::PopupQueue> queue = *state().worker.lock();
    if (queue) {
      // An ASSERT in a void helper only ends settle(); gtest still records the failure for the
      // test.
      ASSERT_TRUE(queue->wait_idle(10s));
    }
  }
  void run_for(std::chrono::milliseconds span) {
    // Advancing in kTick steps, with a settle after each, lets the controller see every
    // intermediate time as it would with a real clock; a span that is not a multiple of kTick ends
    // with a shorter step.
    for (auto left = span; left > 0ms; left -= update_popup::kTick) {
      clock->advance(std::min(left, std::chrono::milliseconds(update_popup::kTick)));
      settle();
    }
  }
  // std::nullopt withdraws the candidate; settling makes the result visible to the next check.
  void offer(std::optional<std::string> version) {
    update_popup::offer_update_popup(app, version);
    settle();
  }
  // The generation is sent only when given, so read_update_popup goes out with an empty object;
  // window and url default to the popup itself, and the answer is the raw "ok …" or "error …"
  // string.
  std::string page(const std::string& command, std::optional<std::uint64_t> generation = {},
                   const std::string& window = kWindow, const std::string& url = kPage) {
    json::Json args = json::Json::object();
    if (generation) args["generation"] = *generation;
    std::string answer = call(command, args.dump(), window, url);
    settle();
    return answer;
  }
  // Offers 0.1.46 and plays the page up to the popup on screen.
  std::uint64_t show_popup() {
    // Each showing goes offer, then read for the generation, then ready with it; only the ready
    // makes the window visible.
    offer("0.1.46");
    // substr(3) drops the "ok " prefix, leaving the JSON payload.
    const auto read = json::Json::parse(page("read_update_popup").substr(3));
    EXPECT_TRUE(read.is_object()) << read;
    // A missing generation yields 0, which the ready call below then fails on.
    const std::uint64_t generation = read.value("generation", 0u);
    EXPECT_EQ(page("ready_update_popup", generation), "ok null");
    EXPECT_TRUE(popup() && popup()->visible);
    return generation;
  }
  std::optional<platform::fake::FakeWindow> popup() { return host.window(kWindow); }
  // The deferral is kept in the app data directory under this name.
  std::filesystem::path deferral_file() {
    return folders.app_data_dir() / "windows-update-popup-v1.json";
  }
  // Whole seconds of the manual clock's wall time, the unit of untilUnix.
  std::int64_t unix_now() { return clock->unix_millis() / 1000; }
  // The exact bytes the controller writes, so file checks compare text, key order included; the
  // version is always 0.1.46.
  std::string deferral_until(std::int64_t until) {
    return R"({"schemaVersion":1,"version":"0.1.46","untilUnix":)" + std::to_string(until) + "}";
  }
  // Payloads of the desktop error events, in order; each one must target the main window.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& [target, payload] : events("velmra:desktop-error")) {
      EXPECT_EQ(target, "main");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }
  // The manager holds an approved 0.1.46 and publishes it.
  void make_available() {
    // The fixture's manifest is checked at the fixture's own instant and origin; its
    // windows-x86_64 entry becomes the offer below.
    auto verified = app_updates::validate_release_manifest(
        testing::ReleaseFixture::text(release.manifest()), {}, release.instant(), release.origin);
    ASSERT_TRUE(verified);
    {
      // The braces end the state guard before publish_update_status runs.
      auto s = manager->state.lock();
      s->offer = app_updates::UpdateOffer{
          *verified, verified->manifest.platforms.at("windows-x86_64"), release.version, {}};
      s->status.status = app_updates::UpdatePhase::available;
      s->status.latestVersion = release.version;
    }
    // Publishing an available status is what hands the version to the popup, as the expectation
    // below checks.
    app_updates::publish_update_status(app, *manager);
    settle();
    EXPECT_TRUE(popup()) << "publication offers the version";
  }

  testing::ReleaseFixture release;
  app_updates::UpdateManager* manager = nullptr;
};

TEST_F(UpdatePopup, TheShowingFromOfferToScreen) {
  offer("0.1.46");
  // The first offer starts the controller thread.
  EXPECT_TRUE(testkit::thread_running(thread_names::kUpdatePopup.view()));
  auto built = popup();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->window.page, "update-notification.html");
  EXPECT_EQ(built->window.title, "Velmora — update");
  EXPECT_FALSE(built->visible) << "hidden until the page has rendered";
  EXPECT_FALSE(built->window.focus);
  // Bounds come from the mail popup's anchor for a 440 × 154 window: the same x and size, with y
  // moved up 146, which is the bottom-panel shift at scale 1.0 in PlacementNextToTheTray.
  const auto anchor = mail_popup::popup_anchor_at_tray(app, 440, 154);
  EXPECT_EQ(built->bounds, (platform::Rect{anchor->x, anchor->y - 146, 440, 154}));

  // read_update_popup needs no generation and reports the current one, 1, with the edge taken from
  // placement.
  EXPECT_EQ(page("read_update_popup"), R"(ok {"generation":1,"version":"0.1.46","edge":"bottom"})");
  // A ready for generation 2 is refused and leaves the window hidden.
  EXPECT_EQ(page("ready_update_popup", 2), kStale) << "another generation";
  EXPECT_FALSE(popup()->visible);
  EXPECT_EQ(page("ready_update_popup", 1), "ok null");
  EXPECT_TRUE(popup()->visible);
  // Showing broadcasts once, to every window ("*"), the same payload that read returned.
  const auto shown = events("velmora:update-popup");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "*");
  EXPECT_EQ(shown[0].second,
            json::Json::parse(R"({"generation":1,"version":"0.1.46","edge":"bottom"})"));

  // The same version again changes nothing; another one closes without a deferral.
  offer("0.1.46");
  EXPECT_TRUE(popup());
  // 0.1.47 replaces the popup with a new hidden window of generation 2, and nothing is deferred
  // because nothing was dismissed.
  offer("0.1.47");
  EXPECT_EQ(page("read_update_popup"), R"(ok {"generation":2,"version":"0.1.47","edge":"bottom"})");
  EXPECT_FALSE(popup()->visible);
  EXPECT_FALSE(std::filesystem::exists(deferral_file()));
  EXPECT_TRUE(errors().empty());
}

TEST_F(UpdatePopup, LaterDefersTheVersionForOneDayWithoutWakingMeanwhile) {
  const auto generation = show_popup();
  const std::int64_t later_at = unix_now();
  EXPECT_EQ(page("dismiss_update_popup", generation), "ok null");
  EXPECT_FALSE(popup());
  // Later writes a deferral that runs until the dismissal time plus 86,400 s.
  EXPECT_EQ(testkit::read_file(deferral_file()), deferral_until(later_at + 86'400));

  // The three advances total 1 + 3,600 + 82,798 = 86,399 s, one second short of untilUnix;
  // timed_wakes staying the same shows the controller slept through all of them in one wait.
  const auto wakes = state().timed_wakes.load();
  for (auto by :
       {1000ms, std::chrono::milliseconds(1h), std::chrono::milliseconds(86'399s - 1h - 1s)}) {
    clock->advance(by);
    settle();
  }
  EXPECT_EQ(state().timed_wakes.load(), wakes) << "one wait for the whole deferral";
  EXPECT_FALSE(popup());
  // The last second reaches untilUnix, which ends the deferral, so a single wake offers 0.1.46
  // again.
  clock->advance(1s);
  settle();
  EXPECT_EQ(state().timed_wakes.load(), wakes + 1);
  EXPECT_TRUE(popup()) << "offered again once the deferral ran out";
}

TEST_F(UpdatePopup, TheDeferralFileIsReadOnceAndClamped) {
  std::filesystem::create_directories(folders.app_data_dir());
  testkit::write_file(deferral_file(), deferral_until(unix_now() + 2 * 86'400));
  offer("0.1.46");
  // A file that defers two days ahead is clamped in memory to now + 86,400 s.
  EXPECT_EQ(state().inner.lock()->model.deferral->untilUnix, unix_now() + 86'400);
  EXPECT_FALSE(popup());
  EXPECT_EQ(testkit::read_file(deferral_file()), deferral_until(unix_now() + 2 * 86'400))
      << "the file is not rewritten";
}

TEST_F(UpdatePopup, AnUnreadableDeferralFileSwitchesOffersOffAndIsReportedOnce) {
  std::filesystem::create_directories(folders.app_data_dir());
  // "{" is not valid JSON.
  testkit::write_file(deferral_file(), "{");
  offer("0.1.46");
  offer("0.1.47");
  // Two offers and 2 s of ticks still give a single error report; offer_active turns false and no
  // popup is built.
  run_for(2s);
  EXPECT_FALSE(popup());
  EXPECT_EQ(errors(), std::vector<std::string>{"Invalid update notification preferences."});
  EXPECT_FALSE(state().inner.lock()->offer_active);
}

TEST_F(UpdatePopup, HowAShowingEnds) {
  struct Row {
    const char* name;
    bool busy_first;                       // busy from the offer on: nothing is ever built
    bool ready;                            // the page reports it rendered
    std::function<void()> act;             // once shown (or built)
    std::chrono::milliseconds ends_after;  // from the offer or the act
    // Whether the end writes a one-day deferral of 0.1.46.
    bool deferred;
  };
  const std::vector<Row> rows = {
      {"busy for 30 s", true, false, nullptr, 30s, true},
      {"the page never ready", false, false, nullptr, 15s, true},
      {"shown for 20 s", false, true, nullptr, 20s, true},
      {"the user turns busy", false, true, [this] { quiet.busy = true; }, 500ms, true},
      {"the window destroyed", false, true, [this] { host.destroy_window(kWindow); }, 0ms, true},
      {"another candidate", false, true,
       [this] {
         quiet.busy = true;  // so that no popup of 0.1.47 is built at once
         offer("0.1.47");
       },
       0ms, false},
      {"no candidate", false, true, [this] { offer(std::nullopt); }, 0ms, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Being busy before the offer makes the controller wait instead of building a window.
    quiet.busy = row.busy_first;
    std::filesystem::remove(deferral_file());
    // Withdrawing the candidate first makes the 0.1.46 offer below new again; built records the
    // window generation so the busy row can show that no window was added.
    offer(std::nullopt);
    const auto built = state().inner.lock()->window_generation;
    offer("0.1.46");
    // Only a built window has a popup generation to answer with.
    if (row.ready && !row.busy_first) {
      // The generation is taken from the model because this test plays the page without a read.
      const auto generation = state().inner.lock()->model.popup->generation;
      EXPECT_EQ(page("ready_update_popup", generation), "ok null");
    }
    if (row.act) row.act();
    settle();
    // Rows with a timed end check, 500 ms before it, that the popup (if built) is still there and
    // nothing is deferred; the last 500 ms must end the showing. Rows with 0 ms end from the act
    // alone.
    if (row.ends_after > 0ms) {
      run_for(row.ends_after - 500ms);
      EXPECT_TRUE(row.busy_first || popup()) << "still there just before the end";
      EXPECT_FALSE(std::filesystem::exists(deferral_file()));
      run_for(500ms);
    }
    EXPECT_FALSE(popup());
    // Timeouts, turning busy and a destroyed window all defer; a replacing or a withdrawn
    // candidate does not.
    EXPECT_EQ(std::filesystem::exists(deferral_file()), row.deferred);
    if (row.deferred) {
      EXPECT_EQ(testkit::read_file(deferral_file()), deferral_until(unix_now() + 86'400));
    }
    if (row.busy_first) {
      // Busy from the start never begins a window, so the window generation is unchanged.
      EXPECT_EQ(state().inner.lock()->window_generation, built);
    }
    quiet.busy = false;
    // A deferral only of 0.1.46 in memory: the next row starts clean.
    state().inner.lock()->model.deferral.reset();
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(UpdatePopup, ANewMailPopupHoldsBackTheShowingButNotAShownOne) {
  host.add_window("mail-notification", "velmora://localhost/notification.html");
  offer("0.1.46");
  // The mail popup's window holds back building for as long as it exists.
  run_for(1s);
  EXPECT_FALSE(popup()) << "not built while the mail popup is there";
  host.destroy_window("mail-notification");
  const auto generation = show_popup();
  // Generation 1: nothing was begun while the mail popup blocked.
  EXPECT_EQ(generation, 1u);
  // A mail popup that appears after showing does not shorten it: the update popup is still visible
  // at 19.5 s and gone at 20 s.
  host.add_window("mail-notification", "velmora://localhost/notification.html");
  run_for(19500ms);
  EXPECT_TRUE(popup() && popup()->visible);
  run_for(500ms);
  EXPECT_FALSE(popup());
}

TEST_F(UpdatePopup, AStuckCloseIsForcedAfterTenSecondsAndStopsOffers) {
  const auto generation = show_popup();
  // From here on, the popup window cannot be destroyed.
  host.stuck = true;
  EXPECT_EQ(page("dismiss_update_popup", generation), "ok null");
  // While closing, read has nothing to report and a ready for the old generation is stale.
  EXPECT_EQ(page("read_update_popup"), "ok null") << "closing";
  EXPECT_EQ(page("ready_update_popup", generation), kStale);
  // The forced end comes 10 s after the dismissal: nothing at 9.5 s, one error at 10 s.
  run_for(9500ms);
  EXPECT_TRUE(errors().empty());
  run_for(500ms);
  EXPECT_EQ(errors(), std::vector<std::string>{"Cannot finish closing the update notification."});
  // Once the window is let go, 0.1.47 is still never built: offers stay stopped.
  host.stuck = false;
  host.destroy_window(kWindow);
  settle();
  offer("0.1.47");
  run_for(1s);
  EXPECT_FALSE(popup()) << "no more popups in this process";
}

TEST_F(UpdatePopup, DownloadFromThePopup) {
  make_available();
  const auto generation = show_popup();
  int opened = 0;
  const std::string installing = "An update is already being installed.";
  struct Row {
    const char* name;
    std::function<void(app_updates::UpdateState&)> change;
    bool busy;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"during an install", [](auto& s) { s.status.status = app_updates::UpdatePhase::installing; },
       false, installing},
      {"while a check runs", nullptr, true, "Wait for the current update to finish."},
      {"the offer changed", [](auto& s) { s.status.latestVersion = "0.1.47"; }, false,
       "This update offer is no longer available."},
      {"no progress window", nullptr, false, "The update window is unavailable."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The full update state is copied so that each row's change is undone after it.
    app_updates::UpdateState saved = *manager->state.lock();
    if (row.change) row.change(*manager->state.lock());
    // A busy operation is what makes the "while a check runs" row refuse.
    manager->operation_busy = row.busy;
    // Each refusal is an error answer to the page, and the popup stays shown.
    EXPECT_EQ(page("download_update_popup", generation), "error " + row.error);
    // The flag is whatever the row set, so a refused download neither keeps nor takes the
    // operation.
    EXPECT_EQ(manager->operation_busy, row.busy) << "the operation is not kept";
    EXPECT_TRUE(popup() && popup()->visible) << "the popup stays";
    manager->operation_busy = false;
    *manager->state.lock() = saved;
  }
  // Until now open_progress_window had not been set, which is why the last row failed; this stub
  // counts its calls and succeeds.
  state().open_progress_window = [&opened](core::App&) -> Status {
    ++opened;
    return {};
  };
  // Cleared so that the scan below only sees events from this download.
  host.clear_events();
  // Success opens the progress window once, closes the popup, drops the candidate and writes no
  // deferral.
  EXPECT_EQ(page("download_update_popup", generation), "ok null");
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(popup());
  EXPECT_FALSE(state().inner.lock()->model.candidate);
  EXPECT_FALSE(std::filesystem::exists(deferral_file()));
  // At least one app-update event after the download must carry the status downloading.
  bool downloading = false;
  for (const auto& [target, status] : events("velmora:app-update"))
    downloading = downloading || status["status"] == "downloading";
  EXPECT_TRUE(downloading) << "the download started";
}

// The download started from the popup has nobody to answer: a refusal of it
// (here the offer went while the progress window opened) becomes the status.
TEST_F(UpdatePopup, ARefusedDownloadFromThePopupIsRecordedAsAnError) {
  make_available();
  const auto generation = show_popup();
  // Dropping the offer while the progress window opens makes the download refuse after the page
  // has already received "ok null".
  state().open_progress_window = [this](core::App&) -> Status {
    manager->state.lock()->offer.reset();
    return {};
  };
  EXPECT_EQ(page("download_update_popup", generation), "ok null");
  // The refusal lands in the manager's status, with the busy flag released and the popup closed.
  const auto status = *app_updates::update_status_snapshot(*manager);
  EXPECT_EQ(status.status, app_updates::UpdatePhase::error);
  EXPECT_EQ(status.error, "Check for updates first.");
  EXPECT_FALSE(manager->operation_busy);
  EXPECT_FALSE(popup());
}

TEST_F(UpdatePopup, PageCommandsOnlyFromThePopupPage) {
  const auto generation = show_popup();
  // The wrong window at the popup URL, the popup window at another page, and the popup page with a
  // query are each refused, for every command, with the same error.
  for (const auto& [window, url] :
       std::vector<std::pair<std::string, std::string>>{{"main", "velmora://localhost/index.html"},
                                                        {kWindow, "velmora://localhost/index.html"},
                                                        {kWindow, std::string(kPage) + "?x"}}) {
    for (const char* command : {"read_update_popup", "ready_update_popup", "dismiss_update_popup",
                                "download_update_popup"}) {
      SCOPED_TRACE(std::string(command) + " " + url);
      EXPECT_EQ(page(command, generation, window, url),
                "error This action requires the local update notification.");
    }
  }
  // A wrong generation from the right origin is stale rather than refused.
  EXPECT_EQ(page("dismiss_update_popup", generation + 1), kStale);
  // While the app is quitting, read reports nothing and dismiss is stale.
  runtime().quitting = true;
  EXPECT_EQ(page("read_update_popup"), "ok null") << "exiting";
  EXPECT_EQ(page("dismiss_update_popup", generation), kStale);
  runtime().quitting = false;

  // 20 s after being shown the popup is gone, so read returns null and both commands are stale.
  run_for(20s);
  EXPECT_EQ(page("read_update_popup"), "ok null");
  EXPECT_EQ(page("dismiss_update_popup", generation), kStale) << "after its 20 seconds";
  EXPECT_EQ(page("download_update_popup", generation), kStale);
}

TEST_F(UpdatePopup, CloseBeforeExitStartsNoController) {
  // Closing before any offer leaves the worker empty, so no controller thread is started for it.
  update_popup::close_update_popup(app);
  EXPECT_FALSE(*state().worker.lock());
  show_popup();
  // Closing a shown popup on exit removes it without writing a deferral.
  update_popup::close_update_popup(app);
  settle();
  EXPECT_FALSE(popup());
  EXPECT_FALSE(std::filesystem::exists(deferral_file())) << "an exit defers nothing";
}

TEST_F(UpdatePopup, ASecondWindowIsRefusedAndOneBuiltWhileExitingIsClosed) {
  offer("0.1.46");
  ASSERT_TRUE(popup());
  const auto placement = update_popup::compute_popup_placement(app);
  ASSERT_TRUE(placement);
  // A second window is refused while one exists, with the stale message but without the "error "
  // prefix of a page answer.
  EXPECT_EQ(update_popup::create_popup_window(app, *placement).error(),
            "The update notification is no longer current.");
  host.destroy_window(kWindow);
  settle();
  // A window built while quitting is created and then closed at once.
  runtime().quitting = true;
  EXPECT_TRUE(update_popup::create_popup_window(app, *placement).ok());
  EXPECT_FALSE(popup());
  settle();
  runtime().quitting = false;
}

TEST_F(UpdatePopup, PlacementNextToTheTray) {
  struct Row {
    const char* name;
    platform::Monitor monitor;
    std::optional<platform::Rect> tray;
    int shift;  // added to the anchor's y; 0: the popup does not fit
  };
  // Scale applies to the 146 shift: 146 × 1.5 = 219, and 146 × 1.25 = 182.5 comes out as 183. A
  // work area starting at y 40 turns the shift downwards; with a left panel, the tray icon's
  // position picks up or down; a 260-high work area leaves no edge.
  const std::vector<Row> rows = {
      {"bottom panel", {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}, {}, -146},
      {"bottom panel at 150 %", {{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5, true}, {}, -219},
      {"bottom panel at 125 %", {{0, 0, 2400, 1350}, {0, 0, 2400, 1300}, 1.25, true}, {}, -183},
      {"top panel", {{0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1.0, true}, {}, 146},
      {"left panel, icon low",
       {{0, 0, 1920, 1080}, {60, 0, 1860, 1080}, 1.0, true},
       platform::Rect{10, 1000, 40, 40},
       -146},
      {"left panel, icon high",
       {{0, 0, 1920, 1080}, {60, 0, 1860, 1080}, 1.0, true},
       platform::Rect{10, 40, 40, 40},
       146},
      {"too little room", {{0, 0, 800, 300}, {0, 0, 800, 260}, 1.0, true}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row replaces the monitor list and the tray rectangle; rows without a tray rectangle
    // pass none.
    host.set_monitors({row.monitor});
    host.set_tray_rect(row.tray);
    const auto anchor = mail_popup::popup_anchor_at_tray(app, 440, 154);
    const auto placed = update_popup::compute_popup_placement(app);
    ASSERT_TRUE(anchor && placed);
    // x and width always follow the anchor; only y moves.
    EXPECT_EQ(placed->x, anchor->x);
    EXPECT_EQ(placed->width, anchor->width);
    if (row.shift == 0) {
      // No edge is how placement reports that the popup does not fit.
      EXPECT_FALSE(placed->edge);
    } else {
      EXPECT_EQ(placed->y, anchor->y + row.shift);
      EXPECT_EQ(placed->edge, anchor->edge);
    }
  }
}

TEST_F(UpdatePopup, NoRoomEndsTheShowingWithADeferral) {
  // The same 260-high work area as the "too little room" row: no window is built and 0.1.46 is
  // deferred for a day.
  host.set_monitors({{{0, 0, 800, 300}, {0, 0, 800, 260}, 1.0, true}});
  offer("0.1.46");
  EXPECT_FALSE(popup());
  EXPECT_EQ(testkit::read_file(deferral_file()), deferral_until(unix_now() + 86'400));
}

}  // namespace
}  // namespace velmora
