// The tray status record: counts from the database (never waiting behind a
// writer), the runtime's fields, the key order, and the admission thread.

#include <chrono>
#include <thread>

#include "tray_menu/status.hpp"
#include "tray_menu/tray_fixture.hpp"
#include "support/thread_name.hpp"
#include "testkit/testkit.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Reuses the tray fixture unchanged, so that status builds see the same app, database folder and
// runtime.
class TrayStatusTest : public TrayTest {};

// Unset counts serialize as null, and the keys always come out in one fixed order. The record
// defaults to checking false and sound and notifications true.
TEST_F(TrayStatusTest, RecordOfOneLineInTheDeclaredOrder) {
  tray_menu::TrayStatus s;
  s.generation = 1;
  s.has_sync_error = true;
  s.version = "0.1.45";
  EXPECT_EQ(tray_menu::serialize_tray_status(s),
            R"({"generation":1,"unreadCount":null,"accountCount":null,"checking":false,)"
            R"("lastCheckedAt":null,"hasSyncError":true,"sound":true,"notifications":true,)"
            R"("version":"0.1.45"})");
}

// With no database file the counts are 0. make_database(2, 5) adds five unread Inbox messages plus
// one unread message in the trash, so the unread count is 5. The last-check time and the
// sync-error flag are copied from the runtime's check_status.
TEST_F(TrayStatusTest, CountsFromTheDatabaseOrZeroWithoutOne) {
  auto fresh = tray_menu::build_tray_status(app, 3);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(tray_menu::serialize_tray_status(*fresh),
            R"({"generation":3,"unreadCount":0,"accountCount":0,"checking":false,)"
            R"("lastCheckedAt":null,"hasSyncError":false,"sound":true,"notifications":true,)"
            R"("version":"0.1.45"})");

  make_database(2, 5);
  {
    auto status = runtime().check_status.lock();
    status->last_checked_at = 1'700'000'000'000;
    status->has_sync_error = true;
  }
  auto status = tray_menu::build_tray_status(app, 4);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->unread_count, 5u) << "the trashed message does not count";
  EXPECT_EQ(status->account_count, 2u);
  EXPECT_EQ(status->last_checked_at, 1'700'000'000'000);
  EXPECT_TRUE(status->has_sync_error) << "the last check failed";
}

// A directory at the database path makes both counts unknown. has_sync_error is then set although
// the runtime never recorded a failed check.
TEST_F(TrayStatusTest, NotAFileGivesUnknownCounts) {
  std::filesystem::create_directories(folders.app_data_dir() / "mail.sqlite3");
  auto status = tray_menu::build_tray_status(app, 1);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->unread_count);
  EXPECT_FALSE(status->account_count);
  EXPECT_TRUE(status->has_sync_error);
}

// A writer holding an exclusive lock inside an open transaction makes the counts unknown. The 2 s
// bound shows that the build gives up at a short busy limit instead of blocking. After the commit,
// the same call reads 2 unread again.
TEST_F(TrayStatusTest, ADatabaseHeldByAWriterGivesUnknownCountsWithoutWaiting) {
  make_database(1, 2);
  // Another connection takes the database for itself and keeps it in a write
  // transaction, as a long synchronisation might.
  sqlite3* writer = nullptr;
  const auto path = (folders.app_data_dir() / "mail.sqlite3").string();
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; "
                         "UPDATE messages SET payload=payload;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  const auto started = std::chrono::steady_clock::now();
  auto status = tray_menu::build_tray_status(app, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->unread_count);
  EXPECT_FALSE(status->account_count);
  EXPECT_TRUE(status->has_sync_error);
  EXPECT_LT(took, 2s) << "the 200 ms busy limit, not the 10 s one";

  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  auto after = tray_menu::build_tray_status(app, 1);
  EXPECT_EQ(after->unread_count, 2u);
}

// While the engine gate's mutex is held, every build reports checking. Three builds start only one
// admission thread, and it stays silent while the gate is held. Once the gate is free the thread
// ends and sends exactly one tray-status-changed, addressed to the open menu window.
TEST_F(TrayStatusTest, ABusyEngineStartsOneAdmissionThatTellsTheOpenMenuOnce) {
  auto gate = std::make_shared<mail_engine::EngineGate>();
  app.manage(gate);
  right_click();
  // The guard is heap-held so that reset() can release the gate at a chosen point in the test.
  auto held = std::make_unique<PoisonMutex::Guard>(gate->mutex().lock());
  for (int i = 0; i < 3; ++i) {
    auto status = tray_menu::build_tray_status(app, 1);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->checking) << "the engine is busy";
  }
  EXPECT_TRUE(tray().admission_running.load());
  EXPECT_TRUE(testkit::thread_running(thread_names::kTrayAdmission.view()));
  EXPECT_TRUE(events("velmra:tray-status-changed").empty());
  held.reset();
  for (int i = 0; i < 500 && tray().admission_running.load(); ++i)
    std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && events("velmra:tray-status-changed").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  auto changed = events("velmra:tray-status-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, "tray-menu");
}

// The menu is dismissed while the admission still waits for the gate. Once the gate is free, the
// admission finds no open menu and sends nothing. The join makes sure the thread has finished
// before the check for events.
TEST_F(TrayStatusTest, AnAdmissionForAMenuClosedMeanwhileTellsNobody) {
  auto gate = std::make_shared<mail_engine::EngineGate>();
  app.manage(gate);
  right_click();
  auto held = std::make_unique<PoisonMutex::Guard>(gate->mutex().lock());
  ASSERT_TRUE(tray_menu::build_tray_status(app, 1).ok());
  EXPECT_EQ(menu_call("dismiss_tray_menu", R"({"generation":1})"), "ok null");
  held.reset();
  for (int i = 0; i < 500 && tray().admission_running.load(); ++i)
    std::this_thread::sleep_for(10ms);
  // Joining ensures that a late event could not arrive after the emptiness check.
  tray().admission.join();
  EXPECT_TRUE(events("velmra:tray-status-changed").empty());
}

}  // namespace
}  // namespace velmora::testing
