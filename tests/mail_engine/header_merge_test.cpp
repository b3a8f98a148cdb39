// The header merge, the server flags, the folder counts and the planning of a
// folder's header fetch, on a real database file.

#include <gtest/gtest.h>

#include "mail_engine/account_sync.hpp"
#include "mail_engine/header_merge.hpp"
#include "mail_store/fixture.hpp"
#include "mail_store/store.hpp"
#include "support/crypto.hpp"

namespace velmora::mail_engine {
namespace {

using json::Json;
using mail_store::testing::kAccount;

// The block ends with CRLF CRLF, the blank line closing the header; the truncation test strips the
// final two bytes to remove it.
const std::string kHeader =
    "From: Ala Nowak <ala@example.com>\r\n"
    "To: Ola <ola@example.com>\r\n"
    "Subject: Quarterly report\r\n"
    "Date: Mon, 06 May 2024 10:15:00 +0200\r\n"
    "Message-ID: <m1@example.com>\r\n"
    "\r\n";

// Builds a fetched message with a fixed internal date and size 2048; uid and header are optional
// and tests reset them to model missing items.
FetchedMessage fetched(std::uint32_t uid, std::vector<std::string> flags = {},
                       std::string header = kHeader) {
  FetchedMessage m;
  m.uid = uid;
  m.flags = std::move(flags);
  m.internal_date = "06-May-2024 10:15:30 +0200";
  m.size = 2048;
  m.header = std::move(header);
  return m;
}

class HeaderMerge : public mail_store::testing::StoreTest {
 protected:
  // Looks the row up by account, server folder INBOX, UID validity and uid; an error or a missing
  // row gives an empty Json, so later field checks fail rather than dereference nothing.
  Json stored(std::uint32_t uid, std::uint32_t validity = 7) {
    auto found = mail_store::find_message_by_remote(db_, kAccount, "INBOX", validity, uid);
    EXPECT_TRUE(found.ok());
    return found.ok() && *found ? **found : Json();
  }
  // Merges under the local folder "inbox" with server name INBOX, and requires that the message
  // was stored.
  void merge(const FetchedMessage& m, std::uint32_t validity = 7) {
    auto merged = merge_fetched_messages(db_, m, kAccount, "inbox", "INBOX", validity);
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_TRUE(*merged);
  }
  std::string rows() { return query("SELECT COUNT(*) FROM messages"); }
};

// A message missing its header or its uid merges successfully but reports false and writes no row.
TEST_F(HeaderMerge, WithoutUidOrHeaderNothingIsStored) {
  FetchedMessage no_header = fetched(3);
  no_header.header.reset();
  FetchedMessage no_uid = fetched(3);
  no_uid.uid.reset();
  for (const FetchedMessage& m : {no_header, no_uid}) {
    auto merged = merge_fetched_messages(db_, m, kAccount, "inbox", "INBOX", 7);
    ASSERT_TRUE(merged.ok());
    EXPECT_FALSE(*merged);
  }
  EXPECT_EQ(rows(), "0");
}

TEST_F(HeaderMerge, AFirstMergeStoresTheSummaryAndAgainGivesTheSameRecord) {
  merge(fetched(3, {"\\Seen", "\\Flagged"}));
  Json first = stored(3);
  // The stored id is derived from account, server folder, UID validity and uid, so the same server
  // message maps to the same id.
  EXPECT_EQ(first["id"], mail_store::remote_message_id(kAccount, "INBOX", 7, 3));
  EXPECT_EQ(first["subject"], "Quarterly report");
  EXPECT_EQ(first["unread"], false);
  EXPECT_EQ(first["starred"], true);
  EXPECT_EQ(first["folder"], "inbox");
  EXPECT_EQ(first["remote"]["loaded"], false);
  EXPECT_EQ(first["remote"]["size"], 2048);
  const std::string hash = first["remote"]["headerHash"].get<std::string>();
  // Sixty-four lowercase hex digits are the hex form of a SHA-256 digest.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string text = query("SELECT payload FROM messages");

  // Merging the same data again leaves the payload text unchanged and adds no second row.
  merge(fetched(3, {"\\Seen", "\\Flagged"}));
  EXPECT_EQ(query("SELECT payload FROM messages"), text);
  EXPECT_EQ(rows(), "1");

  // The server cleared \Seen: the merge says unread whatever was stored.
  merge(fetched(3, {"\\FLAGGED"}));
  EXPECT_EQ(stored(3)["unread"], true);
  EXPECT_EQ(stored(3)["starred"], true);  // flags compare without regard to case
}

// A header block fetched at its full 256 KiB was cut by the server wherever
// the size fell: inside a field name, a value, a folded line or a line break.
TEST_F(HeaderMerge, AHeaderBlockCutAtTheFetchSizeIsReadFromItsCompleteLines) {
  // Drops the trailing CRLF so the filler lines continue the header instead of following its blank
  // line.
  std::string lines = kHeader.substr(0, kHeader.size() - 2);  // without the blank line
  while (lines.size() < 262'144 - 200) lines += "X-Filler: " + std::string(60, 'f') + "\r\n";
  std::uint32_t uid = 10;
  // Four cuts: inside a field name, inside a value, inside a folded continuation line, and with
  // start empty, a bare CR with no LF after it.
  for (const std::string start : {"X-Trace-", "X-Trace: ", "\tfolded ", ""}) {
    std::string block = lines + start;
    // Pads to one byte short of 262,144, then the last byte makes the cut: a lone '\r' when start
    // is empty, otherwise one more 'c'.
    block += std::string(262'144 - block.size() - 1, 'c');
    block += start.empty() ? '\r' : 'c';
    ASSERT_EQ(block.size(), 262'144u);
    merge(fetched(++uid, {}, block));
    Json record = stored(uid);
    EXPECT_EQ(record["subject"], "Quarterly report") << start;
    EXPECT_EQ(record["sender"], "Ala Nowak") << start;
    // The hash covers the whole block as received, cut part included, not only the lines that were
    // read.
    EXPECT_EQ(record["remote"]["headerHash"], crypto::sha256_hex(block)) << start;
  }
}

// A loaded, rendered record keeps its body, local keys and render state across a merge, while
// subject and flags come fresh from the server.
TEST_F(HeaderMerge, ARenderedRecordKeepsItsBodyAndTheLocalKeys) {
  merge(fetched(4));
  Json record = stored(4);
  record["body"] = Json::array({"Full text"});
  record["preview"] = "Full text";
  record["attachments"] = Json::array({Json{{"name", "a.pdf"}}});
  record["html"] = "<p>Full text</p>";
  record["inlineImages"] = Json::array();
  record["replyTo"] = "reply@example.com";
  record["remote"]["loaded"] = true;
  record["remote"]["renderVersion"] = 2;
  record["uiFallbacks"] = Json{{"text", "empty"}};
  record["label"] = "work";
  record["snoozedUntil"] = nullptr;
  record["pendingMove"] = nullptr;
  record["deliveryWarning"] = "late";
  record["subject"] = "Old subject";
  record["unread"] = false;
  ASSERT_TRUE(mail_store::upsert_message(db_, record).ok());

  // Only \Flagged is set, so the merge makes the message unread and starred whatever the record
  // held.
  merge(fetched(4, {"\\Flagged"}));
  Json after = stored(4);
  for (const char* key : {"body", "preview", "attachments", "html", "inlineImages", "replyTo",
                          "label", "snoozedUntil", "pendingMove", "deliveryWarning"}) {
    EXPECT_EQ(after[key], record[key]) << key;
  }
  EXPECT_EQ(after["remote"]["loaded"], true);
  EXPECT_EQ(after["remote"]["renderVersion"], 2);
  EXPECT_EQ(after["uiFallbacks"]["text"], "empty");
  // The server's side comes fresh.
  EXPECT_EQ(after["subject"], "Quarterly report");
  EXPECT_EQ(after["unread"], true);
  EXPECT_EQ(after["starred"], true);
  // A key the stored record never had does not appear.
  EXPECT_FALSE(after.contains("trashOrigin"));
}

// For a record not marked loaded, the merge resets the body to an empty array and the preview to
// the one taken from the header.
TEST_F(HeaderMerge, AnUnloadedRecordLosesItsStoredBody) {
  merge(fetched(5));
  Json record = stored(5);
  const Json fresh_preview = record["preview"];
  record["body"] = Json::array({"stale"});
  record["preview"] = "stale";
  ASSERT_TRUE(mail_store::upsert_message(db_, record).ok());
  merge(fetched(5));
  EXPECT_EQ(stored(5)["body"], Json::array());
  EXPECT_EQ(stored(5)["preview"], fresh_preview);
}

TEST_F(HeaderMerge, ARecordUnderALocalIdIsUpdatedUnderThatId) {
  // The record's remote reference (INBOX, validity 7, uid 6) lets the merge find it, so it is
  // updated in place under its local id.
  Json local = server_record("sent-local-1", "INBOX", 7, 6);
  ASSERT_TRUE(mail_store::upsert_message(db_, local).ok());
  merge(fetched(6));
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(stored(6)["id"], "sent-local-1");
  EXPECT_EQ(stored(6)["subject"], "Quarterly report");
}

TEST_F(HeaderMerge, ABatchStoresWhatOneMergeAtATimeStores) {
  // A stored, rendered record with local keys, and three new messages.
  merge(fetched(3));
  // Marks the stored uid 3 row as loaded with render version 2, a body and a label, so the batch
  // has to keep these local keys.
  sql("UPDATE messages SET payload=json_set(payload,'$.remote.loaded',json('true'),"
      "'$.remote.renderVersion',2,'$.body',json('[\"Body\"]'),'$.label','work')");
  std::vector<FetchedMessage> batch = {fetched(3, {"\\Seen"}), fetched(4),
                                       fetched(5, {"\\Flagged"})};
  FetchedMessage no_header = fetched(6);
  no_header.header.reset();
  // A header-less message in the batch is skipped like a single merge skips it.
  batch.push_back(no_header);
  const std::string before = query("SELECT payload FROM messages");

  ASSERT_TRUE(merge_fetched_batch(db_, batch, kAccount, "inbox", "INBOX", 7).ok());
  EXPECT_FALSE(db_.in_transaction());
  std::vector<std::string> batched;
  // write_sorted gives key-order-independent text, so the two runs' records compare exactly.
  for (std::uint32_t uid : {3u, 4u, 5u}) batched.push_back(json::write_sorted(stored(uid)));
  EXPECT_EQ(rows(), "3");

  // The same messages one at a time over the same starting row.
  sql("DELETE FROM messages");
  // Rebuilds the starting row from its saved payload, taking its id from the payload itself.
  sql("INSERT INTO messages(id,account,payload) VALUES(json_extract('" + before + "','$.id'),'" +
      kAccount + "','" + before + "')");
  // Only the first three are merged one by one; the fourth has no header and stores nothing.
  for (std::size_t i = 0; i < 3; ++i) merge(batch[i]);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json::write_sorted(stored(static_cast<std::uint32_t>(3 + i))), batched[i]);
  }
  EXPECT_EQ(stored(3)["label"], "work");
  EXPECT_EQ(stored(3)["body"], Json::array({"Body"}));
}

TEST_F(HeaderMerge, AFailureInsideABatchUndoesOnlyThatMessage) {
  // The database refuses the third message's write.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON messages "
      "WHEN json_extract(NEW.payload,'$.remote.uid')=5 BEGIN SELECT RAISE(ABORT,'no'); END");
  std::vector<FetchedMessage> batch = {fetched(3), fetched(4), fetched(5), fetched(6)};
  Status merged = merge_fetched_batch(db_, batch, kAccount, "inbox", "INBOX", 7);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error(), "Could not read or write the local mail database.");
  // The failure leaves no transaction open.
  EXPECT_FALSE(db_.in_transaction());
  // The messages before it are stored, the failed one and those after it not.
  EXPECT_EQ(query("SELECT group_concat(json_extract(payload,'$.remote.uid')) FROM messages"),
            "3,4");
  // Once the database takes it, the same batch stores all four.
  sql("DROP TRIGGER refuse");
  // With the trigger gone the rerun adds 5 and 6 and updates 3 and 4 instead of duplicating them,
  // leaving four rows.
  ASSERT_TRUE(merge_fetched_batch(db_, batch, kAccount, "inbox", "INBOX", 7).ok());
  EXPECT_EQ(rows(), "4");
}

TEST_F(HeaderMerge, ServerFlagsAreJsonBooleansAndNeedTheWholeReference) {
  merge(fetched(9));
  Json record = stored(9);
  ASSERT_TRUE(store_server_flags(db_, record, false, true).ok());
  // json_type shows the flags were written as JSON booleans, not as text or numbers.
  EXPECT_EQ(query("SELECT json_type(payload,'$.unread') || json_type(payload,'$.starred') "
                  "FROM messages"),
            "falsetrue");
  // A record differing in uid, UID validity or account type matches no row; each call still
  // succeeds but changes nothing, as the final check shows.
  Json other = record;
  other["remote"]["uid"] = 0;
  ASSERT_TRUE(store_server_flags(db_, other, true, false).ok());
  other = record;
  other["remote"]["uidValidity"] = 8;
  ASSERT_TRUE(store_server_flags(db_, other, true, false).ok());
  other = record;
  other["account"] = 5;
  ASSERT_TRUE(store_server_flags(db_, other, true, false).ok());
  EXPECT_EQ(stored(9)["unread"], false);
  EXPECT_EQ(stored(9)["starred"], true);
}

TEST_F(HeaderMerge, FolderRowsAreCountedPerGeneration) {
  merge(fetched(1), 7);
  merge(fetched(2), 7);
  // The same uid under UID validity 8 is a separate row, so counts are kept per validity.
  merge(fetched(1), 8);
  EXPECT_EQ(*count_folder_rows(db_, kAccount, "INBOX", 7), 2u);
  EXPECT_EQ(*count_folder_rows(db_, kAccount, "INBOX", 8), 1u);
  EXPECT_EQ(*count_folder_rows(db_, kAccount, "Archive", 7), 0u);
}

TEST_F(HeaderMerge, UnreadCountLeavesOutTrashDraftsSentAndSpam) {
  int n = 0;
  // Of these seven folders only the two inbox records and the archive record count, giving three.
  for (const char* folder : {"inbox", "archive", "trash", "drafts", "sent", "spam", "inbox"}) {
    ++n;
    Json r = server_record("m" + std::to_string(n), "INBOX", 7, n);
    r["folder"] = folder;
    ASSERT_TRUE(mail_store::upsert_message(db_, r).ok());
  }
  // Neither the read record nor the one holding the text "true" adds to the count.
  Json read = server_record("read", "INBOX", 7, 50);
  read["unread"] = false;
  ASSERT_TRUE(mail_store::upsert_message(db_, read).ok());
  Json text_true = server_record("text", "INBOX", 7, 51);
  text_true["unread"] = "true";
  ASSERT_TRUE(mail_store::upsert_message(db_, text_true).ok());
  EXPECT_EQ(*count_unread_messages(db_), 3u);
}

TEST(InternalDate, ReadsTheImapFormWithItsOffset) {
  // An offset of -0700 gives -25200 seconds, that is -7 × 3600, and unix_seconds is the UTC
  // instant.
  auto t = parse_internal_date("17-Jul-1996 02:44:25 -0700");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unix_seconds, 837596665);
  EXPECT_EQ(t->offset_seconds, -25200);
  // A space-padded day and a lower-case month name are accepted.
  auto padded = parse_internal_date(" 1-Jan-2024 00:00:00 +0000");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->unix_seconds, 1704067200);
  EXPECT_TRUE(parse_internal_date("01-jan-2024 00:00:00 +0100"));
  // Rejected in turn: empty text, a day past the month's end, February 29 in a non-leap year, an
  // unknown month, hour 24, an offset without sign and a T separator.
  for (const char* bad : {"", "32-Jan-2024 00:00:00 +0000", "29-Feb-2023 00:00:00 +0000",
                          "01-Foo-2024 00:00:00 +0000", "01-Jan-2024 24:00:00 +0000",
                          "01-Jan-2024 00:00:00 0000", "01-Jan-2024T00:00:00 +0000"}) {
    EXPECT_FALSE(parse_internal_date(bad)) << bad;
  }
}

// ---------------------------------------------------------------- planning

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  // Both bounds are inclusive; from greater than to gives an empty vector.
  for (std::uint32_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(SyncPlan, TheLimitIsKeptBetween25And2000) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::uint32_t effective;
  } cases[] = {{std::nullopt, 50}, {0, 25},      {10, 25},     {25, 25},
               {26, 26},           {2000, 2000}, {5000, 2000}, {4294967295u, 2000}};
  for (const auto& c : cases) EXPECT_EQ(effective_limit(c.given), c.effective);
}

TEST(SyncPlan, NewestUnreadAndFlaggedExceptInSpamAndTrash) {
  const auto all = range(1, 1000);
  const std::vector<std::uint32_t> unseen = {10, 20, 30, 990, 5000};  // 5000 is not on the server
  const std::vector<std::uint32_t> none;
  // Inbox takes the newest 50 (951 to 1000) plus unseen 10, 20 and 30 outside them; 990 is already
  // inside and 5000 is not on the server, so 53 sorted uids with 951 at index 3.
  auto inbox = plan_header_fetch("inbox", all, unseen, none, 50);
  EXPECT_EQ(inbox.size(), 53u);
  EXPECT_EQ(inbox.front(), 10u);
  EXPECT_EQ(inbox[3], 951u);
  EXPECT_EQ(inbox.back(), 1000u);
  EXPECT_TRUE(std::is_sorted(inbox.begin(), inbox.end()));
  // Spam and trash ignore the unseen list and take only the newest 50.
  EXPECT_EQ(plan_header_fetch("spam", all, unseen, none, 50).size(), 50u);
  EXPECT_EQ(plan_header_fetch("trash", all, unseen, none, 50).size(), 50u);
  // Archive adds flagged 7 and 10 to unseen 10, 20 and 30 outside the window: 50 plus 7, 10, 20
  // and 30 makes 54.
  EXPECT_EQ(plan_header_fetch("archive", all, unseen, {7, 10}, 50).size(), 54u);
  // Fewer uids than the limit are all fetched, and an empty folder plans nothing.
  EXPECT_EQ(plan_header_fetch("inbox", range(1, 10), none, none, 50), range(1, 10));
  EXPECT_TRUE(plan_header_fetch("inbox", none, none, none, 50).empty());
}

TEST(SyncPlan, FetchSetsHoldAtMostAHundredUidsWithoutRanges) {
  EXPECT_TRUE(header_fetch_sets({}).empty());
  EXPECT_EQ(header_fetch_sets({3, 7, 12}), std::vector<std::string>{"3,7,12"});
  // 250 uids make three sets of 100, 100 and 50, each a comma list with no "a:b" ranges; 99 commas
  // mean 100 uids.
  auto sets = header_fetch_sets(range(1, 250));
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(std::count(sets[0].begin(), sets[0].end(), ','), 99);
  EXPECT_TRUE(sets[0].starts_with("1,2,3,"));
  EXPECT_TRUE(sets[1].starts_with("101,"));
  EXPECT_EQ(sets[2], [] {
    std::string s;
    for (int i = 201; i <= 250; ++i) s += (s.empty() ? "" : ",") + std::to_string(i);
    return s;
  }());
}

}  // namespace
}  // namespace velmora::mail_engine

namespace velmora::mail_engine {
namespace {

// One FETCH response as the parser gives it: items in the order sent.
net::imap::FetchData fetch_response(
    std::vector<std::pair<std::string, std::vector<std::string>>> items) {
  using net::imap::Value;
  // A UID item keeps its first word as text, so it needs at least one word; any other item becomes
  // a list of atoms in the given order.
  net::imap::FetchData data;
  for (auto& [name, words] : items) {
    Value value;
    if (name == "UID") {
      value.text = words.front();
    } else {
      value.kind = Value::Kind::list;
      for (const std::string& word : words) value.items.push_back(Value{Value::Kind::atom, word});
    }
    data.items.push_back({name, std::move(value)});
  }
  return data;
}

TEST(SyncPlan, FlagAnswersCountTheLastFlagsOfEachAskedUid) {
  std::vector<net::imap::FetchData> answer = {
      fetch_response({{"FLAGS", {"\\Seen"}}, {"UID", {"12"}}, {"MODSEQ", {"55"}}}),  // any order
      fetch_response({{"UID", {"13"}}, {"FLAGS", {}}}),
      fetch_response({{"MODSEQ", {"60"}}, {"UID", {"14"}}}),                  // no FLAGS
      fetch_response({{"FLAGS", {"\\Seen"}}}),                                // unsolicited, no UID
      fetch_response({{"UID", {"99"}}, {"FLAGS", {"\\Seen"}}}),               // not asked
      fetch_response({{"UID", {"13"}}, {"FLAGS", {"\\Flagged", "\\SEEN"}}}),  // the later one
  };
  // The uid 14 response lacks FLAGS, the response without UID and uid 99 are dropped, and the
  // later response for 13 replaces the earlier one.
  auto flags = answered_flags(answer, {12, 13, 14});
  // The size is checked first because operator[] below would insert missing keys.
  EXPECT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[12], (ServerFlags{false, false}));
  // \SEEN matches case-insensitively, so 13 is read and starred; with 12 only seen, this shows the
  // pair is ordered unread, then starred.
  EXPECT_EQ(flags[13], (ServerFlags{false, true}));
}

}  // namespace
}  // namespace velmora::mail_engine
