// The parts of the message actions that need no server: the COPYUID reader,
// header hashes, the finalisation of a move, the refusals made before the
// server is contacted, local moves, the edit batch on local records and the
// guards of restore and purge.

#include <gtest/gtest.h>

#include <atomic>

#include "mail_store/fixture.hpp"
#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_trash/edit_batch.hpp"
#include "mail_trash/move_confirmation.hpp"
#include "mail_trash/server_move.hpp"
#include "mail_trash/trash.hpp"
#include "net/imap.hpp"
#include "platform/fake/fake_services.hpp"

namespace velmora::mail_trash {
namespace {

using json::Json;
using mail_store::testing::kAccount;

// Checks the message actions that can be settled without a live server. Each test runs on a store
// fixture that holds one account. It seeds rows with upsert_message, calls one action, then reads
// back the stored payload or row counts. This shows both the answer and that a refused action left
// the store as it was. Server contact is caught in one of two ways: a dead session whose failure
// would replace the expected refusal, or a resolver that counts every connection attempt. kHash is
// a well-formed 64-character hex header hash that synced() puts on every record.
const std::string kHash(64, 'a');

// A session whose connection is already gone: any command fails at once, so
// an answer that is not a connection text proves the server was not asked.
mail_engine::ImapSession dead_session() {
  return mail_engine::ImapSession(net::imap::Client(nullptr));
}

// The wire forms (letter case, other codes, malformed or disagreeing codes)
// are read by net::imap::copy_uid; a single move then needs its UID alone.
TEST(CopyUid, ReadsOnlyAnUnambiguousAnswerForTheMovedUid) {
  using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const Pair none;
  // The only accepted answer: 5 is the leading number of the COPYUID answer (its UIDVALIDITY) and
  // 12 is the destination UID of moved UID 7.
  const Pair five_twelve = std::make_pair(5u, 12u);
  struct Case {
    std::optional<net::imap::CopyUid> copy;
    Pair expected;
  };
  // Only a source set that is exactly the single moved UID 7, paired with a single destination
  // number, yields a pair. A range ("7:8"), a list ("7,9"), even the one-element range "7:7",
  // another UID ("8"), a ranged destination or no answer at all each give nothing.
  const Case cases[] = {
      {net::imap::CopyUid{5, "7", "12"}, five_twelve},
      {net::imap::CopyUid{5, "7:8", "12:13"}, none},
      {net::imap::CopyUid{5, "7,9", "12"}, none},
      {net::imap::CopyUid{5, "7:7", "12"}, none},
      {net::imap::CopyUid{5, "8", "12"}, none},
      {net::imap::CopyUid{5, "7", "12:13"}, none},
      {std::nullopt, none},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing case by its source and destination sets, or "none" for
    // an absent answer.
    EXPECT_EQ(parse_copyuid(c.copy, 7), c.expected)
        << (c.copy ? c.copy->source + " " + c.copy->destination : "none");
  }
}

TEST(HeaderHash, StoredHashesAreReusedOnlyWhenWellFormed) {
  // A stored hash counts only as a JSON string of exactly 64 hex characters in either case; 63
  // characters, a non-hex letter or a number are rejected.
  EXPECT_TRUE(is_header_hash(Json(std::string(64, 'F'))));
  EXPECT_TRUE(is_header_hash(Json("0123456789abcdefABCDEF" + std::string(42, '0'))));
  EXPECT_FALSE(is_header_hash(Json(std::string(63, 'a'))));
  EXPECT_FALSE(is_header_hash(Json(std::string(63, 'a') + "g")));
  EXPECT_FALSE(is_header_hash(Json(64)));

  const std::string upper(64, 'F');
  // A well-formed stored hash is returned as given, capitals included, and nothing needs to be
  // fetched.
  EXPECT_EQ(header_hash(upper, std::nullopt), upper);
  // sha256("Subject: x\r\n\r\n")
  const std::string fetched = "Subject: x\r\n\r\n";
  // With no stored hash the fetched header bytes are hashed; only the 64-character length of the
  // digest is checked.
  auto computed = header_hash(std::nullopt, fetched);
  ASSERT_TRUE(computed);
  EXPECT_EQ(computed->size(), 64u);
  // A malformed stored hash is ignored in favour of hashing the fetched header, so the result
  // equals the no-stored-hash case.
  EXPECT_EQ(header_hash(std::string(63, 'a'), fetched), computed);
  // With neither a stored hash nor fetched bytes the result is an empty optional, not an error.
  EXPECT_EQ(header_hash(std::nullopt, std::nullopt), std::nullopt);
}

// Store fixture with the default account added. Its helpers build synchronised records, read
// stored payloads back, count rows and build contexts that record connection attempts.
class MessageActions : public mail_store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account();
  }
  // Builds a server-backed record through server_record for the given folder role, mailbox and
  // UID. The header hash and message ID make it look fully synchronised, and the ID makes the
  // message ID unique per record.
  static Json synced(const std::string& id, const std::string& folder, const std::string& mailbox,
                     std::uint32_t uid) {
    Json r = server_record(id, mailbox, 3, uid);
    r["folder"] = folder;
    r["remote"]["headerHash"] = kHash;
    r["remote"]["messageId"] = "<m-" + id + "@example.com>";
    return r;
  }
  // Reads the payload stored under id. A missing row fails the test and yields a null Json, so
  // later comparisons fail instead of dereferencing a failed result.
  Json stored(const std::string& id) {
    auto r = mail_store::read_message_payload(db_, id);
    EXPECT_TRUE(r.ok()) << id;
    return r.ok() ? *r : Json();
  }
  // A context whose every connection attempt is counted in `resolved` and fails.
  static ActionContext counting_context(platform::fake::MemoryCredentialStore& credentials,
                                        std::atomic<int>& resolved) {
    // The resolver returns an empty endpoint list, so a connection has nowhere to go and fails
    // right after the counter is raised. Both the credential store and the counter are held by
    // reference and must outlive the context.
    ActionContext context;
    context.credentials = &credentials;
    context.connect.resolver = [&resolved](
                                   const std::string&,
                                   std::uint16_t) -> net::NetResult<std::vector<net::Endpoint>> {
      ++resolved;
      return std::vector<net::Endpoint>{};
    };
    return context;
  }
  // Counts message rows matching a raw SQL condition (every row by default). The count comes back
  // as query text, so tests compare it with strings such as "0".
  std::string rows(const std::string& where = "1") {
    return query("SELECT count(*) FROM messages WHERE " + where);
  }
};

TEST_F(MessageActions, FinalisationRewritesTheReferenceAndDropsOtherHoldersOfTheAccount) {
  Json record = synced("remote:a", "archive", "Archive", 4);
  record["pendingMove"] = Json{{"folder", "inbox"}, {"mailbox", "INBOX"}};
  record["trashOrigin"] = Json{{"folder", "inbox"}, {"mailbox", "INBOX"}};
  ASSERT_TRUE(mail_store::upsert_message(db_, record));
  // A row the destination's synchronisation made for the copy, and a row of
  // another account with the same place.
  ASSERT_TRUE(mail_store::upsert_message(db_, synced("remote:copy", "inbox", "INBOX", 40)));
  Json foreign = synced("remote:foreign", "inbox", "INBOX", 40);
  foreign["account"] = "live:other";
  ASSERT_TRUE(mail_store::upsert_message(db_, foreign));

  // Finalising into inbox/INBOX at UID 40 with UIDVALIDITY 3 writes the same payload it leaves in
  // memory. It clears pendingMove and trashOrigin and records the new place in localMove. It
  // deletes the row this account's sync made at INBOX UID 40, but not the other account's row at
  // the same place.
  ASSERT_TRUE(finalize_move(db_, record, "inbox", "INBOX", 40, 3));
  Json after = stored("remote:a");
  EXPECT_EQ(after, record);
  EXPECT_EQ(after["folder"], "inbox");
  EXPECT_EQ(after["remote"]["mailbox"], "INBOX");
  EXPECT_EQ(after["remote"]["uid"], 40);
  EXPECT_EQ(after["remote"]["headerHash"], kHash);  // other remote keys stay
  EXPECT_FALSE(after.contains("pendingMove"));
  EXPECT_FALSE(after.contains("trashOrigin"));
  EXPECT_EQ(after["localMove"], (Json{{"mailbox", "INBOX"}, {"uidValidity", 3}, {"uid", 40}}));
  EXPECT_EQ(rows("id='remote:copy'"), "0");
  EXPECT_EQ(rows("id='remote:foreign'"), "1");

  // Into Trash the origin stays; any other folder forgets localMove.
  record["trashOrigin"] = Json{{"folder", "inbox"}, {"mailbox", "INBOX"}};
  // A second finalisation, this time into the trash role, keeps a trashOrigin present before the
  // move and drops the localMove written by the first one.
  ASSERT_TRUE(finalize_move(db_, record, "trash", "Trash", 9, 3));
  EXPECT_EQ(stored("remote:a")["trashOrigin"]["mailbox"], "INBOX");
  EXPECT_FALSE(stored("remote:a").contains("localMove"));
}

TEST_F(MessageActions, FinalisationWritesOnlyWhatItChanges) {
  // Keys it does not name, odd values and number forms stay byte for byte.
  Json record = Json::parse(
      R"({"account":"live:ala","folder":"archive","id":"remote:b","localMove":{"mailbox":"X",)"
      R"("uid":1,"uidValidity":1,"via":"old"},"pendingMove":"odd","remote":{"aliasIds":["a"],)"
      R"("mailbox":"Archive","size":1.5,"uid":4,"uidValidity":3},"trashOrigin":[7],)"
      R"("zeta":[1e+300,"\u0001",-0.25]})");
  // A copy of the original payload, so the second finalisation below starts from it rather than
  // from the inbox result.
  Json into_trash = record;
  ASSERT_TRUE(finalize_move(db_, record, "inbox", "INBOX", 40, 3));
  // The whole localMove object is replaced, so its extra "via" key is gone. In remote only
  // mailbox, uid and uidValidity are written and aliasIds and size stay. pendingMove and
  // trashOrigin are dropped even when they are not objects. zeta keeps its exponent, control
  // escape and negative fraction exactly as they were.
  EXPECT_EQ(
      query("SELECT payload FROM messages WHERE id='remote:b'"),
      R"({"account":"live:ala","folder":"inbox","id":"remote:b","localMove":{"mailbox":"INBOX",)"
      R"("uid":40,"uidValidity":3},"remote":{"aliasIds":["a"],"mailbox":"INBOX","size":1.5,)"
      R"("uid":40,"uidValidity":3},"zeta":[1e+300,"\u0001",-0.25]})");
  // Into the trash role under a mailbox not named Trash, folder becomes trash and remote points at
  // Kosz UID 9. No localMove is written and pendingMove goes, while the odd trashOrigin [7] stays
  // as it was.
  ASSERT_TRUE(finalize_move(db_, into_trash, "trash", "Kosz", 9, 3));
  EXPECT_EQ(query("SELECT payload FROM messages WHERE id='remote:b'"),
            R"({"account":"live:ala","folder":"trash","id":"remote:b","remote":{"aliasIds":["a"],)"
            R"("mailbox":"Kosz","size":1.5,"uid":9,"uidValidity":3},"trashOrigin":[7],)"
            R"("zeta":[1e+300,"\u0001",-0.25]})");
}

TEST_F(MessageActions, RefusalsComeBeforeTheServerIsAsked) {
  auto session = dead_session();
  Json record = synced("remote:r", "inbox", "INBOX", 5);
  ASSERT_TRUE(mail_store::upsert_message(db_, record));
  // The drafts role is not an allowed destination, and this is refused before the dead session is
  // touched.
  EXPECT_EQ(move_message_on_server(db_, session, record, "drafts", "Drafts").error(),
            "Cannot move the message to this folder.");
  // A role spelled with a capital letter is not taken as the archive role and gets the same
  // refusal.
  EXPECT_EQ(move_message_on_server(db_, session, record, "Archive", "Archive").error(),
            "Cannot move the message to this folder.");
  // The requested mailbox is compared with the record's remote mailbox INBOX, whatever role is
  // requested.
  EXPECT_EQ(move_message_on_server(db_, session, record, "archive", "INBOX").error(),
            "The source and destination folders are the same.");
  // A pending move marked confirmed blocks any further move until the destination folder is
  // refreshed.
  record["pendingMove"] = Json{{"folder", "archive"}, {"mailbox", "Archive"}, {"confirmed", true}};
  EXPECT_EQ(move_message_on_server(db_, session, record, "trash", "Trash").error(),
            "The previous move needs confirmation. Refresh the destination folder.");
  // The destination is examined first; its failure changes nothing.
  Json fresh = synced("remote:r", "inbox", "INBOX", 5);
  // With every local check passed, the dead session is the first thing to fail. That failure is
  // reported with this text.
  EXPECT_EQ(move_message_on_server(db_, session, fresh, "archive", "Archive").error(),
            "The original folder is unavailable. The message remains in its current folder.");
  EXPECT_EQ(stored("remote:r"), synced("remote:r", "inbox", "INBOX", 5));

  Json no_pending = synced("remote:r", "inbox", "INBOX", 5);
  // confirm_pending_move checks pendingMove's mailbox first and its folder role second, both
  // before any server contact.
  EXPECT_EQ(confirm_pending_move(db_, session, no_pending).error(),
            "Missing destination mailbox for the move.");
  no_pending["pendingMove"] = Json{{"mailbox", "Archive"}};
  EXPECT_EQ(confirm_pending_move(db_, session, no_pending).error(),
            "Missing destination folder type.");
}

TEST_F(MessageActions, LocalDraftsMoveOnlyBetweenDraftsAndTrash) {
  Json draft{{"id", "d1"}, {"account", kAccount}, {"folder", "drafts"}, {"subject", "Hi"}};
  ASSERT_TRUE(mail_store::upsert_message(db_, draft));
  Json record = draft;
  // From drafts a local message can go only to trash.
  EXPECT_EQ(move_local_message(db_, record, "archive").error(),
            "This local message cannot be moved to the selected folder.");
  // trashOrigin remembers the drafts folder with localDraft true, which restore later uses to
  // return the draft without a server.
  ASSERT_TRUE(move_local_message(db_, record, "trash"));
  EXPECT_EQ(record["folder"], "trash");
  EXPECT_EQ(record["trashOrigin"], (Json{{"folder", "drafts"}, {"localDraft", true}}));
  EXPECT_EQ(stored("d1"), draft);  // memory only

  EXPECT_EQ(move_local_message(db_, record, "inbox").error(),
            "This local message cannot be moved to the selected folder.");
  // Moving back to drafts removes trashOrigin, and the record equals the original draft again.
  ASSERT_TRUE(move_local_message(db_, record, "drafts"));
  EXPECT_EQ(record, draft);

  Json sent{{"id", "s1"}, {"account", kAccount}, {"folder", "sent"}, {"remote", nullptr}};
  // A local sent message with a null remote is refused even for trash.
  EXPECT_EQ(move_local_message(db_, sent, "trash").error(),
            "This local message cannot be moved to the selected folder.");
}

TEST_F(MessageActions, BatchLimitsAreCheckedBeforeAnyChange) {
  ActionContext context;
  Json sent{{"id", "s1"}, {"account", kAccount}, {"folder", "sent"}, {"remote", nullptr}};
  ASSERT_TRUE(mail_store::upsert_message(db_, sent));
  const Json item{{"id", "s1"}, {"changes", {{"label", "work"}}}};

  std::vector<Json> too_many(2001, item);
  // 2001 edits, or one edit with 2001 removals, is refused before anything is applied, so the
  // label is never written.
  EXPECT_EQ(apply_message_edits(path_, too_many, {}, context).error(), "Too many changes at once.");
  std::vector<std::string> removals(2001, "s1");
  EXPECT_EQ(apply_message_edits(path_, {item}, removals, context).error(),
            "Too many changes at once.");
  EXPECT_FALSE(stored("s1").contains("label"));

  std::vector<Json> most(2000, item);
  // Edits apply in order, so the last of 2000 identical items decides the label. A null
  // snoozedUntil is stored as null rather than removed.
  most.back() = Json{{"id", "s1"}, {"changes", {{"label", "last"}, {"snoozedUntil", nullptr}}}};
  ASSERT_TRUE(apply_message_edits(path_, most, {}, context));
  EXPECT_EQ(stored("s1")["label"], "last");
  EXPECT_TRUE(stored("s1")["snoozedUntil"].is_null());
}

TEST_F(MessageActions, BatchStopsAtTheFirstFailingItem) {
  ActionContext context;
  Json draft{{"id", "d1"}, {"account", kAccount}, {"folder", "drafts"}, {"subject", "Hi"}};
  ASSERT_TRUE(mail_store::upsert_message(db_, draft));
  Json sent{{"id", "s1"}, {"account", kAccount}, {"folder", "sent"}, {"remote", nullptr}};
  ASSERT_TRUE(mail_store::upsert_message(db_, sent));

  const std::vector<Json> edits = {
      Json{{"id", "s1"}, {"changes", {{"important", true}}}},
      Json{{"id", "d1"}, {"changes", {{"folder", "archive"}}}},
      Json{{"id", "s1"}, {"changes", {{"label", "never"}}}},
  };
  // The first item is saved and the second (a draft moved to archive) fails. Neither the third
  // edit nor the removal of d1 runs, and the earlier save is not undone.
  EXPECT_EQ(apply_message_edits(path_, edits, {"d1"}, context).error(),
            "This local message cannot be moved to the selected folder.");
  EXPECT_EQ(stored("s1")["important"], true);
  EXPECT_FALSE(stored("s1").contains("label"));
  EXPECT_EQ(stored("d1"), draft);  // not moved, not discarded

  // An item with no id is refused whatever its changes hold.
  EXPECT_EQ(apply_message_edits(path_, {Json{{"changes", nullptr}}}, {}, context).error(),
            "Missing message ID.");
  // Removals run after the edits; one that is no local draft stops the batch.
  EXPECT_EQ(apply_message_edits(path_, {Json{{"id", "d1"}, {"changes", {{"folder", "trash"}}}}},
                                {"s1", "d1"}, context)
                .error(),
            "This message is not a local draft that can be discarded.");
  // The edit moving d1 to trash stays saved although the removal of s1 failed, and d1's removal,
  // listed after s1, never ran.
  EXPECT_EQ(stored("d1")["folder"], "trash");
  EXPECT_EQ(rows("id='d1'"), "1");

  // A draft item saves the draft; a tombstoned id stops the batch.
  Json again = draft;
  again["id"] = "d2";
  // Saving d2 and discarding it in the same batch succeeds and leaves d2 tombstoned, so a later
  // save under that id is refused.
  ASSERT_TRUE(apply_message_edits(path_, {Json{{"id", "d2"}, {"draft", again}}}, {"d2"}, context));
  EXPECT_EQ(apply_message_edits(path_, {Json{{"id", "d2"}, {"draft", again}}}, {}, context).error(),
            "This draft has already been deleted. Create a new message.");
}

TEST_F(MessageActions, LocalFieldsOfASynchronisedMessageNeedNoServer) {
  // The account's password is there, its server is not: every connection
  // attempt is counted and fails.
  platform::fake::MemoryCredentialStore credentials;
  auto setup = mail_store::read_account_setup(db_, kAccount);
  ASSERT_TRUE(setup.ok());
  auto key = mail_account::credential_entry_name(*setup);
  ASSERT_TRUE(key.ok());
  // The password is saved under the entry name derived from the account setup, so the credential
  // lookup succeeds and only the connection can fail.
  ASSERT_TRUE(mail_account::save_account_password(&credentials, *key, "secret"));
  std::atomic<int> resolved{0};
  const ActionContext context = counting_context(credentials, resolved);
  Json record = synced("remote:s", "inbox", "INBOX", 5);
  record["unread"] = false;
  ASSERT_TRUE(mail_store::upsert_message(db_, record));
  // Label and snooze are local fields, and unread false and folder inbox equal the stored values,
  // so nothing needs the server.
  ASSERT_TRUE(apply_message_edits(path_,
                                  {Json{{"id", "remote:s"},
                                        {"changes",
                                         {{"label", "work"},
                                          {"snoozedUntil", nullptr},
                                          {"unread", false},
                                          {"folder", "inbox"}}}}},
                                  {}, context));
  EXPECT_EQ(resolved.load(), 0);
  EXPECT_EQ(stored("remote:s")["label"], "work");
  EXPECT_TRUE(stored("remote:s")["snoozedUntil"].is_null());

  // A changed flag needs the server.
  EXPECT_EQ(apply_message_edits(path_, {Json{{"id", "remote:s"}, {"changes", {{"unread", true}}}}},
                                {}, context)
                .error(),
            "The IMAP server is not responding. Check your internet connection.");
  // Setting unread to true differs from the stored false, so exactly one connection is attempted.
  // It fails, and the stored flag stays false.
  EXPECT_EQ(resolved.load(), 1);
  EXPECT_EQ(stored("remote:s")["unread"], false);
}

TEST_F(MessageActions, ThePasswordIsReadBeforeTheProtocolIsChecked) {
  auto setup = mail_store::read_account_setup(db_, kAccount);
  ASSERT_TRUE(setup.ok());
  mail_account::MailSetup pop = *setup;
  pop.incoming[0].protocol = "pop3";
  auto update = mail_store::Statement::prepare(db_, "UPDATE accounts SET setup=?1 WHERE id=?2");
  ASSERT_TRUE(update);
  update->bind_text(1, mail_account::serialize_mail_setup(pop)).bind_text(2, kAccount);
  // Rewrites the stored account setup so its first incoming server uses pop3.
  ASSERT_TRUE(update->run());
  platform::fake::MemoryCredentialStore credentials;
  std::atomic<int> resolved{0};
  const ActionContext context = counting_context(credentials, resolved);
  Json record = synced("remote:p", "inbox", "INBOX", 5);
  record["unread"] = false;
  ASSERT_TRUE(mail_store::upsert_message(db_, record));
  const auto mark_unread = [&] {
    return apply_message_edits(path_, {Json{{"id", "remote:p"}, {"changes", {{"unread", true}}}}},
                               {}, context);
  };
  // Without a saved password the credential error comes first, although the protocol would also be
  // refused.
  EXPECT_EQ(mark_unread().error(),
            "The password is missing from the system store. Open Add account and connect the "
            "mailbox again.");
  // The entry name is derived from the changed setup, which is what the action reads back from the
  // store.
  auto key = mail_account::credential_entry_name(pop);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(mail_account::save_account_password(&credentials, *key, "secret"));
  EXPECT_EQ(
      mark_unread().error(),
      "Mail retrieval is currently available over IMAP. Choose IMAP in the account settings.");
  // Neither refusal reaches the resolver.
  EXPECT_EQ(resolved.load(), 0);
}

TEST_F(MessageActions, RestoreGoesToAUsableOriginOrTheInbox) {
  const mail_engine::FolderMap roles{
      {"inbox", "INBOX"}, {"archive", "Archive"}, {"trash", "Trash"}};
  // Builds a trash record with the given origin. The chosen destination is rendered as "role
  // mailbox", with " fallback" added when the inbox replaces the origin.
  auto destination = [&](const Json& origin) {
    Json record = synced("remote:t", "trash", "Trash", 5);
    if (!origin.is_null()) record["trashOrigin"] = origin;
    auto d = restore_destination(record, roles);
    EXPECT_TRUE(d.ok());
    return d.ok() ? d->role + " " + d->mailbox + (d->fallback ? " fallback" : "") : "";
  };
  EXPECT_EQ(destination(Json{{"folder", "archive"}, {"mailbox", "Archive"}}), "archive Archive");
  // A sent origin with a nested mailbox path is used as given, though the role map has no sent
  // entry.
  EXPECT_EQ(destination(Json{{"folder", "sent"}, {"mailbox", "Old/Sent"}}), "sent Old/Sent");
  // Each of these falls back to the inbox: no origin, a local-draft origin, an origin naming the
  // Trash mailbox itself, a mailbox containing a tab, an empty mailbox, an origin whose role is
  // trash, and an origin with no mailbox.
  for (const Json& origin :
       {Json(nullptr), Json{{"folder", "drafts"}, {"localDraft", true}},
        Json{{"folder", "archive"}, {"mailbox", "Trash"}},
        Json{{"folder", "archive"}, {"mailbox", "Arch\tive"}},
        Json{{"folder", "archive"}, {"mailbox", ""}}, Json{{"folder", "trash"}, {"mailbox", "X"}},
        Json{{"folder", "archive"}}}) {
    EXPECT_EQ(destination(origin), "inbox INBOX fallback") << origin.dump();
  }
  Json record = synced("remote:t", "trash", "Trash", 5);
  // With an empty role map there is no inbox to fall back to, so the result is an error.
  EXPECT_EQ(restore_destination(record, {}).error(), "This account has no Inbox.");
}

TEST_F(MessageActions, TrashGuards) {
  Json record = synced("remote:t", "trash", "Trash", 5);
  // Passes when the record is in the trash role, its remote mailbox equals the given server trash
  // name and no move is pending.
  EXPECT_TRUE(ensure_in_server_trash(record, "Trash"));
  EXPECT_EQ(ensure_in_server_trash(record, "Deleted").error(),
            "The saved message does not refer to the server Trash folder. Refresh the mailbox.");
  Json pending = record;
  pending["pendingMove"] = Json{{"folder", "inbox"}, {"mailbox", "INBOX"}};
  EXPECT_EQ(ensure_in_server_trash(pending, "Trash").error(),
            "The previous move needs confirmation. Refresh the mailbox.");
  Json inbox = synced("remote:i", "inbox", "INBOX", 6);
  EXPECT_EQ(ensure_in_server_trash(inbox, "INBOX").error(),
            "This operation is available only for messages in Trash.");

  // Outside Trash nothing is contacted; a local draft in Trash needs no server.
  ASSERT_TRUE(mail_store::upsert_message(db_, inbox));
  ActionContext context;
  // The record's folder is inbox, so both actions refuse before the empty context would be needed.
  EXPECT_EQ(purge_message(path_, "remote:i", context).error(),
            "Permanent deletion is available only in Trash.");
  EXPECT_EQ(restore_message(path_, "remote:i", context).error(),
            "Restoring messages is available only in Trash.");
  Json draft{{"id", "d1"},
             {"account", kAccount},
             {"folder", "trash"},
             {"trashOrigin", {{"folder", "drafts"}, {"localDraft", true}}}};
  ASSERT_TRUE(mail_store::upsert_message(db_, draft));
  // A local draft in trash returns to drafts from its trashOrigin without a server, and the answer
  // reports no fallback.
  auto restored = restore_message(path_, "d1", context);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, (Json{{"folder", "drafts"}, {"fallback", false}}));
  EXPECT_EQ(stored("d1")["folder"], "drafts");
  // Puts the draft back into trash so purge can be tried on it.
  ASSERT_TRUE(mail_store::upsert_message(db_, draft));
  // Purging a local draft deletes its row and writes a tombstone for its id.
  ASSERT_TRUE(purge_message(path_, "d1", context).ok());
  EXPECT_EQ(rows("id='d1'"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM local_draft_tombstones WHERE id='d1'"), "1");
}

}  // namespace
}  // namespace velmora::mail_trash
