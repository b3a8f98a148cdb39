// The update manager: status record, failure and retry rules, admission, the
// popup's offer, publication, and the commands of the main window that do no
// network work.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app_updates/commands.hpp"
#include "app_updates/install.hpp"
#include "app_updates/manager.hpp"
#include "app_updates/texts.hpp"
#include "core/exit_flag.hpp"
#include "desktop_runtime/exit.hpp"
#include "manager_fixture.hpp"
#include "testkit/command_harness.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {
namespace {

using testing::ReleaseFixture;

// A freshly registered manager starts idle on the configured version, with no latest version and a
// 36-character run id. Its JSON keys are checked as an ordered list, so both adding a key and
// reordering keys fail this test.
TEST_F(UpdateManagerTest, TheRecordAsCreatedAndItsJson) {
  const auto s = status();
  EXPECT_EQ(s.runId.size(), 36u);
  const auto j = status_to_json(s);
  std::vector<std::string> keys;
  // Walking the object with its own iterator collects keys in the order the serializer wrote them,
  // which is what makes the comparison below an order check.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"runId", "revision", "currentVersion", "latestVersion",
                                      "status", "downloadedBytes", "totalBytes", "notes", "error",
                                      "checkedAt", "automatic", "failedPhase", "canRetry"}));
  EXPECT_EQ(j["status"], "idle");
  EXPECT_EQ(j["currentVersion"], "0.1.45");
  EXPECT_TRUE(j["latestVersion"].is_null());
  EXPECT_EQ(checked_at_text(Clock::WallTime(std::chrono::seconds(1'765'000'000))),
            "2025-12-06T05:46:40+00:00");
  // The same instant plus 42 ms: 1'765'000'000'042 ms is the earlier second with a fraction, and
  // the text gains ".042". With a zero fraction, as in the line above, no fractional part is
  // written.
  EXPECT_EQ(checked_at_text(Clock::WallTime(std::chrono::milliseconds(1'765'000'000'042))),
            "2025-12-06T05:46:40.042+00:00");
}

// The record's error follows a language change: a text made in one language
// reads in the other after the switch; a text of unknown origin stays as it is.
TEST_F(UpdateManagerTest, TheErrorFollowsTheLanguage) {
  // stored is the text handed to the failure; polish and english are what the record's error must
  // read after switching to each language.
  struct Row {
    const char* name;
    std::string stored;
    std::string polish;
    std::string english;
  };
  const std::vector<Row> rows = {
      {"made in Polish", std::string(texts::kCannotConnect.pl),
       std::string(texts::kCannotConnect.pl), std::string(texts::kCannotConnect.en)},
      {"made in English", std::string(texts::kUpdaterUnavailable.en),
       std::string(texts::kUpdaterUnavailable.pl), std::string(texts::kUpdaterUnavailable.en)},
      {"the exit protocol's", std::string(desktop_runtime::texts::kDraftsNotConfirmed.pl),
       std::string(desktop_runtime::texts::kDraftsNotConfirmed.pl),
       std::string(desktop_runtime::texts::kDraftsNotConfirmed.en)},
      {"unknown", "boom", "boom", "boom"},
  };
  // The language flag is flipped after recording, so a match here shows the error is chosen when
  // the status is read, not fixed when it was stored. A text with no known counterpart, such as
  // "boom", reads the same in both languages.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set([](UpdateState& s) { s.status.status = UpdatePhase::checking; });
    // Each row first puts the manager into the checking phase, so every failure is recorded from a
    // running phase.
    record_update_failure(h.app, *manager, row.stored);
    ui_language::UI_LANGUAGE_ENGLISH = false;
    EXPECT_EQ(status_to_json(status())["error"], row.polish);
    ui_language::UI_LANGUAGE_ENGLISH = true;
    EXPECT_EQ(status_to_json(status())["error"], row.english);
  }
}

// failedPhase names the phase that was running, except that a failure in ready counts as
// installing. canRetry also needs an offer that has not expired, and for installing it needs a
// downloaded file; checking is never retryable.
TEST_F(UpdateManagerTest, FailedPhaseAndRetry) {
  struct Row {
    const char* name;
    UpdatePhase before;
    bool with_offer;
    bool with_file;
    // 31 days puts the clock one day past the offer's 30-day expiry. 0 keeps it inside.
    std::int64_t advance_days;  // past the offer's expiry at 30
    std::optional<UpdatePhase> failed;
    bool can_retry;
  };
  const std::vector<Row> rows = {
      {"download", UpdatePhase::downloading, true, false, 0, UpdatePhase::downloading, true},
      {"verifying", UpdatePhase::verifying, true, false, 0, UpdatePhase::verifying, true},
      {"ready → installing", UpdatePhase::ready, true, true, 0, UpdatePhase::installing, true},
      {"installing without a file", UpdatePhase::ready, true, false, 0, UpdatePhase::installing,
       false},
      {"checking", UpdatePhase::checking, true, false, 0, UpdatePhase::checking, false},
      {"expired offer", UpdatePhase::downloading, true, false, 31, UpdatePhase::downloading, false},
      {"no offer", UpdatePhase::downloading, false, false, 0, UpdatePhase::downloading, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set([&](UpdateState& s) {
      s.status.status = row.before;
      s.status.failedPhase.reset();
      s.offer.reset();
      if (row.with_offer) s.offer = offer();
      s.installer_file.reset();
      if (row.with_file) s.installer_file = "/x";
    });
    // The wall clock is set from f.now each time, not advanced, so days do not pile up across
    // rows. For example, 31 days is f.now + 2'678'400 s.
    clock->set_wall(Clock::WallTime(std::chrono::seconds(f.now + row.advance_days * 86'400)));
    auto published = record_update_failure(h.app, *manager, "boom");
    EXPECT_EQ(published.status, UpdatePhase::error);
    EXPECT_EQ(published.error, "boom");
    EXPECT_EQ(published.failedPhase, row.failed);
    EXPECT_EQ(published.canRetry, row.can_retry);
  }
  // A second failure keeps the first failedPhase; a preference error stops retries.
  clock->set_wall(Clock::WallTime(std::chrono::seconds(f.now)));
  set([&](UpdateState& s) {
    s.status.status = UpdatePhase::downloading;
    s.offer = offer();
  });
  record_update_failure(h.app, *manager, "first");
  // The second failure arrives while the record is already in error, yet failedPhase still names
  // downloading from the first failure.
  auto second = record_update_failure(h.app, *manager, "second");
  EXPECT_EQ(second.failedPhase, UpdatePhase::downloading);
  EXPECT_TRUE(second.canRetry);
  set([](UpdateState& s) { s.preferences_error = "broken"; });
  EXPECT_FALSE(publish_update_status(h.app, *manager).canRetry);
}

// Only the exact marker text makes a failure a cancellation, with no error text. The same text
// plus one character is an ordinary error.
TEST_F(UpdateManagerTest, TheCancelMarkerOnlyWhenExact) {
  set([](UpdateState& s) { s.status.status = UpdatePhase::downloading; });
  auto cancelled = record_update_failure(h.app, *manager, std::string(kCancelMarker));
  EXPECT_EQ(cancelled.status, UpdatePhase::cancelled);
  EXPECT_FALSE(cancelled.error);
  set([](UpdateState& s) { s.status.status = UpdatePhase::downloading; });
  auto other = record_update_failure(h.app, *manager, std::string(kCancelMarker) + "x");
  EXPECT_EQ(other.status, UpdatePhase::error);
}

// Every publication raises the revision by one, even when nothing changed: the first gives 1 and
// the error report gives 2 while the phase stays idle.
TEST_F(UpdateManagerTest, PublicationRevisionAndTheBrokenLock) {
  h.host.add_window("main", "velmora://localhost/index.html");
  const auto first = publish_update_status(h.app, *manager);
  EXPECT_EQ(first.revision, 1u);
  record_update_error(h.app, "nothing pending");  // no change, but published
  EXPECT_EQ(status().revision, 2u);
  EXPECT_EQ(status().status, UpdatePhase::idle);
  const auto events = h.host.events_named(std::string(kAppUpdateEvent));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].target, "main");
  // The first publication's event goes to main and then to app-update-progress, so the first two
  // events both carry revision 1.
  EXPECT_EQ(events[1].target, "app-update-progress");
  EXPECT_EQ(events[0].payload["revision"], 1);

  set([](UpdateState& s) { s.status.revision = UINT64_MAX; });
  // At UINT64_MAX the revision stays at the maximum instead of wrapping to 0.
  EXPECT_EQ(publish_update_status(h.app, *manager).revision, UINT64_MAX);

  // A holder that leaves by an exception breaks the lock.
  try {
    // The lock guard is destroyed during unwinding. The assertions below show that later readers
    // get a substitute, not the stored record.
    auto s = manager->state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The substitute is recognisable by revision 0, which a real publication never produces because
  // the first one is 1.
  const auto substitute = publish_update_status(h.app, *manager);
  EXPECT_EQ(substitute.status, UpdatePhase::error);
  EXPECT_EQ(substitute.error, en(texts::kStatusUnavailable));
  EXPECT_EQ(substitute.revision, 0u);
  // Admission and the read command both report the same unavailable text once the lock is broken.
  EXPECT_EQ(begin_update_operation(*manager).error(), en(texts::kStatusUnavailable));
  EXPECT_EQ(h.call("read_app_update"), "error " + en(texts::kStatusUnavailable));
}

// Only one operation is admitted at a time, and the guard is the only thing that frees the slot.
TEST_F(UpdateManagerTest, Admission) {
  {
    auto guard = begin_update_operation(*manager);
    ASSERT_TRUE(guard);
    EXPECT_EQ(begin_update_operation(*manager).error(), en(texts::kWaitForCurrent));
  }
  // Released on every path, a throwing body included.
  try {
    auto guard = begin_update_operation(*manager);
    // cancel_requested is set inside the failing body to show that the next admission clears it.
    manager->cancel_requested = true;
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  auto again = begin_update_operation(*manager);
  ASSERT_TRUE(again);
  EXPECT_FALSE(manager->cancel_requested);  // cleared by the admission
  // The slot is released explicitly so that the installing refusal below is what gets tested, not
  // the busy refusal.
  again->reset();
  set([](UpdateState& s) { s.status.status = UpdatePhase::installing; });
  EXPECT_EQ(begin_update_operation(*manager).error(), en(texts::kAlreadyInstalling));
  // A refused admission does not take the slot.
  EXPECT_FALSE(manager->operation_busy);
}

// An offer reaches the popup only when the phase is available, latestVersion equals the offer's
// version and is newer than the current one, the offer has not expired, no install is pending and
// there is no preference error.
TEST_F(UpdateManagerTest, WhatThePopupMayOffer) {
  struct Row {
    const char* name;
    std::function<void(UpdateState&)> change;
    std::int64_t advance_days;
    std::optional<std::string> offered;
  };
  const std::vector<Row> rows = {
      {"available", [](UpdateState&) {}, 0, "0.1.46"},
      {"expired", [](UpdateState&) {}, 31, std::nullopt},
      {"latestVersion differs", [](UpdateState& s) { s.status.latestVersion = "0.1.47"; }, 0,
       std::nullopt},
      {"not newer", [](UpdateState& s) { s.status.currentVersion = "0.1.46"; }, 0, std::nullopt},
      {"install pending", [](UpdateState& s) { s.install_pending = true; }, 0, std::nullopt},
      {"preference error", [](UpdateState& s) { s.preferences_error = "x"; }, 0, std::nullopt},
      {"not available", [](UpdateState& s) { s.status.status = UpdatePhase::ready; }, 0,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set([&](UpdateState& s) {
      // Each row rebuilds the full available baseline, so row.change is the only difference.
      s = UpdateState{};
      s.status = new_update_status("0.1.45");
      s.status.status = UpdatePhase::available;
      s.status.latestVersion = "0.1.46";
      s.offer = offer();
      row.change(s);
    });
    clock->set_wall(Clock::WallTime(std::chrono::seconds(f.now + row.advance_days * 86'400)));
    EXPECT_EQ(update_popup_offer(*manager), row.offered);
  }
}

// The window must be labelled main and loaded from the local origin, in either of the two accepted
// forms. An explicit port or a foreign host counts as non-local, and a missing URL cannot be
// verified.
TEST_F(UpdateManagerTest, MainWindowCheck) {
  struct Row {
    core::Window window;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {{"main", "velmora://localhost/index.html"}, ""},
      {{"main", "https://velmora.localhost/index.html"}, ""},
      {{"compose", "velmora://localhost/index.html"}, en(texts::kMainWindowOnly)},
      {{"main", std::nullopt}, en(texts::kCannotVerifyWindow)},
      {{"main", "velmora://localhost:8080/index.html"}, en(texts::kLocalWindowOnly)},
      {{"main", "https://example.com/"}, en(texts::kLocalWindowOnly)},
  };
  for (const auto& row : rows) {
    auto ok = check_update_main_window(row.window);
    // error() is read only when the check failed; an empty expected text means the window is
    // accepted.
    EXPECT_EQ(ok ? "" : ok.error(), row.expected) << row.window.url.value_or("(none)");
  }
  // The command applies the same window check before doing any work.
  EXPECT_EQ(h.call("cancel_app_update", "{}", {"compose", "velmora://localhost/"}),
            "error " + en(texts::kMainWindowOnly));
}

TEST_F(UpdateManagerTest, PreferencesAtStartAndTheirCommand) {
  // With no preference file, automatic updates default to on and the phase stays idle.
  load_update_preferences(h.app);
  EXPECT_TRUE(status().automatic);
  EXPECT_EQ(status().status, UpdatePhase::idle);

  // The command answers "ok " followed by the status JSON, and it writes all four preference
  // fields in a fixed order.
  const std::string answer = h.call("set_app_update_preferences", R"({"automatic":false})");
  ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
  EXPECT_EQ(json::Json::parse(answer.substr(3))["automatic"], false);
  EXPECT_EQ(
      h.read_data_file("app-updates.json"),
      R"({"automatic":false,"accepted_sequence":0,"accepted_manifest_sha256":"","accepted_version":null})");

  // A standing error: status "error", no write, answered as it stands.
  h.write_data_file("app-updates.json", R"({"automatic":true,"extra":1})");
  auto* fresh = h.app.try_state<UpdateManager>();
  set([](UpdateState& s) { s = UpdateState{}; });
  // A file with a key outside the known set is rejected. The status becomes error, automatic is
  // off, and later preference changes are refused with that same error.
  load_update_preferences(h.app);
  const auto s = *update_status_snapshot(*fresh);
  EXPECT_EQ(s.status, UpdatePhase::error);
  EXPECT_EQ(s.error, en(texts::kCannotReadHistory));
  EXPECT_FALSE(s.automatic);
  EXPECT_EQ(h.call("set_app_update_preferences", R"({"automatic":true})"),
            "error " + en(texts::kCannotReadHistory));
  // The rejected file is left byte for byte, so a refused command writes nothing.
  EXPECT_EQ(h.read_data_file("app-updates.json"), R"({"automatic":true,"extra":1})");
}

TEST_F(UpdateManagerTest, Cancellation) {
  // Nothing runs: no change, but published.
  const auto idle = h.call("cancel_app_update");
  // substr(3) strips the "ok " prefix. Cancelling while idle only republishes and asks nothing to
  // stop.
  EXPECT_EQ(json::Json::parse(idle.substr(3))["status"], "idle");
  EXPECT_FALSE(manager->cancel_requested);

  // An operation runs: it is asked to stop.
  {
    auto guard = begin_update_operation(*manager);
    h.call("cancel_app_update");
    EXPECT_TRUE(manager->cancel_requested);
  }

  // Installation started: refused.
  set([](UpdateState& s) { s.status.status = UpdatePhase::installing; });
  // The installing state set here stays in force for the next case.
  EXPECT_EQ(h.call("cancel_app_update"), "error " + en(texts::kInstallStarted));

  // An install waits for the exit: back to "ready", the exit cancelled.
  set([](UpdateState& s) {
    s.install_pending = true;
    s.installer_file = "/cache/x.exe";
  });
  // The phase is still installing, but a pending install with a file overrides the refusal. The
  // status goes back to ready and the stop is requested. An exit-cancelled event is also sent.
  const auto back = json::Json::parse(h.call("cancel_app_update").substr(3));
  EXPECT_EQ(back["status"], "ready");
  EXPECT_TRUE(manager->cancel_requested);
  EXPECT_FALSE(h.host.events_named("velmora:exit-cancelled").empty());
}

TEST_F(UpdateManagerTest, AbandonedInstallGoesBackToReady) {
  set([](UpdateState& s) {
    s.status.status = UpdatePhase::installing;
    s.install_pending = true;
    s.installer_file = "/cache/x.exe";
  });
  // The text is kept exactly as given. With a file at hand the status returns to ready.
  record_update_error_text(h.app, "Not confirmed.");
  EXPECT_EQ(status().status, UpdatePhase::ready);
  EXPECT_EQ(status().error, "Not confirmed.");
  set([](UpdateState& s) {
    s.install_pending = true;
    s.installer_file.reset();
  });
  // Without a file the status falls back to available instead.
  record_update_error(h.app, "x");
  EXPECT_EQ(status().status, UpdatePhase::available);
}

// The exit came back for an install whose offer or file went missing
// meanwhile: the failure is recorded, and the updater is not left
// "installing", which would refuse every later operation.
TEST_F(UpdateManagerTest, MissingOfferOrFileAtTheHandOverIsRecorded) {
  struct Row {
    const char* name;
    bool with_offer;
    bool with_file;
    BiText error;
  };
  for (const Row& row : {Row{"no offer", false, true, texts::kCheckFirst},
                         Row{"no file", true, false, texts::kCannotLocateDownloaded}}) {
    SCOPED_TRACE(row.name);
    const auto o = offer();
    set([&](UpdateState& s) {
      s.status.status = UpdatePhase::installing;
      s.install_pending = true;
      s.offer.reset();
      if (row.with_offer) s.offer = o;
      s.installer_file.reset();
      if (row.with_file) s.installer_file = "/cache/x.exe";
    });
    // The hand-over reports failure instead of starting an install that has no offer or no file.
    EXPECT_FALSE(continue_update_install(h.app));
    const auto s = status();
    EXPECT_EQ(s.status, UpdatePhase::error);
    EXPECT_EQ(s.error, en(row.error));
    EXPECT_EQ(s.failedPhase, UpdatePhase::installing);
    // The slot is free again, so later operations are not refused as if an install were still
    // running.
    EXPECT_TRUE(begin_update_operation(*manager));
  }
}

// While the program already saves before quitting, an install is refused
// before its file is read again (here the file is gone, which a verification
// would have recorded as an error) and the status stays as it was.
TEST_F(UpdateManagerTest, InstallDuringAnExitIsRefusedBeforeTheVerification) {
  const auto o = offer();
  set([&](UpdateState& s) {
    s.status.status = UpdatePhase::ready;
    s.offer = o;
    s.installer_file = "missing.exe";
  });
  h.app.manage(std::make_shared<core::ExitFlag>());
  // Setting the registered exit flag puts the program in its save-before-quit state.
  h.app.try_state<core::ExitFlag>()->exiting = true;
  const auto before = status();
  // The refusal comes before the missing file is checked; otherwise the status would hold a
  // verification error.
  EXPECT_EQ(h.call("install_app_update"), "error " + en(desktop_runtime::texts::kAlreadySaving));
  const auto after = status();
  EXPECT_EQ(after.status, UpdatePhase::ready);
  // The same runId and no error show the record was left untouched, and the operation slot was not
  // kept.
  EXPECT_EQ(after.runId, before.runId);
  EXPECT_FALSE(after.error);
  EXPECT_FALSE(manager->operation_busy);
}

}  // namespace
}  // namespace velmora::app_updates
