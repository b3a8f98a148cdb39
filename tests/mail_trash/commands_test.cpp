// The three commands through the real dispatcher: their arguments, their
// answers, and "quon:real-mail-changed" after a success only.

#include <gtest/gtest.h>

#include "testkit/command_harness.hpp"
#include "lib/startup.hpp"
#include "mail_engine/account_sync.hpp"
#include "mail_engine/message_fetch.hpp"
#include "mail_store/database.hpp"
#include "mail_store/fixture.hpp"
#include "mail_store/store.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_trash {
namespace {

using json::Json;

// The store is opened at the harness's data file, and the test relies on the commands writing
// there: stored() reads their results back.
class MessageActionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the English error texts that the assertions compare; TearDown resets the flag.
    ui_language::UI_LANGUAGE_ENGLISH = true;
    auto db = mail_store::open_mail_store(h_.data_file("mail.sqlite3"));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(db).value();
    ASSERT_TRUE(mail_store::execute(
        db_, ("INSERT INTO accounts(id,email,setup) VALUES('live:a','ala@example.com','" +
              std::string(mail_store::testing::kSetupText) + "')")
                 .c_str()));
    // s1 and s2 are Sent records with remote set to null; editing them succeeds here with no
    // server configured.
    for (const char* id : {"s1", "s2"}) {
      ASSERT_TRUE(mail_store::upsert_message(
          db_, Json{{"id", id}, {"account", "live:a"}, {"folder", "sent"}, {"remote", nullptr}}));
    }
    ASSERT_TRUE(mail_store::upsert_message(
        db_, Json{{"id", "d1"}, {"account", "live:a"}, {"folder", "drafts"}}));
  }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH = false; }

  // Counts the change events the host has broadcast so far; it is cumulative across calls in a
  // test.
  std::size_t changed_events() { return h_.host.events_named("quon:real-mail-changed").size(); }
  // A failed read gives a null Json, so a removed row is checked with is_null.
  Json stored(const std::string& id) {
    auto r = mail_store::read_message_payload(db_, id);
    return r.ok() ? *r : Json();
  }

  testing::CommandHarness h_;
  mail_store::Connection db_;
};

TEST_F(MessageActionCommands, EditBatchAnswersNullAndTellsTheWindows) {
  EXPECT_EQ(
      h_.call("edit_real_messages",
              R"({"edits":[{"id":"s1","changes":{"label":"a","starred":true}}],"removed":[]})"),
      "ok null");
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(stored("s1")["label"], "a");
  EXPECT_EQ(stored("s1")["starred"], true);

  // The second item fails: the first stays, the third and the removal never run.
  EXPECT_EQ(h_.call("edit_real_messages",
                    R"({"edits":[{"id":"s1","changes":{"label":"b"}},{"id":"gone","changes":{}},)"
                    R"({"id":"s2","changes":{"label":"c"}}],"removed":["d1"]})"),
            "error This message is no longer available. Refresh the mailbox.");
  // The failed batch sends no event even though s1 was changed: the count stays at 1.
  EXPECT_EQ(changed_events(), 1u);
  // Items before the failing one keep their changes, which are not rolled back.
  EXPECT_EQ(stored("s1")["label"], "b");
  EXPECT_FALSE(stored("s2").contains("label"));
  EXPECT_EQ(stored("d1")["folder"], "drafts");

  EXPECT_EQ(h_.call("edit_real_messages", R"({"edits":[],"removed":["d1"]})"), "ok null");
  EXPECT_TRUE(stored("d1").is_null());
}

// The bridge rejects a wrongly typed argument before the command runs, so no event is sent.
TEST_F(MessageActionCommands, ArgumentsAreCheckedByTheBridge) {
  EXPECT_EQ(h_.call("edit_real_messages", R"({"edits":[],"removed":[3]})"),
            "error invalid args `removed` for command `edit_real_messages`: invalid type: "
            "integer `3`, expected a string");
  EXPECT_EQ(h_.call("edit_real_messages", R"({"edits":{},"removed":[]})"),
            "error invalid args `edits` for command `edit_real_messages`: invalid type: map, "
            "expected a sequence");
  EXPECT_EQ(changed_events(), 0u);
}

// Both commands check the folder first, so a Sent message is refused and no event is sent.
TEST_F(MessageActionCommands, RestoreAndPurgeOutsideTrashChangeNothing) {
  EXPECT_EQ(h_.call("restore_real_message", R"({"id":"s1"})"),
            "error Restoring messages is available only in Trash.");
  EXPECT_EQ(h_.call("purge_real_message", R"({"id":"s1"})"),
            "error Permanent deletion is available only in Trash.");
  EXPECT_EQ(changed_events(), 0u);

  ASSERT_TRUE(mail_store::upsert_message(
      db_, Json{{"id", "t1"},
                {"account", "live:a"},
                {"folder", "trash"},
                {"trashOrigin", {{"folder", "drafts"}, {"localDraft", true}}}}));
  // t1's trashOrigin marks a local draft, so it goes back to drafts with fallback false and one
  // event.
  EXPECT_EQ(h_.call("restore_real_message", R"({"id":"t1"})"),
            R"(ok {"fallback":false,"folder":"drafts"})");
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(stored("t1")["folder"], "drafts");
}

// register_shared_states installs the message-action hooks into the engine's sync and fetch
// states.
TEST(EngineHooks, StartUpPlugsTheMessageActionsIntoTheEngine) {
  platform::fake::FakeFolders folders(std::filesystem::temp_directory_path());
  core::App app(core::AppServices{.folders = &folders});
  lib::register_shared_states(app);
  auto* sync = app.try_state<mail_engine::SyncNeighbours>();
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(sync->confirm_pending_moves);
  EXPECT_TRUE(sync->reconcile_sent_folder);
  auto* fetch = app.try_state<mail_engine::FetchNeighbours>();
  ASSERT_NE(fetch, nullptr);
  EXPECT_TRUE(fetch->reconcile_sent_copy);
  // sync_context picks up the same hook that was registered in the app state.
  EXPECT_TRUE(mail_engine::sync_context(app).neighbours.confirm_pending_moves);
}

}  // namespace
}  // namespace velmora::mail_trash
