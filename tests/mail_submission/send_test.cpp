// The send pipeline's refusals, which all come before anything is written or
// sent, and the sent record. Sends that reach a server are in
// send_integration_test.cpp.

#include <gtest/gtest.h>

#include "mail_mime/outgoing.hpp"
#include "mail_submission/fingerprint.hpp"
#include "mail_submission/fixture.hpp"
#include "mail_submission/send.hpp"

namespace velmora::mail_submission {
namespace {

using json::Json;
using testing::kAccount;
using testing::SubmissionTest;

// Every helper used below but not defined here (credentials_, path_, db_, draft, add_account,
// put_outbox, put_raw, query, sql) comes from the SubmissionTest fixture.
class Send : public SubmissionTest {
 protected:
  // Passes the fixture's credential store and database path to submit_message. The account
  // defaults to kAccount, so most cases vary only the message.
  Result<Json> submit(const Json& mail, const std::string& account = kAccount) {
    return submit_message(&credentials_, path_, account, mail);
  }
  // The count comes back as text, so assertions compare it with strings such as "0".
  std::string outbox_rows() { return query("SELECT count(*) FROM outbox"); }
};

// Built without a database: build_sent_record turns the draft and its built outgoing message into
// the record kept in Sent.
TEST_F(Send, SentRecord) {
  Json mail = draft("m1");
  mail["email"] = "ala@example.com";
  // Set to true so the record can be seen forcing it to false; the unknown "custom" field shows
  // that other fields are carried over unchanged.
  mail["unread"] = true;
  mail["custom"] = Json{{"kept", true}};
  auto built = mail_mime::build_outgoing_message(mail, "ala@example.com");
  ASSERT_TRUE(built) << built.error();
  Json record = build_sent_record(mail, *built);
  EXPECT_EQ(record["folder"], "sent");
  EXPECT_EQ(record["unread"], false);
  // The sender is "Ja → " followed by the draft's email field; with the field erased, the text
  // still ends in the arrow and a space.
  EXPECT_EQ(record["sender"], "Ja → ala@example.com");
  EXPECT_EQ(record["outgoingMessageId"], built->message_id);
  // A null remote means the record has no server copy to point at yet.
  EXPECT_TRUE(record["remote"].is_null());
  EXPECT_EQ(record["custom"], (Json{{"kept", true}}));
  EXPECT_EQ(record["body"], mail["body"]);
  const std::string sent_at = record["sentAt"];
  // Only the lengths and the trailing 'Z' are pinned: sentAt is 20 characters, date is 10 and time
  // is 5.
  ASSERT_EQ(sent_at.size(), 20u) << sent_at;
  EXPECT_EQ(sent_at.back(), 'Z');
  EXPECT_EQ(std::string(record["date"]).size(), 10u);
  EXPECT_EQ(std::string(record["time"]).size(), 5u);

  mail.erase("email");
  EXPECT_EQ(build_sent_record(mail, *built)["sender"], "Ja → ");
}

// Each case changes one thing in an otherwise valid draft, so only that change can cause the
// refusal.
TEST_F(Send, RefusalsBeforeAnythingIsWritten) {
  add_account();
  Json other_account = draft("m1");
  other_account["account"] = "live:other";
  EXPECT_EQ(submit(other_account).error(),
            "The selected sender account does not match the message.");

  Json no_recipients = draft("m1");
  no_recipients.erase("recipients");
  EXPECT_EQ(submit(no_recipients).error(), "Choose a message recipient.");

  // No account row exists for "live:nobody".
  EXPECT_EQ(submit(draft("m1"), "live:nobody").error(),
            "The account is not connected. Open Add account.");

  // A tombstone for "gone" under this account is enough, with no messages row, to refuse the send.
  sql("INSERT INTO local_draft_tombstones(id,account) VALUES('gone','" + std::string(kAccount) +
      "')");
  EXPECT_EQ(submit(draft("gone")).error(),
            "This draft has already been deleted. Create a new message.");

  // No password in the store: refused before the outbox is touched.
  EXPECT_EQ(
      submit(draft("m1")).error(),
      "The password is missing from the system store. Open Add account and connect the mailbox "
      "again.");
  // Neither the outbox nor messages gained a row from any of the refusals above.
  EXPECT_EQ(outbox_rows(), "0");
  EXPECT_EQ(query("SELECT count(*) FROM messages"), "0");
}

// The outbox row already stored for the id decides the outcome before any server is contacted.
TEST_F(Send, EarlierOutcomesDecide) {
  add_account();
  Json mail = draft("m1");
  // The fingerprint is taken from the account and the content, so the unchanged mail matches the
  // row while the changed body below does not.
  const std::string fingerprint = *content_fingerprint(kAccount, mail);
  Json sent = mail;
  sent["folder"] = "sent";
  // The stored Sent copy that the accepted case hands back.
  ASSERT_TRUE(mail_store::upsert_message(db_, sent));

  // Accepted with this content: the stored record, without any server.
  put_outbox("m1", "accepted", fingerprint);
  // Succeeds without any server because the accepted row's fingerprint matches.
  auto again = submit(mail);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["folder"], "sent");
  Json changed = mail;
  changed["body"] = Json::array({"Changed"});
  EXPECT_EQ(submit(changed).error(),
            "This message has already been sent with different content. Compose a new message.");

  // Both statuses give the same uncertainty refusal, so an interrupted attempt is never repeated
  // by itself.
  for (const char* status : {"sending", "unknown"}) {
    put_outbox("m1", status, fingerprint);
    EXPECT_EQ(submit(mail).error(),
              "Cannot confirm the previous sending result. Check Sent in your provider's mail "
              "service. The same message will not be sent again automatically.");
  }
}

// Inside the transaction that would write "sending": the stored row must be
// this account's editable draft, or absent.
TEST_F(Send, StoredRowIsCheckedInsideTheTransaction) {
  // Each case below fails before any SMTP connection, so the empty transport settings are never
  // used.
  add_account();
  Json mail = draft("m1");
  auto built = mail_mime::build_outgoing_message(mail, "ala@example.com");
  ASSERT_TRUE(built);
  const std::string fingerprint = *content_fingerprint(kAccount, mail);
  mail_engine::SmtpTransportSettings nowhere;  // never reached
  // Calls send_with_outbox directly, skipping submit_message's earlier checks, so only the checks
  // inside the transaction can refuse.
  auto attempt = [&]() {
    return send_with_outbox(db_, kAccount, "m1", fingerprint, build_sent_record(mail, *built),
                            nowhere, *built);
  };
  const std::string moved =
      "This draft was moved or its account changed. Open it again before sending.";

  Json trashed = mail;
  trashed["folder"] = "trash";
  // Each upsert rewrites the row with id m1, so each case replaces the previous one.
  ASSERT_TRUE(mail_store::upsert_message(db_, trashed));
  EXPECT_EQ(attempt().error(), moved);

  Json elsewhere = mail;
  elsewhere["account"] = "live:other";
  ASSERT_TRUE(mail_store::upsert_message(db_, elsewhere));
  EXPECT_EQ(attempt().error(), moved);

  // The stored payload cannot be parsed, which gives a refusal of its own.
  put_raw("m1", kAccount, "{broken");
  EXPECT_EQ(attempt().error(), "Invalid saved message data.");

  // With the row gone, only the tombstone is left to refuse the attempt.
  sql("DELETE FROM messages");
  sql("INSERT INTO local_draft_tombstones(id,account) VALUES('m1','" + std::string(kAccount) +
      "')");
  EXPECT_EQ(attempt().error(), "This draft has already been deleted. Create a new message.");
  // After every refusal the outbox is still empty, so "sending" was never written.
  EXPECT_EQ(outbox_rows(), "0");
}

}  // namespace
}  // namespace velmora::mail_submission
