// A sent message and the server's copy of it, end to end against the kit:
// the send pipeline stores the local sent record and files the copy in Sent,
// the synchronisation of Sent brings the copy in and merges the two into one
// record; the whole-message fetch answers that record. A mismatch between what
// the outgoing builder writes and what the comparison expects shows here as
// two records.

#include <gtest/gtest.h>

#include "mail_engine/message_fetch.hpp"
#include "mail_mime/outgoing.hpp"
#include "mail_sent/sent_reconcile.hpp"
#include "mail_submission/send.hpp"
#include "mail_trash/other_mailbox.hpp"

namespace velmora::mail_sent {
namespace {

using json::Json;
using testing::kOtherAccount;

// A 1x1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

class SentCopyAgainstDovecot : public testing::OtherMailbox {
 protected:
  Json mail(const std::string& subject_text) {
    return Json{{"id", "sent-" + crypto::uuid_v4()},
                {"account", kOtherAccount},
                {"email", setup_.email},
                {"folder", "drafts"},
                {"subject", subject_text},
                {"body", Json::array({"Hello,", "a second paragraph — zażółć gęślą jaźń.", "Bye"})},
                {"recipients", Json::array({Json{{"email", setup_.email}, {"name", "Me"}}})},
                {"cc", Json::array({Json{{"email", setup_.email}, {"name", "Me again"}}})},
                // As the composer keeps them: a kind ("image", "pdf" or "file") and a
                // size text beside the data URL.
                {"attachments",
                 Json::array({Json{{"name", "notes.txt"},
                                   {"type", "file"},
                                   {"size", "0.0 KB"},
                                   {"data", "data:text/plain;base64,aGVsbG8="}},
                              Json{{"name", "dot.png"},
                                   {"type", "image"},
                                   {"size", "0.1 KB"},
                                   {"data", std::string("data:image/png;base64,") + kPng}}})},
                {"inReplyTo", nullptr},
                {"references", Json::array()},
                {"label", "mine"}};
  }
  std::vector<Json> sent_records(const std::string& subject_text) {
    std::vector<Json> out;
    for (Json& r : records(subject_text)) {
      if (r["folder"] == "sent") out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(SentCopyAgainstDovecot, SendThenSyncLeavesOneMergedRecord) {
  const std::string subject_text = subject("sent copy");
  const Json outgoing = mail(subject_text);
  const std::string id = outgoing["id"];
  auto sent = mail_submission::submit_message(&credentials_, db_path_, kOtherAccount, outgoing);
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE((*sent)["remote"].is_null());
  const std::string message_id = (*sent)["outgoingMessageId"];

  auto synced = sync("sent");
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_EQ((*synced)["warnings"], json::OrderedJson::array());
  auto merged = sent_records(subject_text);
  ASSERT_EQ(merged.size(), 1u) << "the copy was not merged with the sent record";
  const Json& one = merged.front();
  EXPECT_EQ(one["id"], id);
  EXPECT_EQ(one["label"], "mine");
  EXPECT_EQ(one["body"], outgoing["body"]);
  EXPECT_EQ(one["attachments"], outgoing["attachments"]);
  EXPECT_EQ(one["remote"]["mailbox"], "Sent");
  EXPECT_EQ(one["remote"]["messageId"], message_id);
  EXPECT_EQ(one["remote"]["sentCopyVerified"], true);
  ASSERT_EQ(one["remote"]["aliasIds"].size(), 1u);
  const std::string copy_id = one["remote"]["aliasIds"][0];
  EXPECT_TRUE(copy_id.starts_with("remote:"));

  // Later passes find the merged record by its server reference and keep it.
  ASSERT_TRUE(sync().ok());
  merged = sent_records(subject_text);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged.front()["id"], id);
  EXPECT_EQ(merged.front()["remote"]["aliasIds"], Json::array({copy_id}));
  EXPECT_EQ(merged.front()["remote"]["sentCopyVerified"], true);
  EXPECT_EQ(merged.front()["body"], outgoing["body"]);

  mail_engine::FetchContext fetch;
  fetch.credentials = &credentials_;
  fetch.neighbours = mail_trash::fetch_neighbours();
  auto opened = mail_engine::run_message_fetch(db_path_, id, fetch);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)["id"], id);
  EXPECT_EQ(sent_records(subject_text).size(), 1u);
}

TEST_F(SentCopyAgainstDovecot, APassFetchesAtMostTwoCopiesWithinItsBudget) {
  // Three sent records whose copies are filed in Sent; their stored sizes
  // claim 10 MiB, 10 MiB and 1 MiB, newest first.
  std::vector<std::string> subjects;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    subjects.push_back(subject("budget " + std::to_string(i)));
    Json m = mail(subjects.back());
    auto built = mail_mime::build_outgoing_message(m, setup_.email);
    ASSERT_TRUE(built.ok()) << built.error();
    Json local = mail_submission::build_sent_record(m, *built);
    ASSERT_TRUE(mail_store::upsert_message(db_, local));
    ids.push_back(m["id"]);
    auto s = session();
    net::imap::Command append("APPEND");
    append.astring("Sent").atom("(\\Seen)").literal(built->bytes);
    ASSERT_FALSE(net::failed(s.run_ok(append)));
    s.logout();
  }
  mail_engine::SyncContext plain;  // no reconciliation during this pass
  plain.credentials = &credentials_;
  ASSERT_TRUE(
      mail_engine::sync_account_mail(db_, kOtherAccount, std::string("sent"), std::nullopt, plain)
          .ok());
  const char* sizes[] = {"10485760", "10485760", "1048576"};
  const char* sent_at[] = {"2030-01-03T00:00:00Z", "2030-01-02T00:00:00Z", "2030-01-01T00:00:00Z"};
  for (int i = 0; i < 3; ++i) {
    sql("UPDATE messages SET payload=json_set(payload,'$.remote.size'," + std::string(sizes[i]) +
        ",'$.sentAt','" + sent_at[i] + "') WHERE json_extract(payload,'$.subject')='" +
        subjects[i] + "' AND json_extract(payload,'$.remote.mailbox')='Sent'");
  }

  std::uint32_t validity = 0;
  for (const Json& r : records(subjects[0])) {
    if (r["remote"].is_object()) validity = r["remote"]["uidValidity"];
  }
  ASSERT_NE(validity, 0u);

  auto s = session();
  ASSERT_TRUE(reconcile_sent_folder(db_, s, kOtherAccount, "Sent", validity));
  EXPECT_EQ(sent_records(subjects[0]).size(), 1u);
  EXPECT_EQ(sent_records(subjects[1]).size(), 1u);
  auto waiting = sent_records(subjects[2]);
  ASSERT_EQ(waiting.size(), 2u);  // the fetch limit was reached first
  for (const Json& r : waiting) {
    if (r["remote"].is_object()) {
      EXPECT_EQ(r["remote"]["loaded"], false);
      EXPECT_FALSE(r["remote"].contains("sentCopyChecked"));
    }
  }
  ASSERT_TRUE(reconcile_sent_folder(db_, s, kOtherAccount, "Sent", validity));
  ASSERT_EQ(sent_records(subjects[2]).size(), 1u);
  EXPECT_EQ(sent_records(subjects[2]).front()["id"], ids[2]);
  s.logout();
}

}  // namespace
}  // namespace velmora::mail_sent
