/*
 * Runs the mail store against a real SQLite file through StoreTest, which opens a fresh database
 * for each test and can plant rows directly. It covers the ID format for server messages, the
 * canonical whole-row writes of upsert_message, the error texts of single-message and account
 * reads, and lookup by remote reference. Most tests concern the mail snapshot: its order, which
 * must equal SQLite's own ORDER BY over json_extract; its pass-through of canonical stored texts;
 * its streamed form through write_mail_snapshot; and a single bad row failing all of it. The
 * folder read is checked as a filter of the snapshot.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/crypto.hpp"

namespace velmora::mail_store {
namespace {

using json::Json;
using testing::kAccount;
using testing::StoreTest;

// The snapshot's error for rows it cannot take as text at all, invalid UTF-8 or a blob, as opposed
// to text that fails to parse.
constexpr const char* kDatabaseText = "Could not read or write the local mail database.";

// The mailbox enters only as its SHA-256 hex digest, and the validity as an unsigned decimal
// (4000000000 is beyond int32). Case matters, so Sent and sent give different IDs.
TEST(RemoteMessageId, IsBuiltFromAccountMailboxDigestValidityAndUid) {
  EXPECT_EQ(remote_message_id("live:ab", "INBOX", 4000000000u, 17),
            "remote:live:ab:" + crypto::sha256_hex("INBOX") + ":4000000000:17");
  EXPECT_NE(remote_message_id("a", "Sent", 1, 1), remote_message_id("a", "sent", 1, 1));
}

// Keys come out compact and sorted, with non-ASCII text written raw.
TEST_F(StoreTest, UpsertWritesCompactSortedJsonAndReplacesWhole) {
  Json record = {{"id", "m1"},
                 {"account", kAccount},
                 {"subject", "Zażółć"},
                 {"remote", {{"uid", 5}, {"mailbox", "INBOX"}}}};
  ASSERT_TRUE(upsert_message(db_, record).ok());
  EXPECT_EQ(
      query("SELECT payload FROM messages WHERE id='m1'"),
      R"({"account":"live:ala","id":"m1","remote":{"mailbox":"INBOX","uid":5},"subject":"Zażółć"})");

  // The second upsert replaces the row: the account column follows the new record, and the old
  // subject and remote are gone, since the read equals the replacement exactly.
  Json replacement = {{"id", "m1"}, {"account", "live:other"}, {"folder", "sent"}};
  ASSERT_TRUE(upsert_message(db_, replacement).ok());
  EXPECT_EQ(query("SELECT account FROM messages WHERE id='m1'"), "live:other");
  auto read = read_message_payload(db_, "m1");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, replacement);

  // Empty texts are written too.
  EXPECT_TRUE(upsert_message(db_, Json{{"id", ""}, {"account", ""}}).ok());
}

// The id must be a text and is checked before the account. A non-object counts as lacking an id,
// and a null account counts as missing.
TEST_F(StoreTest, UpsertRefusesRecordsWithoutTextIdOrAccount) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"id", 7}, {"account", kAccount}}, "Missing message ID."},
      {Json{{"account", kAccount}}, "Missing message ID."},
      {Json::array(), "Missing message ID."},
      {Json{{"id", "m"}}, "Missing message account."},
      {Json{{"id", "m"}, {"account", nullptr}}, "Missing message account."},
  };
  for (const auto& [record, text] : cases) {
    Status written = upsert_message(db_, record);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), text) << record;
  }
  // No refused record leaves a row behind.
  EXPECT_EQ(query("SELECT count(*) FROM messages"), "0");
}

// A blob payload reads as an absent message here, while the snapshot reports it as a database
// error.
TEST_F(StoreTest, ReadMessagePayloadAnswersThePartTexts) {
  auto missing = read_message_payload(db_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "This message is no longer available. Refresh the mailbox.");

  put_raw("broken", kAccount, "{\"a\":");
  EXPECT_EQ(read_message_payload(db_, "broken").error(), "Invalid saved message data.");
  put_raw("bytes", kAccount, "{}", /*blob=*/true);
  EXPECT_EQ(read_message_payload(db_, "bytes").error(),
            "This message is no longer available. Refresh the mailbox.");
  // The payload need not be an object: a bare scalar is returned as it stands.
  put_raw("scalar", kAccount, "42");
  auto scalar = read_message_payload(db_, "scalar");
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(*scalar, Json(42));
}

// A match needs the account, the mailbox with its exact case, the validity and the uid.
TEST_F(StoreTest, FindMessageByRemoteMatchesTheWholeReference) {
  ASSERT_TRUE(upsert_message(db_, server_record("a", "INBOX", 7, 42)).ok());
  ASSERT_TRUE(upsert_message(db_, server_record("b", "INBOX", 8, 43)).ok());
  Json other_account = server_record("c", "INBOX", 7, 44);
  other_account["account"] = "live:bob";
  ASSERT_TRUE(upsert_message(db_, other_account).ok());

  auto found = find_message_by_remote(db_, kAccount, "INBOX", 7, 42);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((**found)["id"], "a");

  struct Miss {
    const char* account;
    const char* mailbox;
    std::uint32_t validity;
    std::uint32_t uid;
  };
  // Each miss differs from the stored a in exactly one part.
  for (const Miss& m : {Miss{kAccount, "INBOX", 8, 42}, Miss{kAccount, "inbox", 7, 42},
                        Miss{kAccount, "INBOX", 7, 43}, Miss{kAccount, "INBOX", 7, 44},
                        Miss{"live:bob", "INBOX", 7, 42}}) {
    auto none = find_message_by_remote(db_, m.account, m.mailbox, m.validity, m.uid);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << m.account << m.mailbox << m.validity << m.uid;
  }

  // Full 32-bit values bind as integers.
  ASSERT_TRUE(upsert_message(db_, server_record("big", "INBOX", 4294967295u, 4294967295u)).ok());
  auto big = find_message_by_remote(db_, kAccount, "INBOX", 4294967295u, 4294967295u);
  ASSERT_TRUE(big.ok() && big->has_value());

  // A matched row that SQLite reads but that is not valid JSON text.
  put_raw("odd", kAccount, R"({"remote":{"mailbox":"Odd","uid":1,"uidValidity":1},"x":"\ud800"})");
  // The matched payload is parsed, so a bad one fails the lookup rather than being skipped.
  auto odd = find_message_by_remote(db_, kAccount, "Odd", 1, 1);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "Invalid saved message data.");
}

// A setup must be complete and hold nothing extra: a missing field (live:bad) and an added
// password member (live:extra) both fail with the same text.
TEST_F(StoreTest, AccountReads) {
  auto missing = read_account_setup(db_, kAccount);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The account is not connected. Open Add account.");

  add_account("live:b", "b@example.com");
  add_account("live:a", "a@example.com");
  add_account("live:bad", "c@example.com", R"({"email":"c@example.com"})");
  // replace(1, 0, ...) inserts the extra member just after the opening brace.
  add_account("live:extra", "d@example.com",
              std::string(testing::kSetupText).replace(1, 0, R"("password":"x",)"));

  auto setup = read_account_setup(db_, "live:a");
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_EQ(setup->provider, "Example Mail");
  EXPECT_EQ(setup->incoming.at(0).port, 993);
  EXPECT_EQ(setup->outgoing.protocol, "smtp");
  for (const char* id : {"live:bad", "live:extra"}) {
    auto bad = read_account_setup(db_, id);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid settings for the connected account.");
  }

  auto ids = list_account_ids(db_);
  ASSERT_TRUE(ids.ok());
  // IDs come back sorted, and accounts with bad setups are still listed.
  EXPECT_EQ(*ids, (std::vector<std::string>{"live:a", "live:b", "live:bad", "live:extra"}));
}

TEST_F(StoreTest, EmptySnapshot) {
  auto text = read_mail_snapshot_text(db_);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"accounts":[],"messages":[]})");
}

// Accounts are ordered by email, so live:a (bob) comes before live:z (zed). Messages go by date,
// then time, both descending, and the undated one comes last.
TEST_F(StoreTest, SnapshotOrdersAccountsByAddressAndMessagesNewestFirst) {
  add_account("live:z", "zed@example.com");
  add_account("live:a", "bob@example.com");
  auto put = [&](const char* id, std::optional<std::string> date, const char* time) {
    Json r = {{"id", id}, {"account", "live:a"}};
    if (date) r["date"] = *date;
    if (time) r["time"] = time;
    ASSERT_TRUE(upsert_message(db_, r).ok());
  };
  put("undated", std::nullopt, "23:59");
  put("early", "2024-05-02", "09:30");
  put("yesterday", "2024-05-01", "23:00");
  put("late", "2024-05-02", "10:05");

  auto snapshot = read_mail_snapshot(db_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  ASSERT_EQ(snapshot->accounts.size(), 2u);
  // The provider comes from the account's setup text.
  EXPECT_EQ(snapshot->accounts[0], (SnapshotAccount{"live:a", "bob@example.com", "Example Mail"}));
  std::vector<std::string> order;
  for (const Json& m : snapshot->messages) order.push_back(m["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"late", "early", "yesterday", "undated"}));

  auto text = read_mail_snapshot_text(db_);
  ASSERT_TRUE(text.ok());
  // Account members stay in id, email, provider order, not sorted, which is why the text is
  // compared with write_ordered.
  EXPECT_TRUE(text->starts_with(
      R"({"accounts":[{"id":"live:a","email":"bob@example.com","provider":"Example Mail"},)"))
      << *text;
  EXPECT_EQ(json::write_ordered(snapshot_to_json(*snapshot)), *text);
}

// The mailbox order is SQLite's ORDER BY over json_extract values of any type:
// NULL below numbers below text, descending, for every kind of stored value.
TEST_F(StoreTest, SnapshotOrderMatchesSqlForEveryValueKind) {
  // Dates cover repeats, an escaped form equal in value to another, numbers, booleans, null, an
  // object, an array and a large integer.
  const std::vector<std::string> dates = {R"("2024-05-02")",
                                          R"("2024-05-10")",
                                          R"("2024-05-02")",
                                          R"("")",
                                          R"("2024-05-0\u0032")",
                                          "12",
                                          "-3",
                                          "2.5",
                                          "true",
                                          "false",
                                          "null",
                                          R"({"b":1})",
                                          "[1,2]",
                                          R"("ä")",
                                          R"("Z")",
                                          "9007199254740993",
                                          "1e2",
                                          R"("a\/b")"};
  const std::vector<std::string> times = {R"("10:05")", R"("09:30")", "",
                                          "7",          "null",       R"("09:30 ")"};
  int n = 0;
  // d runs one past the end, so the last group has no date member.
  for (std::size_t d = 0; d <= dates.size(); ++d) {
    // The step is 1 for even d and 2 for odd d, which pairs dates with times unevenly.
    for (std::size_t t = 0; t < times.size(); t += (d % 2) + 1) {
      std::string payload = R"({"account":"live:a","id":"m)" + std::to_string(n) + "\"";
      if (d < dates.size()) payload += ",\"date\":" + dates[d];
      // An empty entry means the payload gets no time member.
      if (!times[t].empty()) payload += ",\"time\":" + times[t];
      payload += "}";
      // Inserting a blank after the brace makes every fifth row rewritable, so both the rewrite
      // and the pass-through are ordered.
      if (n % 5 == 0) payload.insert(1, " ");  // some rows in a non-canonical form
      put_raw("m" + std::to_string(n), "live:a", payload);
      ++n;
    }
  }
  std::vector<std::string> expected;
  {
    sqlite3_stmt* stmt = nullptr;
    // rowid breaks ties, so the snapshot must match SQLite even among equal values.
    ASSERT_EQ(sqlite3_prepare_v2(db_.handle(),
                                 "SELECT id FROM messages ORDER BY "
                                 "json_extract(payload,'$.date') DESC, "
                                 "json_extract(payload,'$.time') DESC, rowid",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      expected.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  auto snapshot = read_mail_snapshot(db_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  std::vector<std::string> got;
  for (const Json& m : snapshot->messages) got.push_back(m["id"]);
  EXPECT_EQ(got, expected);
}

TEST_F(StoreTest, SnapshotPassesStoredTextsThroughAndRewritesOthers) {
  add_account();
  Json canonical = server_record("plain", "INBOX", 1, 1);
  // Newline, quotes, backslash, slash and non-ASCII test that the stored text is passed on byte
  // for byte.
  canonical["body"] = Json::array({"Treść\n\"cytat\" \\ /"});
  ASSERT_TRUE(upsert_message(db_, canonical).ok());
  std::string stored = query("SELECT payload FROM messages WHERE id='plain'");
  put_raw(
      "loose", kAccount,
      R"({ "id" : "loose", "account":"live:ala", "date":"2000-01-01", "n": 1.0, "s":"\/\u00e9" })");

  auto text = read_mail_snapshot_text(db_);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find(stored), std::string::npos);
  EXPECT_NE(
      text->find(R"({"account":"live:ala","date":"2000-01-01","id":"loose","n":1.0,"s":"/é"})"),
      std::string::npos)
      << *text;
  auto parsed = read_mail_snapshot(db_);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(json::write_ordered(snapshot_to_json(*parsed)), *text);
}

TEST_F(StoreTest, SnapshotInPiecesIsTheSameTextWithRecordsWhole) {
  add_account();
  // Enough records of ~10 KB for several pieces, one of them written again.
  for (int i = 0; i < 40; ++i) {
    Json r = server_record("m" + std::to_string(i), "INBOX", 1, i + 1);
    r["body"] = Json::array({std::string(10000, 'a' + i % 26)});
    ASSERT_TRUE(upsert_message(db_, r).ok());
  }
  put_raw("loose", kAccount, R"({ "id" : "loose", "account":"live:ala", "s":"\u00e9" })");
  auto whole = read_mail_snapshot_text(db_);
  ASSERT_TRUE(whole.ok()) << whole.error();

  std::vector<std::string> pieces;
  std::string rest;
  // Each piece goes to the callback, whose true answer asks for more. Afterwards rest must be
  // empty.
  Status written = write_mail_snapshot(db_, rest, [&](std::string&& piece) {
    pieces.push_back(std::move(piece));
    return true;
  });
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(rest.empty());
  ASSERT_GT(pieces.size(), 2u);
  std::string joined;
  for (const std::string& piece : pieces) {
    // A piece ends between records (or at the very end), never inside one.
    EXPECT_TRUE(piece.ends_with("}") || piece.ends_with("]}")) << piece.substr(piece.size() - 20);
    joined += piece;
  }
  EXPECT_TRUE(joined == *whole) << "the pieces differ from the whole text";

  // A reader that went away ends the writing at once.
  int taken = 0;
  // The callback answers true once and false the next time, so writing must stop after the second
  // piece and report failure.
  Status stopped = write_mail_snapshot(db_, rest, [&](std::string&&) { return ++taken < 2; });
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(taken, 2);
}

TEST_F(StoreTest, OneBadRowFailsTheWholeSnapshot) {
  add_account();
  ASSERT_TRUE(upsert_message(db_, server_record("ok", "INBOX", 1, 1)).ok());

  // Text that ends too early fails as invalid data, while invalid UTF-8 and a blob fail with the
  // database text.
  put_raw("broken", kAccount, "{\"id\":\"broken\"");
  EXPECT_EQ(read_mail_snapshot_text(db_).error(), "Invalid saved message data.");
  EXPECT_EQ(read_mail_snapshot(db_).error(), "Invalid saved message data.");
  put_raw("broken", kAccount, "{\"id\":\"\xff\"}");
  EXPECT_EQ(read_mail_snapshot_text(db_).error(), kDatabaseText);
  put_raw("broken", kAccount, "{}", /*blob=*/true);
  EXPECT_EQ(read_mail_snapshot_text(db_).error(), kDatabaseText);
  // With the bad row gone the snapshot reads again, so the failures above came from that row
  // alone.
  sql("DELETE FROM messages WHERE id='broken'");
  ASSERT_TRUE(read_mail_snapshot_text(db_).ok());

  // A setup that is not JSON fails the whole snapshot with its own text.
  add_account("live:bad", "bad@example.com", "not json");
  EXPECT_EQ(read_mail_snapshot_text(db_).error(), "Invalid account settings.");
  EXPECT_EQ(read_mail_snapshot(db_).error(), "Invalid account settings.");
}

TEST_F(StoreTest, FolderReadIsTheSnapshotFilteredToOneServerFolder) {
  for (std::uint32_t uid = 1; uid <= 6; ++uid) {
    // Odd UIDs go to INBOX and even ones to Archive, and times run from 01:00 to 06:00 in uid
    // order.
    Json r = server_record("i" + std::to_string(uid), uid % 2 ? "INBOX" : "Archive", 3, uid);
    r["time"] = "0" + std::to_string(uid) + ":00";
    ASSERT_TRUE(upsert_message(db_, r).ok());
  }
  Json other = server_record("other", "INBOX", 3, 99);
  other["account"] = "live:bob";
  ASSERT_TRUE(upsert_message(db_, other).ok());

  auto snapshot = read_mail_snapshot(db_);
  ASSERT_TRUE(snapshot.ok());
  std::vector<Json> expected;
  for (const Json& m : snapshot->messages) {
    if (m["account"] == kAccount && m["remote"]["mailbox"] == "INBOX") expected.push_back(m);
  }
  auto folder = read_folder_messages(db_, kAccount, "INBOX");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, expected);
  EXPECT_EQ(folder->size(), 3u);
  // Of INBOX UIDs 1, 3 and 5, uid 5 has the latest time, so it comes first.
  EXPECT_EQ(folder->front()["id"], "i5");
}

}  // namespace
}  // namespace velmora::mail_store
