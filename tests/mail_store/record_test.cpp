/*
 * Tests MessageRecord, the typed view of a stored message payload. from_json reads the known
 * members into optional fields and into the parts RemoteRef, PendingMove and TrashOrigin, keeping
 * every other member, and to_json writes them back. The first test reads texts already in
 * json::write_sorted form and requires the write to reproduce them byte for byte, even with
 * unknown keys at any level or known keys holding wrongly typed values. The second edits typed
 * fields and checks that only the touched members change, and it checks how trash_origin_of and
 * PendingMove::starting build new parts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mail_store/record.hpp"
#include "support/json.hpp"

namespace velmora::mail_store {
namespace {

using json::Json;

// Writes through the const to_json. The round-trip loop also writes through the rvalue overload,
// so both are held to the same bytes.
std::string written(const MessageRecord& record) { return json::write_sorted(record.to_json()); }

MessageRecord read(const std::string& text) { return MessageRecord::from_json(Json::parse(text)); }

// Used for every headerHash below so checks can compare against one value.
const std::string kHash(64, 'a');

// A named payload in the writer's form, plus checks on the record read from it.
struct RoundTrip {
  const char* name;
  std::string text;  // a payload as the store writes it
  std::function<void(const MessageRecord&)> check;
};

TEST(MessageRecord, StoredPayloadsReadTypedAndWriteBackByteForByte) {
  const RoundTrip cases[] = {
      {"synced message",
       R"({"account":"live:ala","attachments":[],"body":"Cześć 😀","date":"2026-03-01",)"
       R"("folder":"inbox","id":"remote:live:ala:x:7:42","remote":{"headerHash":")" +
           kHash +
           R"(","loaded":true,"mailbox":"INBOX","renderVersion":3,"uid":42,"uidValidity":7},)"
           R"("starred":false,"time":"09:15","unread":true})",
       [](const MessageRecord& r) {
         EXPECT_EQ(r.id, "remote:live:ala:x:7:42");
         EXPECT_EQ(r.account, "live:ala");
         EXPECT_EQ(r.folder, "inbox");
         ASSERT_TRUE(r.remote);
         EXPECT_FALSE(r.is_local());
         EXPECT_EQ(r.remote->mailbox, "INBOX");
         EXPECT_EQ(r.remote->uid_validity, 7u);
         EXPECT_EQ(r.remote->uid, 42u);
         EXPECT_EQ(r.remote->header_hash, kHash);
         // Members with no typed field stay reachable through member(), which gives their raw JSON
         // value.
         EXPECT_EQ(*r.remote->member("renderVersion"), 3);
         // Parts absent from the payload read as empty optionals.
         EXPECT_FALSE(r.pending_move || r.trash_origin || r.local_move);
       }},
      {"local draft",
       R"({"account":"live:ala","body":"","folder":"drafts","id":"draft-1","remote":null})",
       [](const MessageRecord& r) {
         // A JSON null remote still engages remote, holding null. is_local holds here and also
         // when remote is absent, as in the draft-in-Trash case, but not for a synced remote.
         ASSERT_TRUE(r.remote);
         EXPECT_TRUE(r.remote->is_null());
         EXPECT_TRUE(r.is_local());
         EXPECT_FALSE(r.remote->mailbox);
       }},
      {"pending move",
       R"({"account":"a","folder":"inbox","id":"m","pendingMove":{"clearedDeleted":true,)"
       R"("confirmed":false,"copyUid":9,"copyValidity":3,"destinationNext":8,)"
       R"("destinationValidity":3,"folder":"archive","headerHash":")" +
           kHash +
           R"(","mailbox":"Archiwum","messageId":"<a@b>","previousOrigin":null},)"
           R"("remote":{"mailbox":"INBOX","uid":5,"uidValidity":1}})",
       [](const MessageRecord& r) {
         ASSERT_TRUE(r.has_pending_move());
         const PendingMove& p = *r.pending_move;
         EXPECT_EQ(p.folder, "archive");
         EXPECT_EQ(p.mailbox, "Archiwum");
         EXPECT_EQ(p.header_hash, kHash);
         EXPECT_EQ(p.message_id, "<a@b>");
         EXPECT_EQ(p.destination_validity, 3u);
         EXPECT_EQ(p.destination_next, 8u);
         EXPECT_EQ(p.copy_validity, 3u);
         EXPECT_EQ(p.copy_uid, 9u);
         EXPECT_EQ(p.confirmed, false);
         EXPECT_EQ(p.cleared_deleted, true);
         // A null previousOrigin is an engaged optional holding null, which is not the same as an
         // absent member.
         ASSERT_TRUE(p.previous_origin);
         EXPECT_TRUE(p.previous_origin->is_null());
       }},
      {"server message in Trash, moved here from the Inbox by this program",
       R"({"account":"a","folder":"trash","id":"m","localMove":{"mailbox":"INBOX","uid":3,)"
       R"("uidValidity":2},"remote":{"mailbox":"Kosz","uid":4,"uidValidity":2},)"
       R"("trashOrigin":{"folder":"sent","mailbox":"Wysłane"}})",
       [](const MessageRecord& r) {
         ASSERT_TRUE(r.trash_origin);
         EXPECT_EQ(r.trash_origin->folder, "sent");
         EXPECT_EQ(r.trash_origin->mailbox, "Wysłane");
         EXPECT_FALSE(r.trash_origin->local_draft);
         ASSERT_TRUE(r.local_move);
         EXPECT_EQ(r.local_move->mailbox, "INBOX");
         EXPECT_EQ(r.local_move->uid, 3u);
       }},
      {"local draft in Trash",
       R"({"account":"a","folder":"trash","id":"d","trashOrigin":{"folder":"drafts",)"
       R"("localDraft":true}})",
       [](const MessageRecord& r) {
         EXPECT_TRUE(r.is_local());
         EXPECT_EQ(r.trash_origin->local_draft, true);
         // lacks() reports a member that the part's object does not hold.
         EXPECT_TRUE(r.trash_origin->lacks("mailbox"));
       }},
      {"keys this version does not name, at every level",
       R"({"A":0,"account":"a","deliveryWarning":"Kopia","id":"m","remote":{"aliasIds":["x"],)"
       R"("mailbox":"INBOX","sentCopyVerified":true,"size":1.5,"uid":4294967295,)"
       R"("uidValidity":1,"zz":{"n":-18446744073709551}},"z":[null,1e+300,"\u0001"]})",
       [](const MessageRecord& r) {
         // 4294967295, the largest 32-bit value, still reads as a UID.
         EXPECT_EQ(r.remote->uid, 4294967295u);
         EXPECT_EQ(*r.member("deliveryWarning"), "Kopia");
       }},
      {"odd values read as missing",
       R"({"account":5,"folder":null,"id":"m","localMove":"x","pendingMove":"soon",)"
       R"("remote":{"headerHash":1,"mailbox":7,"uid":0,"uidValidity":4294967296},)"
       R"("trashOrigin":[]})",
       [](const MessageRecord& r) {
         EXPECT_EQ(r.id, "m");
         // Wrongly typed values leave typed fields empty, yet the round trip shows they are still
         // written back unchanged.
         EXPECT_FALSE(r.account || r.folder);
         EXPECT_FALSE(r.remote->mailbox || r.remote->uid || r.remote->uid_validity ||
                      r.remote->header_hash);
         EXPECT_TRUE(r.pending_move);
         // The member exists, so pending_move is engaged, but has_pending_move needs an object.
         EXPECT_FALSE(r.has_pending_move());
         EXPECT_FALSE(r.pending_move->mailbox);
         ASSERT_TRUE(r.trash_origin && r.local_move);
         EXPECT_FALSE(r.trash_origin->is_object() || r.local_move->is_object());
       }},
      {"numbers that are no UIDs",
       R"({"id":"m","pendingMove":{"confirmed":"yes","copyUid":-1,"destinationNext":2.0,)"
       R"("previousOrigin":{"folder":1}},"remote":{"uid":"12","uidValidity":-7}})",
       [](const MessageRecord& r) {
         // UIDs and validities must be non-negative integers that fit in 32 bits. The string "12",
         // -7 and 2.0 all read as missing, as did 4294967296 in the case before.
         EXPECT_FALSE(r.remote->uid || r.remote->uid_validity);
         const PendingMove& p = *r.pending_move;
         EXPECT_FALSE(p.confirmed || p.copy_uid || p.destination_next);
         EXPECT_FALSE(p.previous_origin->folder);
       }},
      {"an array", "[1,2]", [](const MessageRecord& r) { EXPECT_FALSE(r.is_object() || r.id); }},
      {"null", "null", [](const MessageRecord& r) { EXPECT_FALSE(r.remote); }},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    // The table must already be the writer's own form, so any later difference comes from the
    // record, not from the table.
    ASSERT_EQ(json::write_sorted(Json::parse(c.text)), c.text);  // the writer's own form
    MessageRecord record = read(c.text);
    c.check(record);
    EXPECT_EQ(written(record), c.text);
    // The rvalue to_json, which may move from the record, must give the same bytes.
    EXPECT_EQ(json::write_sorted(std::move(record).to_json()), c.text);
  }
}

// One edit: the text to read, the change made to the record, and the exact text it must then
// write.
struct Edit {
  const char* name;
  std::string before;
  std::function<void(MessageRecord&)> change;
  std::string after;
};

TEST(MessageRecord, ChangesLandInPlaceAndLeaveTheRestAsItStood) {
  // messageId is a number here and x is unknown. Both must come through every edit untouched.
  const std::string synced =
      R"({"account":"a","folder":"inbox","id":"m","remote":{"mailbox":"INBOX","messageId":42,)"
      R"("uid":5,"uidValidity":1},"x":1})";
  const Edit cases[] = {
      {"typed values replace what they were read from", synced,
       [](MessageRecord& r) {
         r.folder = "archive";
         r.remote->uid = 77;
         // A field the payload lacked is added in its sorted place.
         r.remote->header_hash = "h";
       },
       R"({"account":"a","folder":"archive","id":"m","remote":{"headerHash":"h","mailbox":"INBOX",)"
       R"("messageId":42,"uid":77,"uidValidity":1},"x":1})"},
      {"an emptied field removes a readable member, never an odd one",
       R"({"id":"m","remote":{"headerHash":"h","uid":0}})",
       [](MessageRecord& r) {
         // The header hash was readable, so its member goes. uid 0 was never readable as a UID, so
         // its member stays.
         r.remote->header_hash.reset();
         r.remote->uid.reset();
       },
       R"({"id":"m","remote":{"uid":0}})"},
      {"a dropped member goes whatever it held",
       R"({"id":"m","localMove":{"uid":1},"pendingMove":"soon","trashOrigin":[]})",
       [](MessageRecord& r) {
         // Dropping a part removes its member whatever it held, even a string or an array.
         r.pending_move.reset();
         r.trash_origin.reset();
         r.local_move.reset();
       },
       R"({"id":"m"})"},
      {"a new part holds only what is set",
       R"({"id":"m","remote":"x","trashOrigin":{"folder":"inbox","old":true}})",
       [](MessageRecord& r) {
         // A fresh RemoteRef replaces the old "x" entirely and writes only the mailbox set on it.
         // The emplaced trash origin likewise loses the unknown "old".
         r.remote = RemoteRef();
         r.remote->mailbox = "INBOX";
         r.trash_origin.emplace().local_draft = true;
       },
       R"({"id":"m","remote":{"mailbox":"INBOX"},"trashOrigin":{"localDraft":true}})"},
      {"a pending move carries the Message-ID and the origin it replaces as they stand", synced,
       [](MessageRecord& r) {
         // A non-object value still gives an engaged origin holding "odd", which starting copies
         // through unchanged as previousOrigin.
         std::optional<TrashOrigin> previous = TrashOrigin::from_json(Json("odd"));
         // starting copies messageId from the remote as it stands, here the number 42, and writes
         // destinationNext as null.
         PendingMove& p = r.pending_move.emplace(PendingMove::starting(*r.remote, previous));
         p.folder = "trash";
         p.confirmed = false;
         // The origin takes its folder from the record's folder and its mailbox from the remote's
         // mailbox.
         r.trash_origin = trash_origin_of(r);
       },
       R"({"account":"a","folder":"inbox","id":"m","pendingMove":{"confirmed":false,)"
       R"("destinationNext":null,"folder":"trash","messageId":42,"previousOrigin":"odd"},)"
       R"("remote":{"mailbox":"INBOX","messageId":42,"uid":5,"uidValidity":1},)"
       R"("trashOrigin":{"folder":"inbox","mailbox":"INBOX"},"x":1})"},
      {"a trash origin names a missing folder and mailbox as null", R"({"id":"m","remote":{}})",
       [](MessageRecord& r) {
         // With no folder and an empty remote, both origin members are written as null, not left
         // out.
         r.trash_origin = trash_origin_of(r);
         r.pending_move = PendingMove::starting(*r.remote, std::nullopt);
       },
       R"({"id":"m","pendingMove":{"destinationNext":null,"messageId":null,)"
       R"("previousOrigin":null},"remote":{},"trashOrigin":{"folder":null,"mailbox":null}})"},
      {"a value that was no object becomes one once a field is set", "[1]",
       [](MessageRecord& r) { r.id = "m"; }, R"({"id":"m"})"},
  };
  for (const Edit& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRecord record = read(c.before);
    c.change(record);
    EXPECT_EQ(written(record), c.after);
  }
}

}  // namespace
}  // namespace velmora::mail_store
