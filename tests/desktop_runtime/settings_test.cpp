// The desktop settings: the file format, the set-up (with "--enable-autostart"
// and an unreadable file) and the three settings commands with the
// start-with-the-system service.

#include <gtest/gtest.h>

#include <variant>

#include "desktop_runtime/desktop_fixture.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/settings.hpp"
#include "mail_engine/engine_gate.hpp"
#include "support/thread_name.hpp"
#include "testkit/testkit.hpp"

namespace velmora {
namespace {

using desktop_runtime::DesktopSettings;
using desktop_runtime::parse_desktop_settings;

TEST(DesktopSettingsFormat, ReadsObjectsAndArraysAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::optional<DesktopSettings> want;  // none: refused
    std::string error;                    // part of the refusal
  };
  // 129 nested arrays, one level past the 128 that the error message names.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Positional fields are autoStart, closeToTray, sound and notifications, each defaulting to
  // true. For example, {"sound":false} becomes {true,true,false,true}, and "[false,true]" sets the
  // first two fields and leaves the rest on. Five array elements exceed the four fields. Duplicate
  // or unknown keys, non-boolean values, trailing text other than white space, and empty input are
  // all refused.
  const std::vector<Case> cases = {
      {"{}", DesktopSettings{}, ""},
      {R"({"sound":false})", DesktopSettings{true, true, false, true}, ""},
      {R"({"notifications":false,"autoStart":false,"closeToTray":true})",
       DesktopSettings{false, true, true, false}, ""},
      {"[false,true]", DesktopSettings{false, true, true, true}, ""},
      {"[]", DesktopSettings{}, ""},
      {"{} \t\r\n", DesktopSettings{}, ""},
      {"[true,true,true,true,false]", std::nullopt, "invalid length 5"},
      {R"({"volume":true})", std::nullopt, "unknown field `volume`"},
      {R"({"sound":true,"sound":false})", std::nullopt, "duplicate"},
      {R"({"sound":"no"})", std::nullopt, "invalid type: string"},
      {"[1]", std::nullopt, "invalid type"},
      {"{} x", std::nullopt, "parse error"},
      {"true", std::nullopt, "invalid type"},
      {"", std::nullopt, "parse error"},
      {deep, std::nullopt, "deeper than 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = parse_desktop_settings(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
  // Serialisation writes the keys in field order, whatever order the input used.
  EXPECT_EQ(desktop_runtime::serialize_desktop_settings(DesktopSettings{true, false, true, true}),
            R"({"autoStart":true,"closeToTray":false,"sound":true,"notifications":true})");
}

using DesktopSetup = testing::DesktopTest;

// With no file, every field is on and the service gets a single enable, yet no file is created.
TEST_F(DesktopSetup, WithoutAFileAllSettingsAreOnAndStartWithTheSystemIsEnabled) {
  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(*runtime().settings.lock(), DesktopSettings{});
  EXPECT_EQ(autostart.log, (std::vector<std::string>{"enable"}));
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing is written without the flag";
}

TEST_F(DesktopSetup, TheFlagTurnsStartWithTheSystemOnAndRewritesTheFile) {
  // The stored record turns autoStart off and sound off. The flag forces autoStart on, keeps sound
  // off, rewrites the full record in field order, and leaves no desktop-settings.tmp in the app
  // data folder.
  write_settings_file(R"({"autoStart":false,"sound":false})");
  ASSERT_TRUE(setup({"velmora", "--enable-autostart"}).ok());
  EXPECT_EQ(autostart.log, (std::vector<std::string>{"enable"}));
  EXPECT_EQ(testkit::read_file(settings_file()),
            R"({"autoStart":true,"closeToTray":true,"sound":false,"notifications":true})");
  EXPECT_FALSE(std::filesystem::exists(folders.app_data_dir() / "desktop-settings.tmp"));
  EXPECT_TRUE(runtime().settings.lock()->autoStart);
}

TEST_F(DesktopSetup, OnlyTheExactFlagCounts) {
  // Only an argument exactly equal to "--enable-autostart" counts. A value suffix, other capitals
  // or a leading space are all ignored. Because the stored record says false, the service is
  // neither enabled nor disabled, and the file keeps its original text.
  write_settings_file(R"({"autoStart":false})");
  ASSERT_TRUE(
      setup({"velmora", "--enable-autostart=1", "--Enable-Autostart", " --enable-autostart"}).ok());
  EXPECT_TRUE(autostart.log.empty()) << "start with the system is neither enabled nor disabled";
  EXPECT_EQ(testkit::read_file(settings_file()), R"({"autoStart":false})");
  EXPECT_FALSE(runtime().settings.lock()->autoStart);
}

// A damaged settings file no longer blocks every start: it is reported with
// its path, left as it is, and the defaults apply without touching the
// start-with-the-system entry (the file no longer says what the user wanted).
TEST_F(DesktopSetup, AnUnreadableFileIsReportedAndLeftAlone) {
  // The main window exists so that the desktop-error event has a target.
  host.add_window("main", "velmora://localhost/index.html");
  // Two kinds of damage are tried: truncated JSON and an unknown field. Both are refused by the
  // parser.
  for (const std::string& damaged :
       {std::string(R"({"sound":)"), std::string(R"({"sound":false,"extra":1})")}) {
    SCOPED_TRACE(damaged);
    write_settings_file(damaged);
    // A fresh App per iteration shares the host, folders and autostart service. The log and events
    // are cleared first, so only this setup's effects are checked.
    core::App fresh(core::AppServices{.host = &host, .folders = &folders, .autostart = &autostart});
    autostart.log.clear();
    host.clear_events();
    desktop_runtime::SetupOptions options;
    options.args = {"velmora"};
    ASSERT_TRUE(desktop_runtime::setup_desktop(fresh, options).ok());
    EXPECT_EQ(*fresh.try_state<desktop_runtime::RuntimeState>()->settings.lock(),
              DesktopSettings{});
    EXPECT_TRUE(autostart.log.empty());
    EXPECT_EQ(testkit::read_file(settings_file()), damaged);
    auto reported = events("velmra:desktop-error");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, "main");
    const std::string text = reported[0].second.get<std::string>();
    EXPECT_NE(text.find(settings_file().string()), std::string::npos) << text;
    EXPECT_NE(text.find("Default settings apply"), std::string::npos) << text;
  }
  // The flag still enables the entry, but the damaged file is not replaced.
  core::App flagged(core::AppServices{.host = &host, .folders = &folders, .autostart = &autostart});
  autostart.log.clear();
  desktop_runtime::SetupOptions options;
  options.args = {"velmora", "--enable-autostart"};
  // The flag still enables the service, but the rewrite is skipped because the file cannot be
  // read.
  ASSERT_TRUE(desktop_runtime::setup_desktop(flagged, options).ok());
  EXPECT_EQ(autostart.log, (std::vector<std::string>{"enable"}));
  EXPECT_EQ(testkit::read_file(settings_file()), R"({"sound":false,"extra":1})");
}

TEST_F(DesktopSetup, AServiceThatRefusesStopsTheSetup) {
  // The first enable answers false, and setup returns the service's error text unchanged.
  autostart.change_results = {false};
  auto status = setup();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "the session refused");
}

TEST_F(DesktopSetup, StartsTheThreadsThatExistWithTheirChannelsAndInterceptsTheMainWindow) {
  host.add_window("main", "velmora://localhost/index.html", true);
  // Each promise blocks the test until its loop has started. The channels are compared by pointer
  // with the ones RuntimeState keeps.
  std::promise<desktop_runtime::WakeChannel*> delivery, check;
  std::string delivery_thread;
  desktop_runtime::DesktopNeighbours hooks;
  // The delivery loop records its thread's name, which must be kMailDelivery.
  hooks.deliver_new_mail_loop = [&](core::App&,
                                    std::shared_ptr<desktop_runtime::WakeChannel> wake) {
    delivery_thread = testkit::this_thread_name();
    delivery.set_value(wake.get());
  };
  hooks.mail_check_loop = [&](core::App&, std::shared_ptr<desktop_runtime::WakeChannel> wake) {
    check.set_value(wake.get());
  };
  ASSERT_TRUE(setup({"velmora"}, hooks).ok());
  EXPECT_EQ(delivery.get_future().get(), runtime().delivery_wake.get());
  EXPECT_EQ(delivery_thread, thread_names::kMailDelivery.view());
  EXPECT_EQ(check.get_future().get(), runtime().check_wake.get());
  // Without an icon in a notification area, hiding would strand the window.
  EXPECT_FALSE(host.request_close("main")) << "closeToTray: the main window is not closed";
  EXPECT_TRUE(host.window("main")->minimized) << "no icon is shown: minimised";
  EXPECT_TRUE(host.is_window_visible("main"));
  // Once a tray icon exists, a close request hides the main window instead of minimising it, and
  // the window still exists.
  platform::TrayIconOptions icon;
  icon.png = "picture";
  ASSERT_TRUE(host.create_tray_icon(icon, nullptr));
  EXPECT_FALSE(host.request_close("main"));
  EXPECT_TRUE(host.has_window("main"));
  EXPECT_FALSE(host.is_window_visible("main")) << "with the icon shown: hidden";

  desktop_runtime::DesktopNeighbours failing;
  // When the tray-icon hook fails, setup_desktop fails with that hook's message.
  failing.create_tray_icon = [](core::App&) -> Status { return fail("no tray"); };
  core::App other(core::AppServices{.host = &host, .folders = &folders, .autostart = &autostart});
  desktop_runtime::SetupOptions options;
  options.neighbours = failing;
  EXPECT_EQ(desktop_runtime::setup_desktop(other, options).error(), "no tray");
}

using SettingsCommands = testing::DesktopTest;

TEST_F(SettingsCommands, ReadAnswersTheServiceStateForAutoStart) {
  ASSERT_TRUE(setup().ok());
  // The stored record still says true. read_desktop_settings answers autoStart from the service
  // query, and a failed query fails the whole read.
  autostart.enabled = false;  // changed outside the program
  EXPECT_EQ(call("read_desktop_settings"),
            R"(ok {"autoStart":false,"closeToTray":true,"sound":true,"notifications":true})");
  autostart.fail_query = true;
  EXPECT_EQ(call("read_desktop_settings"), "error Cannot check automatic startup.");
}

TEST_F(SettingsCommands, SaveChangesTheServiceOnlyWhenItDiffersAndAnnouncesTheChange) {
  ASSERT_TRUE(setup().ok());
  autostart.log.clear();
  host.clear_events();
  // autoStart true already matches the service, so the service is only queried and not changed.
  // The file holds the record exactly, and the change is announced to "*" with a null payload.
  const std::string record =
      R"({"autoStart":true,"closeToTray":false,"sound":true,"notifications":false})";
  EXPECT_EQ(call("save_desktop_settings", R"({"settings":)" + record + "}"), "ok " + record);
  EXPECT_EQ(autostart.log, (std::vector<std::string>{"query"}));
  EXPECT_EQ(testkit::read_file(settings_file()), record);
  auto changed = events("velmra:desktop-settings-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, "*");
  EXPECT_TRUE(changed[0].second.is_null());

  // The array form is the same record.
  EXPECT_EQ(call("save_desktop_settings", R"({"settings":[false]})"),
            R"(ok {"autoStart":false,"closeToTray":true,"sound":true,"notifications":true})");
  EXPECT_FALSE(autostart.enabled);
  EXPECT_EQ(call("save_desktop_settings", R"({"settings":{"sound":1}})")
                .rfind("error invalid args `settings`", 0),
            0u);
}

TEST_F(SettingsCommands, AFailedWriteLeavesEverythingAsItWasAndPutsTheServiceBack) {
  ASSERT_TRUE(setup().ok());
  autostart.enabled = false;
  autostart.log.clear();
  // The settings path is a directory, so the write fails. The save first queries the service
  // (off), enables it to match the default autoStart true, then disables it again after the failed
  // write. In-memory sound stays true.
  std::filesystem::create_directories(settings_file());  // cannot be replaced by a file
  EXPECT_EQ(call("save_desktop_settings", R"({"settings":{"sound":false}})"),
            "error Cannot save app settings.");
  EXPECT_EQ(autostart.log, (std::vector<std::string>{"query", "enable", "disable"}));
  EXPECT_TRUE(runtime().settings.lock()->sound);

  // patch: a failed write after the service changed, and a failed restore.
  autostart.log.clear();
  // The enable succeeds and the restoring disable fails, so the error adds the restore message.
  // The log still shows all three calls.
  autostart.change_results = {true, false};
  EXPECT_EQ(call("patch_desktop_setting", R"({"key":"autoStart","value":true})"),
            "error Cannot save app settings. Automatic startup could not be restored. Check its "
            "current state.");
  EXPECT_EQ(autostart.log, (std::vector<std::string>{"query", "enable", "disable"}));
}

TEST_F(SettingsCommands, PatchStartsFromTheServiceStateAndChecksItsKey) {
  ASSERT_TRUE(setup().ok());
  autostart.enabled = false;  // the stored record still says true
  autostart.log.clear();
  // patch starts from the queried service state, so the written record has autoStart false even
  // though the stored one said true. Changing closeToTray alone only queries the service.
  EXPECT_EQ(call("patch_desktop_setting", R"({"key":"closeToTray","value":false})"),
            R"(ok {"autoStart":false,"closeToTray":false,"sound":true,"notifications":true})");
  EXPECT_EQ(autostart.log, (std::vector<std::string>{"query"}));
  EXPECT_EQ(testkit::read_file(settings_file()),
            R"({"autoStart":false,"closeToTray":false,"sound":true,"notifications":true})");
  // autoStart true now differs from the service, so the service is enabled.
  EXPECT_EQ(call("patch_desktop_setting", R"({"key":"autoStart","value":true})"),
            R"(ok {"autoStart":true,"closeToTray":false,"sound":true,"notifications":true})");
  EXPECT_TRUE(autostart.enabled);
  // An unknown key is refused at argument parsing, naming both the key argument and the unknown
  // variant.
  EXPECT_EQ(call("patch_desktop_setting", R"({"key":"volume","value":true})")
                .rfind("error invalid args `key`", 0),
            0u);
  EXPECT_NE(call("patch_desktop_setting", R"({"key":"volume","value":true})")
                .find("unknown variant `volume`"),
            std::string::npos);
}

TEST_F(SettingsCommands, TurningOffBothAnnouncementsDropsQueuedMail) {
  ASSERT_TRUE(setup().ok());
  // A pending item stays queued while notifications is still on. Once both sound and notifications
  // are off, the queue is emptied and delivery_wake is signalled exactly once.
  runtime().pending_new_mail.lock()->push_back(
      desktop_runtime::PendingNewMail{{}, std::nullopt, 2, {}});
  ASSERT_EQ(call("patch_desktop_setting", R"({"key":"sound","value":false})").rfind("ok", 0), 0u);
  EXPECT_EQ(runtime().pending_new_mail.lock()->size(), 1u);
  ASSERT_EQ(
      call("patch_desktop_setting", R"({"key":"notifications","value":false})").rfind("ok", 0), 0u);
  EXPECT_TRUE(runtime().pending_new_mail.lock()->empty());
  EXPECT_EQ(runtime().delivery_wake->drain(), 1u) << "the delivery thread was woken (once)";
}

TEST_F(SettingsCommands, TheQuickMenuSoundSwitchIsRefusedDuringAnExit) {
  host.add_window("main", "velmora://localhost/index.html");
  ASSERT_TRUE(setup().ok());
  // The quick-menu switch writes the full record in field order.
  ASSERT_TRUE(desktop_runtime::set_sound_setting(app, false).ok());
  EXPECT_EQ(testkit::read_file(settings_file()),
            R"({"autoStart":true,"closeToTray":true,"sound":false,"notifications":true})");
  ASSERT_TRUE(desktop_runtime::prepare_exit(app, false).ok());
  // After prepare_exit, the switch is refused with the closing message, and in-memory sound stays
  // false.
  EXPECT_EQ(desktop_runtime::set_sound_setting(app, true).error(), "Velmora is closing.");
  EXPECT_FALSE(runtime().settings.lock()->sound);
}

TEST_F(SettingsCommands, TheQuickMenuStatusCountsABusyEngineAsChecking) {
  int admissions = 0;
  desktop_runtime::DesktopNeighbours hooks;
  // Each call of this hook is counted, so the test can tell when a status read arranges to hear
  // about a free engine.
  hooks.start_tray_admission = [&](core::App&) { ++admissions; };
  ASSERT_TRUE(setup({"velmora"}, hooks).ok());
  auto gate = std::make_shared<mail_engine::EngineGate>();
  app.manage(gate);
  runtime().check_status.lock()->last_checked_at = 1234;
  runtime().settings.lock()->sound = false;

  auto idle = desktop_runtime::read_tray_runtime_status(app);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle->checking);
  EXPECT_EQ(idle->last_checked_at, 1234);
  EXPECT_FALSE(idle->sound);
  EXPECT_EQ(admissions, 0);

  // Holding the engine gate's mutex makes the status report checking even though check_status does
  // not. The busy read starts admission once; the idle read did not.
  auto held = gate->mutex().lock();
  auto busy = desktop_runtime::read_tray_runtime_status(app);
  ASSERT_TRUE(busy.ok());
  EXPECT_TRUE(busy->checking);
  EXPECT_EQ(admissions, 1) << "the quick menu hears when the engine is free";
}

}  // namespace
}  // namespace velmora
