// Deleting and restoring local drafts: tombstones are final, and every
// operation refuses records that are not the kind of draft it handles.

#include <gtest/gtest.h>

#include "mail_store/fixture.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_trash/local_drafts.hpp"

namespace velmora::mail_trash {
namespace {

using json::Json;
using mail_store::testing::kAccount;

// The refusal for any id that has a tombstone.
const std::string kDeleted = "This draft has already been deleted. Create a new message.";

// Each test starts with the account connected, so drafts belong to a connected account.
class LocalDrafts : public mail_store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account();
  }
  static Json draft(const std::string& id) {
    return Json{{"id", id}, {"account", kAccount}, {"folder", "drafts"}, {"subject", "Hi"}};
  }
  // A trashOrigin with localDraft true and no mailbox marks a local draft moved to Trash.
  static Json in_trash(const std::string& id) {
    Json d = draft(id);
    d["folder"] = "trash";
    d["trashOrigin"] = Json{{"folder", "drafts"}, {"localDraft", true}};
    return d;
  }
  // Builds the SQL by concatenation; every id passed in these tests is a fixed literal.
  std::string count(const std::string& table, const std::string& id) {
    return query("SELECT count(*) FROM " + table + " WHERE id='" + id + "'");
  }
};

// Discarding deletes the row and writes a tombstone. Saving or checking that id afterwards is
// refused, and no row comes back.
TEST_F(LocalDrafts, DiscardLeavesATombstoneThatNothingGetsPast) {
  ASSERT_TRUE(mail_store::save_local_draft(db_, "d1", draft("d1")));
  ASSERT_TRUE(discard_local_draft(db_, "d1"));
  EXPECT_EQ(count("messages", "d1"), "0");
  EXPECT_EQ(count("local_draft_tombstones", "d1"), "1");
  EXPECT_EQ(mail_store::save_local_draft(db_, "d1", draft("d1")).error(), kDeleted);
  EXPECT_EQ(ensure_draft_not_deleted(db_, "d1").error(), kDeleted);
  // d2 never had a tombstone, so it passes.
  EXPECT_TRUE(ensure_draft_not_deleted(db_, "d2"));
  EXPECT_EQ(count("messages", "d1"), "0");

  // Only editable drafts are discarded.
  ASSERT_TRUE(mail_store::upsert_message(db_, in_trash("t1")));
  // A Trash copy is not an editable draft, so it cannot be discarded.
  EXPECT_EQ(discard_local_draft(db_, "t1").error(),
            "This message is not a local draft that can be discarded.");
  // A missing id gets the "no longer available" text, not the local-draft one.
  EXPECT_EQ(discard_local_draft(db_, "absent").error(),
            "This message is no longer available. Refresh the mailbox.");
}

// Purging needs the draft to be in Trash. It deletes the row and leaves a tombstone under the
// draft's account.
TEST_F(LocalDrafts, PurgeOnlyFromTrash) {
  ASSERT_TRUE(mail_store::upsert_message(db_, draft("d1")));
  EXPECT_EQ(purge_local_draft(db_, "d1").error(),
            "Only a local draft in Trash can be permanently deleted.");
  ASSERT_TRUE(mail_store::upsert_message(db_, in_trash("t1")));
  ASSERT_TRUE(purge_local_draft(db_, "t1"));
  EXPECT_EQ(count("messages", "t1"), "0");
  EXPECT_EQ(query("SELECT account FROM local_draft_tombstones WHERE id='t1'"), kAccount);
}

TEST_F(LocalDrafts, TombstoneAndDeletionGoTogether) {
  ASSERT_TRUE(mail_store::upsert_message(db_, draft("d1")));
  // A sending outbox row blocks the change: neither table changes.
  sql("INSERT INTO outbox(id,account,fingerprint,status) VALUES('d1','x','f','sending')");
  EXPECT_EQ(
      discard_local_draft(db_, "d1").error(),
      "This draft is already being sent or has been sent. Check the result before changing the "
      "message.");
  EXPECT_EQ(count("messages", "d1"), "1");
  EXPECT_EQ(count("local_draft_tombstones", "d1"), "0");

  // Inside a caller's transaction that rolls back, nothing stays.
  sql("DELETE FROM outbox");
  // Discarding inside the caller's open transaction does not commit on its own: the rollback
  // undoes both the delete and the tombstone.
  ASSERT_TRUE(mail_store::begin_immediate(db_));
  ASSERT_TRUE(discard_local_draft(db_, "d1"));
  mail_store::rollback_if_open(db_);
  EXPECT_EQ(count("messages", "d1"), "1");
  EXPECT_EQ(count("local_draft_tombstones", "d1"), "0");

  // A tombstoned id is refused again and its first row stays as it was.
  sql("INSERT INTO local_draft_tombstones(id,account) VALUES('d9','first')");
  Json again = draft("d9");
  ASSERT_TRUE(mail_store::upsert_message(db_, again));
  EXPECT_EQ(tombstone_local_draft(db_, again).error(), kDeleted);
  EXPECT_EQ(query("SELECT account FROM local_draft_tombstones WHERE id='d9'"), "first");
}

TEST_F(LocalDrafts, RestoreFromTrash) {
  Json trashed = in_trash("t1");
  trashed["body"] = Json::array({"kept"});
  ASSERT_TRUE(mail_store::upsert_message(db_, trashed));
  // Saving is refused while the draft sits in Trash.
  EXPECT_EQ(mail_store::save_local_draft(db_, "t1", draft("t1")).error(),
            "This draft is in Trash. Restore it to Drafts first.");
  auto answer = restore_local_draft(db_, "t1");
  ASSERT_TRUE(answer) << answer.error();
  // Restoring sets the folder back to drafts, drops trashOrigin and keeps the body. Saving works
  // again afterwards.
  EXPECT_EQ(json::write_ordered(*answer), R"({"folder":"drafts","fallback":false})");
  auto stored = mail_store::read_message_payload(db_, "t1");
  EXPECT_EQ((*stored)["folder"], "drafts");
  EXPECT_FALSE(stored->contains("trashOrigin"));
  EXPECT_EQ((*stored)["body"], Json::array({"kept"}));
  EXPECT_TRUE(mail_store::save_local_draft(db_, "t1", draft("t1")));

  // The draft is now in drafts, so restoring it again is refused.
  EXPECT_EQ(restore_local_draft(db_, "t1").error(),
            "This message is not a local draft moved to Trash.");
  // A server message in Trash is never a local draft.
  Json server = in_trash("s1");
  // A mailbox in trashOrigin makes it a server message, refused even though localDraft is true.
  server["trashOrigin"]["mailbox"] = "INBOX";
  EXPECT_EQ(build_restored_local_draft(db_, server).error(),
            "This message is not a local draft moved to Trash.");
  // A draft whose account is gone cannot come back.
  ASSERT_TRUE(mail_store::upsert_message(db_, in_trash("t2")));
  // Once the account row is deleted, restoring t2 is refused.
  sql("DELETE FROM accounts");
  EXPECT_EQ(restore_local_draft(db_, "t2").error(),
            "The account is not connected. Open Add account.");
}

}  // namespace
}  // namespace velmora::mail_trash
