/*
 * Tests local drafts: saving one into the store, the checks that refuse ids or records that are
 * not editable local drafts, the tombstone lookup, the bulk draft migration and the sent-copy
 * marker merge. DraftTest adds the default account before each test, and reads raw payloads and
 * row counts back through SQL. ImportTest adds a PoisonMutex gate that migrate_local_drafts waits
 * on. Refusals are checked by their exact user texts, by leaving no rows behind and, for saves, by
 * leaving no transaction open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"
#include "mail_store/draft_import.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_store/sent_copy.hpp"

namespace velmora::mail_store {
namespace {

using json::Json;
using testing::kAccount;
using testing::StoreTest;

// Builds a record that passes the save checks for the given id under the fixture's account; tests
// change one key at a time to reach each refusal.
Json draft(const std::string& id) {
  return Json{{"id", id},          {"account", kAccount}, {"folder", "drafts"},
              {"remote", nullptr}, {"subject", "Szkic"},  {"body", {"Treść"}}};
}

class DraftTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account();
  }
  // Raw stored text; the checks below expect it to be empty when no row has that id.
  std::string stored(const std::string& id) {
    return query("SELECT payload FROM messages WHERE id='" + id + "'");
  }
  std::string count(const char* table) {
    return query(std::string("SELECT count(*) FROM ") + table);
  }
};

TEST_F(DraftTest, SaveRefusesWhatIsNotAnEditableLocalDraft) {
  // Seeds one tombstone and one outbox row for each status, so the refusal for each status can be
  // tested by id.
  sql("INSERT INTO local_draft_tombstones VALUES('gone','live:ala')");
  sql("INSERT INTO outbox VALUES('sending','live:ala','f','sending'),"
      "('unknown','live:ala','f','unknown'),('accepted','live:ala','f','accepted'),"
      "('failed','live:ala','f','failed')");
  struct Case {
    std::string id;
    Json record;
    const char* text;
  };
  // Returns a copy with one key replaced, leaving the base draft unchanged for the next case.
  auto with = [](Json d, const char* key, Json value) {
    d[key] = std::move(value);
    return d;
  };
  Json no_account = draft("d1");
  no_account.erase("account");
  // The record's id must match the id argument: draft d2 saved under d1 is refused as invalid, and
  // a JSON array is refused the same way.
  const Case cases[] = {
      {"d1", Json::array(), "Invalid saved local draft."},
      {"d1", draft("d2"), "Invalid saved local draft."},
      {"d1", with(draft("d1"), "folder", "trash"), "Invalid saved local draft."},
      {"d1", with(draft("d1"), "remote", Json{{"uid", 1}}), "Invalid saved local draft."},
      {"d1", with(draft("d1"), "pendingMove", Json::object()), "Invalid saved local draft."},
      {"gone", draft("gone"), "This draft has already been deleted. Create a new message."},
      {"d1", no_account, "Missing draft account."},
      {"d1", with(draft("d1"), "account", "live:nobody"),
       "The account is not connected. Open Add account."},
      {"sending", draft("sending"),
       "This draft is already being sent or has been sent. Check the result before changing "
       "the message."},
      {"unknown", draft("unknown"),
       "This draft is already being sent or has been sent. Check the result before changing "
       "the message."},
      {"accepted", draft("accepted"),
       "This draft is already being sent or has been sent. Check the result before changing "
       "the message."},
      // A new draft can never take an id that went through the outbox or a server.
      {"failed", draft("failed"), "Cannot recreate this message as a new draft."},
      {"remote:x", draft("remote:x"), "Cannot recreate this message as a new draft."},
      {"d1", with(draft("d1"), "trashOrigin", Json{{"folder", "drafts"}}),
       "Cannot recreate this message as a new draft."},
  };
  // Every refusal must leave the transaction closed, so the save rolls back its own work on
  // failure.
  for (const Case& c : cases) {
    Status saved = save_local_draft(db_, c.id, c.record);
    ASSERT_FALSE(saved.ok()) << c.record;
    EXPECT_EQ(saved.error(), c.text) << c.record;
    EXPECT_FALSE(db_.in_transaction());
  }
  EXPECT_EQ(count("messages"), "0");

  // "remote" without the colon is an ordinary id.
  EXPECT_TRUE(save_local_draft(db_, "remote", draft("remote")).ok());
}

TEST_F(DraftTest, SaveChecksTheStoredRecord) {
  ASSERT_TRUE(upsert_message(db_, server_record("synced", "INBOX", 1, 1)).ok());
  Json in_trash = draft("binned");
  in_trash["folder"] = "trash";
  in_trash["trashOrigin"] = Json{{"folder", "drafts"}, {"localDraft", true}};
  ASSERT_TRUE(upsert_message(db_, in_trash).ok());
  // A stored payload that is not JSON gives its own invalid-draft text, distinct from the database
  // text.
  put_raw("corrupt", kAccount, "{oops");

  EXPECT_EQ(save_local_draft(db_, "synced", draft("synced")).error(),
            "This message is not an editable local draft.");
  EXPECT_EQ(save_local_draft(db_, "binned", draft("binned")).error(),
            "This draft is in Trash. Restore it to Drafts first.");
  EXPECT_EQ(save_local_draft(db_, "corrupt", draft("corrupt")).error(), "Invalid saved draft.");

  // A trashOrigin without localDraft is not a local draft in Trash.
  in_trash["trashOrigin"]["localDraft"] = false;
  ASSERT_TRUE(upsert_message(db_, in_trash).ok());
  EXPECT_EQ(save_local_draft(db_, "binned", draft("binned")).error(),
            "This message is not an editable local draft.");

  // A sent record under the draft's id: the outbox refusal comes first.
  sql("INSERT INTO outbox VALUES('sent1','live:ala','f','accepted')");
  Json sent = draft("sent1");
  sent["folder"] = "sent";
  ASSERT_TRUE(upsert_message(db_, sent).ok());
  EXPECT_EQ(save_local_draft(db_, "sent1", draft("sent1")).error(),
            "This draft is already being sent or has been sent. Check the result before "
            "changing the message.");
}

TEST_F(DraftTest, SaveWritesAndOverwritesWithoutMoveKeys) {
  Json first = draft("d1");
  // Null trashOrigin and pendingMove are accepted and are absent from the stored text, whose keys
  // come out in sorted order.
  first["trashOrigin"] = nullptr;
  first["pendingMove"] = nullptr;
  ASSERT_TRUE(save_local_draft(db_, "d1", first).ok());
  EXPECT_EQ(
      stored("d1"),
      R"({"account":"live:ala","body":["Treść"],"folder":"drafts","id":"d1","remote":null,"subject":"Szkic"})");

  Json second = draft("d1");
  second["subject"] = "Nowy";
  second["pendingMove"] = "not an object";  // only an object blocks, and it is dropped
  ASSERT_TRUE(save_local_draft(db_, "d1", second).ok());
  auto read = read_message_payload(db_, "d1");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["subject"], "Nowy");
  EXPECT_FALSE(read->contains("pendingMove"));
}

TEST_F(DraftTest, SaveInsideACallersTransactionLeavesTheDecisionToIt) {
  ASSERT_TRUE(begin_immediate(db_).ok());
  // The save joins the open transaction instead of committing, so the caller's rollback removes
  // the draft.
  ASSERT_TRUE(save_local_draft(db_, "d1", draft("d1")).ok());
  EXPECT_TRUE(db_.in_transaction());
  rollback_if_open(db_);
  EXPECT_EQ(count("messages"), "0");
}

TEST_F(DraftTest, TombstoneLookup) {
  sql("INSERT INTO local_draft_tombstones VALUES('gone','live:ala')");
  EXPECT_TRUE(*is_draft_tombstoned(db_, "gone"));
  EXPECT_FALSE(*is_draft_tombstoned(db_, "here"));
  // Dropping the table makes the lookup's query fail, which must come back as the database text,
  // not as false.
  sql("DROP TABLE local_draft_tombstones");
  auto failed = is_draft_tombstoned(db_, "gone");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not read or write the local mail database.");
}

// ---- Import ----

class ImportTest : public DraftTest {
 protected:
  // Passes the store path and the shared gate, not the fixture's connection; results are read back
  // through db_.
  Status import(const std::vector<Json>& drafts, const std::string& account = kAccount) {
    return migrate_local_drafts(path_, gate_, account, drafts);
  }
  PoisonMutex gate_;
};

TEST_F(ImportTest, StoresDraftsNormalisedAndOnce) {
  Json odd = draft("d2");
  odd["folder"] = "trash";
  odd["trashOrigin"] = Json{{"folder", "drafts"}, {"localDraft", true}};
  odd["pendingMove"] = Json{{"mailbox", "X"}};
  odd["unread"] = true;
  odd["account"] = "live:someone-else";
  odd["remote"] = Json{{"uid", 3}};
  odd["custom"] = Json{{"kept", true}};
  // The odd draft shows normalisation: the folder goes back to drafts, the trash and move keys are
  // dropped, unread becomes false, the import's account and a null remote replace the draft's own,
  // and unknown keys are kept.
  ASSERT_TRUE(import({draft("d1"), odd}).ok());

  auto read = read_message_payload(db_, "d2");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (Json{{"id", "d2"},
                         {"account", kAccount},
                         {"folder", "drafts"},
                         {"remote", nullptr},
                         {"unread", false},
                         {"subject", "Szkic"},
                         {"body", {"Treść"}},
                         {"custom", {{"kept", true}}}}));
  // A second import with a changed subject leaves every payload as it was, so ids already stored
  // are skipped rather than overwritten.
  std::string before = query("SELECT group_concat(payload) FROM messages");
  Json changed = draft("d1");
  changed["subject"] = "changed";
  ASSERT_TRUE(import({changed, odd}).ok());
  EXPECT_EQ(query("SELECT group_concat(payload) FROM messages"), before);
}

TEST_F(ImportTest, PassesOverStoredAndTombstonedIds) {
  Json foreign = server_record("taken", "INBOX", 1, 1);
  foreign["account"] = "live:bob";
  ASSERT_TRUE(upsert_message(db_, foreign).ok());
  std::string foreign_text = stored("taken");
  sql("INSERT INTO local_draft_tombstones VALUES('gone','live:ala')");

  // An id held by another account's message is left untouched, a tombstoned id is not stored, and
  // only the new id is written; an empty list also succeeds.
  ASSERT_TRUE(import({draft("taken"), draft("gone"), draft("new")}).ok());
  EXPECT_EQ(stored("taken"), foreign_text);
  EXPECT_EQ(stored("gone"), "");
  EXPECT_NE(stored("new"), "");
  EXPECT_TRUE(import({}).ok());
}

TEST_F(ImportTest, OneBadDraftStoresNothing) {
  Json no_id = draft("x");
  no_id.erase("id");
  // Each list has valid drafts ahead of the bad entry; the zero count after each case shows that
  // the whole batch is refused, not stored up to the failure.
  const std::pair<std::vector<Json>, const char*> cases[] = {
      {{draft("a"), draft("b"), no_id}, "Invalid draft."},
      {{draft("a"), draft("b"), Json{{"id", 5}}}, "Invalid draft."},
      {{draft("a"), nullptr}, "Invalid draft."},
      {{draft("a"), "text"}, "Invalid draft."},
      {{draft("a"), Json::array({draft("b")})}, "Invalid draft."},
      {{draft("a"), draft("remote:zz")}, "Cannot recreate this message as a new draft."},
  };
  for (const auto& [drafts, text] : cases) {
    Status result = import(drafts);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), text);
    EXPECT_EQ(count("messages"), "0");
  }
  Status unknown = import({draft("a")}, "live:nobody");
  EXPECT_EQ(unknown.error(), "The account is not connected. Open Add account.");
  // An account row whose settings are an empty object is refused with its own text, distinct from
  // the unknown-account text.
  add_account("live:bad", "bad@example.com", "{}");
  EXPECT_EQ(import({draft("a")}, "live:bad").error(),
            "Invalid settings for the connected account.");
  EXPECT_EQ(count("messages"), "0");
}

TEST_F(ImportTest, AtMostAThousandDrafts) {
  std::vector<Json> drafts;
  // 1001 drafts is one over the cap; after dropping one, exactly 1000 are stored.
  for (int i = 0; i < 1001; ++i) drafts.push_back(draft("d" + std::to_string(i)));
  Status too_many = import(drafts);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "Too many drafts to migrate.");
  EXPECT_EQ(count("messages"), "0");
  drafts.pop_back();
  ASSERT_TRUE(import(drafts).ok());
  EXPECT_EQ(count("messages"), "1000");

  // All 1000 ids are now stored, yet a list of 1002 is still refused, so the cap applies to the
  // list length and not only to new ids; the text is Polish since the flag was cleared.
  ui_language::UI_LANGUAGE_ENGLISH = false;
  drafts.push_back(draft("extra"));
  drafts.push_back(draft("extra2"));
  EXPECT_EQ(import(drafts).error(), "Zbyt wiele szkiców do przeniesienia.");
}

TEST_F(ImportTest, WaitsForTheEngineGateAndClearsItsFailureMark) {
  // A holder that ended abnormally leaves the mark; the import takes over.
  try {
    auto held = gate_.lock();
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(gate_.lock().poisoned());

  // The test holds the gate while the import runs on a worker; after 150 ms the worker has neither
  // finished nor stored anything, so the import waits for the gate before writing.
  auto held = gate_.lock();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_TRUE(import({draft("d1")}).ok());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(count("messages"), "0");
  // Releasing lets the import proceed; afterwards the gate no longer reports poisoned, so the
  // import clears the mark it found.
  held.unlock();
  worker.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(count("messages"), "1");
  EXPECT_FALSE(gate_.lock().poisoned());
}

// ---- Sent-copy markers ----

TEST(MarkSentCopyChecked, CarriesTheReconciliationMarkers) {
  // Wraps a remote object in a minimal record; each case starts from a fresh record whose remote
  // is {uid:1} and merges markers from the stored record's remote.
  auto record = [](Json remote) { return Json{{"id", "x"}, {"remote", std::move(remote)}}; };
  struct Case {
    Json stored_remote;
    Json expected_remote;
  };
  const Json base = {{"uid", 1}};
  auto plus = [&](Json extra) {
    Json r = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  // Of the first eight entries, the repeated a, the number, the empty string, the 513-character
  // string and the two with escaped bytes are dropped, which leaves a and d; late is ninth and is
  // never looked at.
  Json many_aliases =
      Json::array({"a", "a", 7, "", std::string(513, 'x'), "b\x01", "c\xc2\x85", "d", "late"});
  // A 512-character id is kept while 513 characters is dropped, so 512 is the longest accepted id;
  // sentCopyChecked given as 1 rather than true is not carried over.
  const Case cases[] = {
      // Alias ids only from a verified copy; the first 8 entries are looked at.
      {Json{{"sentCopyVerified", true}, {"aliasIds", many_aliases}},
       plus(Json{{"aliasIds", Json::array({"a", "d"})}, {"sentCopyVerified", true}})},
      {Json{{"sentCopyVerified", false}, {"aliasIds", Json::array({"a"})}}, base},
      {Json{{"sentCopyVerified", true}, {"aliasIds", Json::array({7, ""})}},
       plus(Json{{"sentCopyVerified", true}})},
      {Json{{"sentCopyVerified", true}, {"aliasIds", Json::array({std::string(512, 'y')})}},
       plus(Json{{"aliasIds", Json::array({std::string(512, 'y')})}, {"sentCopyVerified", true}})},
      // Checked survives only when the stored record was loaded.
      {Json{{"sentCopyChecked", true}, {"loaded", true}}, plus(Json{{"sentCopyChecked", true}})},
      {Json{{"sentCopyChecked", true}, {"loaded", false}}, base},
      {Json{{"sentCopyChecked", 1}, {"loaded", true}}, base},
  };
  for (const Case& c : cases) {
    Json fresh = record(base);
    mark_sent_copy_checked(fresh, record(c.stored_remote));
    EXPECT_EQ(fresh["remote"], c.expected_remote) << c.stored_remote;
  }
  // A record whose remote is null keeps it null even when the stored copy was verified.
  Json no_remote = {{"id", "x"}, {"remote", nullptr}};
  mark_sent_copy_checked(no_remote, record(Json{{"sentCopyVerified", true}}));
  EXPECT_EQ(no_remote["remote"], nullptr);
}

}  // namespace
}  // namespace velmora::mail_store
