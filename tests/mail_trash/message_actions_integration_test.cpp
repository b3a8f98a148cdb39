// Moves, their confirmation at the next synchronisation, restore and permanent
// deletion against the kit's Dovecot; a relaying proxy loses answers and hides
// UIDPLUS where Dovecot itself would not.

#include <gtest/gtest.h>

#include <algorithm>

#include "mail_trash/edit_batch.hpp"
#include "mail_trash/other_mailbox.hpp"
#include "mail_trash/trash.hpp"

namespace velmora::mail_trash {
namespace {

using json::Json;
using testing::ImapProxy;
using testing::kOtherAccount;
using testing::ProxyStep;

const std::string kLostMove =
    "Cannot confirm the move. The local copy has been kept. Refresh the mailbox; the server must "
    "support IMAP MOVE.";

bool has(const std::vector<std::string>& flags, const std::string& flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

Json changes_item(const Json& record, Json changes) {
  return Json{{"id", record["id"]}, {"changes", std::move(changes)}};
}

class ActionsAgainstDovecot : public testing::OtherMailbox {
 protected:
  // The action context with its connections going through `proxy`.
  ActionContext through(const ImapProxy& proxy) const {
    ActionContext via_proxy = context_;
    via_proxy.connect = proxy.connect_options();
    return via_proxy;
  }

  // One record's changes applied; the failure's text, empty on success.
  std::string edit(const Json& record, Json changes, const ActionContext& context) {
    Status done =
        apply_message_edits(db_path_, {changes_item(record, std::move(changes))}, {}, context);
    return done ? std::string() : done.error();
  }
  std::string edit(const Json& record, Json changes) {
    return edit(record, std::move(changes), context_);
  }
};

TEST_F(ActionsAgainstDovecot, AMovedMessageFollowsTheServerAcrossSyncs) {
  const std::string moved = subject("move");
  const std::string flagged = subject("flag");
  const std::string trashed = subject("trash");
  append("INBOX", moved);
  append("INBOX", flagged, "(\\Seen)");
  append("INBOX", trashed);
  ASSERT_TRUE(sync("inbox").ok());
  const Json before = record(moved);
  ASSERT_EQ(before["folder"], "inbox");

  // Three items of one account: one sign-in, LOGOUT at the end.
  ImapProxy proxy(env_, {});
  const std::vector<Json> edits = {
      changes_item(record(flagged), Json{{"starred", true}, {"unread", true}}),
      changes_item(before, Json{{"folder", "archive"}, {"label", "kept"}, {"starred", true}}),
      changes_item(record(trashed), Json{{"folder", "trash"}}),
  };
  Status done = apply_message_edits(db_path_, edits, {}, through(proxy));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(proxy.connections(), 1);
  const auto commands = proxy.commands();
  EXPECT_EQ(commands.back(), "LOGOUT");
  auto count = [&commands](std::string_view start) {
    return std::count_if(commands.begin(), commands.end(),
                         [start](const std::string& c) { return c.starts_with(start); });
  };
  // COPYUID named the copies: nothing had to be searched for.
  EXPECT_EQ(count("UID SEARCH"), 0);
  // Two moves, one listing of the account's folders.
  EXPECT_EQ(count("UID MOVE"), 2);
  EXPECT_EQ(count("LIST"), 1);
  EXPECT_EQ(record(trashed)["folder"], "trash");
  EXPECT_EQ(on_server("Trash", trashed).size(), 1u);

  auto in_archive = on_server("Archive", moved);
  ASSERT_EQ(in_archive.size(), 1u);
  EXPECT_TRUE(on_server("INBOX", moved).empty());
  EXPECT_TRUE(has(in_archive.begin()->second, "\\Flagged"));
  auto other = on_server("INBOX", flagged);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(has(other.begin()->second, "\\Flagged"));
  EXPECT_FALSE(has(other.begin()->second, "\\Seen"));

  Json after = record(moved);
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["folder"], "archive");
  EXPECT_EQ(after["remote"]["mailbox"], "Archive");
  EXPECT_EQ(after["remote"]["uid"], in_archive.begin()->first);
  EXPECT_EQ(after["label"], "kept");
  EXPECT_EQ(after["starred"], true);
  EXPECT_FALSE(after.contains("pendingMove"));
  EXPECT_EQ(record(flagged)["unread"], true);

  // The next pass finds the record by its new place: still one row.
  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error();
  Json again = record(moved);
  EXPECT_EQ(again["id"], before["id"]);
  EXPECT_EQ(again["folder"], "archive");
  EXPECT_EQ(again["label"], "kept");

  // Back into the Inbox: the move is remembered, so it is no new mail.
  ASSERT_EQ(edit(again, Json{{"folder", "inbox"}}), "");
  Json back = record(moved);
  EXPECT_EQ(back["folder"], "inbox");
  EXPECT_EQ(back["localMove"]["mailbox"], "INBOX");
  EXPECT_EQ(back["localMove"]["uid"], back["remote"]["uid"]);
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(record(moved)["folder"], "inbox");
}

TEST_F(ActionsAgainstDovecot, AMoveWhoseAnswerWasLostIsConfirmedAtTheNextSync) {
  const std::string moved = subject("lost answer");
  append("INBOX", moved);
  ASSERT_TRUE(sync("inbox").ok());
  const Json before = record(moved);

  // The server moves the message; its answer never arrives.
  ImapProxy proxy(env_, [](const std::string& command) {
    return command.starts_with("UID MOVE") ? ProxyStep::relay_then_drop : ProxyStep::relay;
  });
  EXPECT_EQ(edit(before, Json{{"folder", "archive"}}, through(proxy)), kLostMove);
  auto in_archive = on_server("Archive", moved);
  ASSERT_EQ(in_archive.size(), 1u);
  Json pending = record(moved);
  ASSERT_TRUE(pending["pendingMove"].is_object());
  EXPECT_EQ(pending["pendingMove"]["confirmed"], false);
  EXPECT_EQ(pending["folder"], "inbox");

  // Further actions leave it alone until the destination is synchronised.
  EXPECT_EQ(edit(pending, Json{{"folder", "trash"}}),
            "The previous move needs confirmation. Refresh the destination folder.");
  ASSERT_TRUE(sync("inbox").ok());  // not the destination: the record stays as it is
  EXPECT_EQ(record(moved), pending);

  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error();
  Json after = record(moved);
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["folder"], "archive");
  EXPECT_EQ(after["remote"]["mailbox"], "Archive");
  EXPECT_EQ(after["remote"]["uid"], in_archive.begin()->first);
  EXPECT_FALSE(after.contains("pendingMove"));
}

// A message whose header block is over the fetch cap is known by the first
// 256 KiB of it, at the sync and at the move's confirmation alike.
TEST_F(ActionsAgainstDovecot, ALostMoveOfAMessageWithAnOverSizeHeaderBlockIsConfirmed) {
  const std::string moved = subject("big header");
  std::string bytes = message(moved);
  std::string fields;
  for (int i = 0; fields.size() < 1'048'576; ++i) {
    fields += "X-Trace-" + std::to_string(100000 + i) + ": checked by the relay chain\r\n";
  }
  bytes.insert(bytes.find("\r\n\r\n") + 2, fields);
  append_raw("INBOX", bytes);
  auto listed = sync("inbox");
  ASSERT_TRUE(listed.ok()) << listed.error();
  const Json before = record(moved);

  ImapProxy proxy(env_, [](const std::string& command) {
    return command.starts_with("UID MOVE") ? ProxyStep::relay_then_drop : ProxyStep::relay;
  });
  EXPECT_EQ(edit(before, Json{{"folder", "archive"}}, through(proxy)), kLostMove);
  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_EQ((*synced)["warnings"], Json::array());
  Json after = record(moved);
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["remote"]["mailbox"], "Archive");
  EXPECT_FALSE(after.contains("pendingMove"));
}

TEST_F(ActionsAgainstDovecot, TwoIdenticalCopiesInTheDestinationLeaveTheMovePending) {
  const std::string moved = subject("twins");
  const std::string bytes = message(moved);
  append_raw("INBOX", bytes);
  ASSERT_TRUE(sync("inbox").ok());
  const Json before = record(moved);

  // A message with the very same header arrives in the Archive during the
  // move, and the move's answer is lost.
  ImapProxy proxy(env_, [&](const std::string& command) {
    if (!command.starts_with("UID MOVE")) return ProxyStep::relay;
    append_raw("Archive", bytes);
    return ProxyStep::relay_then_drop;
  });
  EXPECT_EQ(edit(before, Json{{"folder", "archive"}}, through(proxy)), kLostMove);
  ASSERT_EQ(on_server("Archive", moved).size(), 2u);

  ASSERT_TRUE(sync().ok());
  Json still = Json();
  for (const Json& r : records(moved)) {
    if (r["id"] == before["id"]) still = r;
  }
  ASSERT_TRUE(still.is_object());
  EXPECT_TRUE(still["pendingMove"].is_object());
  EXPECT_EQ(still["remote"], before["remote"]);
  EXPECT_EQ(edit(still, Json{{"folder", "trash"}}),
            "The previous move needs confirmation. Refresh the destination folder.");
}

TEST_F(ActionsAgainstDovecot, AMoveThatNeverReachedTheServerIsRolledBack) {
  // A message in Trash marked for deletion, on its way back to the Inbox: the
  // flag is cleared, then the connection drops before UID MOVE is sent.
  const std::string subject_text = subject("rolled back");
  append("Trash", subject_text, "(\\Deleted)");
  ASSERT_TRUE(sync("trash").ok());
  const Json before = record(subject_text);

  ImapProxy proxy(env_, [](const std::string& command) {
    return command.starts_with("UID MOVE") ? ProxyStep::drop : ProxyStep::relay;
  });
  EXPECT_EQ(edit(before, Json{{"folder", "inbox"}}, through(proxy)), kLostMove);
  auto in_trash = on_server("Trash", subject_text);
  ASSERT_EQ(in_trash.size(), 1u);
  EXPECT_FALSE(has(in_trash.begin()->second, "\\Deleted"));
  Json pending = record(subject_text);
  EXPECT_EQ(pending["pendingMove"]["clearedDeleted"], true);
  EXPECT_TRUE(pending["pendingMove"]["previousOrigin"].is_null());

  // The Inbox is the destination: its sync finds the message still in Trash.
  ASSERT_TRUE(sync("inbox").ok());
  in_trash = on_server("Trash", subject_text);
  ASSERT_EQ(in_trash.size(), 1u);
  EXPECT_TRUE(has(in_trash.begin()->second, "\\Deleted"));
  EXPECT_TRUE(on_server("INBOX", subject_text).empty());
  Json after = record(subject_text);
  EXPECT_EQ(after, before);
}

TEST_F(ActionsAgainstDovecot, RestoreAndPurge) {
  // Into Trash from the Archive and back again.
  const std::string restored = subject("restore");
  append("Archive", restored);
  ASSERT_TRUE(sync("archive").ok());
  ASSERT_EQ(edit(record(restored), Json{{"folder", "trash"}}), "");
  Json trashed = record(restored);
  EXPECT_EQ(trashed["folder"], "trash");
  EXPECT_EQ(trashed["trashOrigin"], (Json{{"folder", "archive"}, {"mailbox", "Archive"}}));
  auto answer = restore_message(db_path_, trashed["id"].get<std::string>(), context_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (Json{{"folder", "archive"}, {"fallback", false}}));
  EXPECT_EQ(on_server("Archive", restored).size(), 1u);
  EXPECT_TRUE(on_server("Trash", restored).empty());
  EXPECT_EQ(record(restored)["folder"], "archive");
  EXPECT_FALSE(record(restored).contains("trashOrigin"));

  // Deleted for good, on the server and here; the neighbour in Trash stays.
  const std::string purged = subject("purge");
  const std::string neighbour = subject("neighbour");
  append("Trash", purged);
  append("Trash", neighbour, "(\\Deleted)");
  ASSERT_TRUE(sync("trash").ok());
  const std::string id = record(purged)["id"].get<std::string>();
  auto gone = purge_message(db_path_, id, context_);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_TRUE(gone->is_null());
  EXPECT_TRUE(on_server("Trash", purged).empty());
  EXPECT_EQ(on_server("Trash", neighbour).size(), 1u);
  EXPECT_TRUE(records(purged).empty());
  EXPECT_EQ(purge_message(db_path_, id, context_).error(),
            "This message is no longer available. Refresh the mailbox.");
}

TEST_F(ActionsAgainstDovecot, PurgeIsRefusedWithoutUidplus) {
  const std::string kept = subject("no uidplus");
  append("Trash", kept, "(\\Seen)");
  ASSERT_TRUE(sync("trash").ok());
  const Json before = record(kept);

  ImapProxy proxy(env_, {}, /*hide_uidplus=*/true);
  EXPECT_EQ(purge_message(db_path_, before["id"].get<std::string>(), through(proxy)).error(),
            "The server does not support safely deleting a single message (UIDPLUS). Delete it "
            "using your provider's mail service.");
  auto on_trash = on_server("Trash", kept);
  ASSERT_EQ(on_trash.size(), 1u);
  EXPECT_EQ(on_trash.begin()->second, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(record(kept), before);
  const auto commands = proxy.commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.starts_with("UID STORE"); }),
            0);
  EXPECT_EQ(commands.back(), "LOGOUT");
}

}  // namespace
}  // namespace velmora::mail_trash
