// The comparison of a sent message with the server's copy, and the merge of
// the two in the database (the copy already loaded, so no server is needed).

#include <gtest/gtest.h>

#include "mail_engine/imap_session.hpp"
#include "mail_sent/sent_compare.hpp"
#include "mail_sent/sent_reconcile.hpp"
#include "mail_store/fixture.hpp"
#include "mail_store/store.hpp"
#include "net/imap.hpp"

namespace velmora::mail_sent {
namespace {

using json::Json;
using mail_store::testing::kAccount;

const std::string kMessageId = "<quon-1@example.com>";

Json local_sent() {
  return Json{{"id", "draft-1"},
              {"account", kAccount},
              {"folder", "sent"},
              {"remote", nullptr},
              {"email", "ala@example.com"},
              {"subject", "Plans"},
              {"body", Json::array({"A", "B"})},
              {"preview", "A B"},
              {"recipients", Json::array({Json{{"email", "b@example.com"}, {"name", "B"}},
                                          Json{{"email", "a@example.com"}}})},
              {"attachments", Json::array()},
              {"label", "work"},
              {"snoozedUntil", "2030-01-01"},
              {"deliveryWarning", "kept"},
              {"outgoingMessageId", kMessageId},
              {"sentAt", "2030-01-01T10:00:00Z"}};
}

Json server_copy() {
  return Json{{"id", "remote:copy"},
              {"account", kAccount},
              {"folder", "sent"},
              {"email", "ala@example.com"},
              {"subject", "Plans"},
              {"body", Json::array({"A\r\n\r\nB"})},
              {"preview", "A B"},
              {"recipients",
               Json::array({Json{{"email", " a@example.com"}}, Json{{"email", "b@example.com "}}})},
              {"cc", Json::array()},
              {"references", Json::array()},
              {"html", nullptr},
              {"inlineImages", Json::array()},
              {"attachments", Json::array()},
              {"unread", false},
              {"starred", true},
              {"date", "2030-01-01"},
              {"remote",
               {{"mailbox", "Sent"},
                {"uidValidity", 7},
                {"uid", 3},
                {"messageId", kMessageId},
                {"loaded", true},
                {"size", 900}}}};
}

const std::string kOneByteA = "data:text/plain;base64,QQ==";

TEST(SentCompare, MatchesTheSameMessageOnly) {
  EXPECT_TRUE(sent_copy_matches(local_sent(), server_copy()));

  struct Change {
    const char* what;
    std::function<void(Json& local, Json& copy)> apply;
    bool matches;
  };
  const Change changes[] = {
      {"empty local body", [](Json& l, Json&) { l["body"] = Json::array(); }, false},
      {"copy rendered empty, local one empty paragraph",
       [](Json& l, Json& c) {
         l["body"] = Json::array({""});
         c["uiFallbacks"] = Json{{"text", "empty"}};
         c["body"] = Json::array({"(no text)"});
       },
       true},
      {"recipient case differs",
       [](Json&, Json& c) { c["recipients"][0]["email"] = "A@example.com"; }, false},
      {"101 recipients on both sides",
       [](Json& l, Json& c) {
         Json many = Json::array();
         for (int i = 0; i < 101; ++i) many.push_back(Json{{"email", "x@example.com"}});
         l["recipients"] = many;
         c["recipients"] = many;
       },
       false},
      {"subject differs", [](Json&, Json& c) { c["subject"] = "Plans!"; }, false},
      {"html body", [](Json&, Json& c) { c["html"] = "<p>A</p>"; }, false},
      {"blank html", [](Json&, Json& c) { c["html"] = " \n\u00a0"; }, true},
      {"inline image", [](Json&, Json& c) { c["inlineImages"] = Json::array({Json::object()}); },
       false},
      {"inReplyTo null locally, missing on the copy",
       [](Json& l, Json&) { l["inReplyTo"] = nullptr; }, true},
      {"inReplyTo only on the copy", [](Json&, Json& c) { c["inReplyTo"] = "<x@y>"; }, false},
      {"inReplyTo only locally", [](Json& l, Json&) { l["inReplyTo"] = "<x@y>"; }, false},
      {"references differ in order",
       [](Json& l, Json& c) {
         l["references"] = Json::array({"<a>", "<b>"});
         c["references"] = Json::array({"<b>", "<a>"});
       },
       false},
      {"attachments missing on one side", [](Json& l, Json&) { l.erase("attachments"); }, false},
      {"same canonical attachment",
       [](Json& l, Json& c) {
         Json file{{"name", "a.txt"}, {"type", "text/plain"}, {"data", kOneByteA}};
         l["attachments"] = Json::array({file});
         c["attachments"] = Json::array({file});
       },
       true},
      {"non-canonical base64",
       [](Json& l, Json& c) {
         Json file{
             {"name", "a.txt"}, {"type", "text/plain"}, {"data", "data:text/plain;base64,QR=="}};
         l["attachments"] = Json::array({file});
         c["attachments"] = Json::array({file});
       },
       false},
      {"attachments in another order",
       [](Json& l, Json& c) {
         Json a{{"name", "a"}, {"type", "text/plain"}, {"data", kOneByteA}};
         Json b{{"name", "b"}, {"type", "text/plain"}, {"data", kOneByteA}};
         l["attachments"] = Json::array({a, b});
         c["attachments"] = Json::array({b, a});
       },
       false},
      {"two attachments of 8 MiB",
       [](Json& l, Json& c) {
         Json file{{"name", "big"},
                   {"type", "application/octet-stream"},
                   {"data", "data:application/octet-stream;base64," +
                                std::string(8 * 1024 * 1024 / 3 * 4 + 4, 'A')}};
         l["attachments"] = Json::array({file, file});
         c["attachments"] = Json::array({file, file});
       },
       false},
  };
  for (const Change& change : changes) {
    Json local = local_sent();
    Json copy = server_copy();
    change.apply(local, copy);
    EXPECT_EQ(sent_copy_matches(local, copy), change.matches) << change.what;
  }
}

TEST(SentCompare, DataUrlsMustBeCanonicalBase64) {
  auto size = [](const std::string& url) -> std::optional<std::uint64_t> {
    auto payload = data_url_payload(url);
    return payload ? std::optional<std::uint64_t>(payload->second) : std::nullopt;
  };
  EXPECT_EQ(size(kOneByteA), 1u);
  EXPECT_EQ(size("data:text/plain;base64,QUI="), 2u);
  EXPECT_EQ(size("data:text/plain;base64,QUJD"), 3u);
  EXPECT_EQ(size("data:text/plain;base64,"), 0u);
  EXPECT_EQ(size("data:text/plain;base64,QR=="), std::nullopt);  // low bits set
  EXPECT_EQ(size("data:text/plain;base64,QUJ="), std::nullopt);
  EXPECT_EQ(size("data:text/plain; charset=utf-8;base64,QQ=="), std::nullopt);
  EXPECT_EQ(size("data:text/plain;base64,QQ="), std::nullopt);  // not a multiple of 4
  EXPECT_EQ(size("data:text/plain;base64,===="), std::nullopt);
  EXPECT_EQ(size("data:text/plain;base64,Q=Q="), std::nullopt);
  EXPECT_EQ(size("data:text/plain,QQ=="), std::nullopt);
  EXPECT_EQ(size("data:;base64,QQ=="), 1u);  // the shortest header
  EXPECT_EQ(size("data:" + std::string(245, 'x') + ";base64,QQ=="), std::nullopt);  // 257 bytes
  EXPECT_EQ(size("data:text/plain;base64QQ=="), std::nullopt);                      // no comma
}

TEST(SentCompare, BodiesAndAddressListsAreNormalised) {
  EXPECT_EQ(sent_body_text(Json{{"body", Json::array({"A", "B\r\nC"})}}), "A\n\nB\nC");
  EXPECT_EQ(sent_body_text(Json{{"body", Json::array({"A", 3})}}), std::nullopt);
  EXPECT_EQ(sent_body_text(Json{{"body", Json::array({std::string(2'000'000, 'x')})}})->size(),
            2'000'000u);
  EXPECT_EQ(sent_body_text(Json{{"body", Json::array({std::string(2'000'001, 'x')})}}),
            std::nullopt);
  EXPECT_EQ(sent_address_list(Json::object(), "cc"), std::vector<std::string>{});
  EXPECT_EQ(sent_address_list(Json{{"cc", Json::array({Json{{"email", " "}}})}}, "cc"),
            std::nullopt);
  EXPECT_EQ(sent_address_list(Json{{"cc", Json::array({Json{{"email", "a\x01@b"}}})}}, "cc"),
            std::nullopt);
  EXPECT_EQ(sent_address_list(Json{{"cc", "a@b"}}, "cc"), std::nullopt);
  EXPECT_EQ(sent_reference_list(Json{{"references", Json::array({"<a>", 1})}}), std::nullopt);
}

class SentReconcile : public mail_store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account();
  }
  Json stored(const std::string& id) {
    auto r = mail_store::read_message_payload(db_, id);
    return r.ok() ? *r : Json();
  }
  std::string count(const std::string& where) {
    return query("SELECT count(*) FROM messages WHERE " + where);
  }
};

TEST_F(SentReconcile, TheLocalRecordSurvivesWithTheCopysServerReference) {
  ASSERT_TRUE(mail_store::upsert_message(db_, local_sent()));
  Json copy = server_copy();
  copy["remote"]["sentCopyVerified"] = true;
  copy["remote"]["aliasIds"] = Json::array({"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"});
  ASSERT_TRUE(mail_store::upsert_message(db_, copy));

  auto merged = reconcile_sent_copy(db_, copy);
  ASSERT_TRUE(merged.ok()) << merged.error();
  ASSERT_TRUE(merged->has_value());
  const Json& m = **merged;
  EXPECT_EQ(m, stored("draft-1"));
  EXPECT_EQ(count("1"), "1");
  EXPECT_EQ(m["id"], "draft-1");
  EXPECT_EQ(m["body"], local_sent()["body"]);
  EXPECT_EQ(m["recipients"], local_sent()["recipients"]);
  EXPECT_EQ(m["label"], "work");
  EXPECT_EQ(m["snoozedUntil"], "2030-01-01");
  EXPECT_EQ(m["deliveryWarning"], "kept");
  EXPECT_EQ(m["starred"], true);   // a server field of the copy
  EXPECT_FALSE(m.contains("cc"));  // the local record has none
  EXPECT_EQ(m["remote"]["uid"], 3);
  EXPECT_EQ(m["remote"]["sentCopyVerified"], true);
  EXPECT_EQ(m["remote"]["aliasIds"],
            Json::array({"a2", "a3", "a4", "a5", "a6", "a7", "a8", "remote:copy"}));
}

TEST_F(SentReconcile, NothingChangesWithoutExactlyOneMatchingLocalRecord) {
  Json copy = server_copy();
  ASSERT_TRUE(mail_store::upsert_message(db_, copy));
  auto nothing = [&](const Json& record) {
    auto merged = reconcile_sent_copy(db_, record);
    EXPECT_TRUE(merged.ok()) << merged.error();
    return merged.ok() && !merged->has_value();
  };
  EXPECT_TRUE(nothing(copy));  // no local record

  ASSERT_TRUE(mail_store::upsert_message(db_, local_sent()));
  Json twin = local_sent();
  twin["id"] = "draft-2";
  ASSERT_TRUE(mail_store::upsert_message(db_, twin));
  EXPECT_TRUE(nothing(copy));  // two local records
  sql("DELETE FROM messages WHERE id='draft-2'");

  Json changed = copy;
  changed["starred"] = false;
  EXPECT_TRUE(nothing(changed));  // not what is stored
  Json unloaded = copy;
  unloaded["remote"]["loaded"] = false;
  EXPECT_TRUE(nothing(unloaded));
  Json long_id = copy;
  long_id["remote"]["messageId"] = std::string(999, 'x');
  EXPECT_TRUE(nothing(long_id));
  Json pending = copy;
  pending["pendingMove"] = Json{{"folder", "archive"}, {"mailbox", "Archive"}};
  EXPECT_TRUE(nothing(pending));

  Json foreign = copy;
  foreign["email"] = "someone@example.com";
  ASSERT_TRUE(mail_store::upsert_message(db_, foreign));
  EXPECT_TRUE(nothing(foreign));  // not sent from the account's address
  ASSERT_TRUE(mail_store::upsert_message(db_, copy));

  Json local_pending = local_sent();
  local_pending["pendingMove"] = Json{{"folder", "archive"}};
  ASSERT_TRUE(mail_store::upsert_message(db_, local_pending));
  EXPECT_TRUE(nothing(copy));
  EXPECT_EQ(count("1"), "2");
}

TEST_F(SentReconcile, FolderPassMergesOrMarksLoadedCandidates) {
  // No candidate here needs a fetch, so the session is never used.
  mail_engine::ImapSession session(net::imap::Client(nullptr));
  ASSERT_TRUE(mail_store::upsert_message(db_, local_sent()));
  ASSERT_TRUE(mail_store::upsert_message(db_, server_copy()));
  // Same Message-ID and subject, different body: examined, no merge.
  Json other_local = local_sent();
  other_local["id"] = "draft-9";
  other_local["subject"] = "Other";
  other_local["outgoingMessageId"] = "<quon-9@example.com>";
  ASSERT_TRUE(mail_store::upsert_message(db_, other_local));
  Json other_copy = server_copy();
  other_copy["id"] = "remote:copy9";
  other_copy["subject"] = "Other";
  other_copy["body"] = Json::array({"Something else"});
  other_copy["remote"]["uid"] = 9;
  other_copy["remote"]["messageId"] = "<quon-9@example.com>";
  ASSERT_TRUE(mail_store::upsert_message(db_, other_copy));
  // No subject on either side: never a candidate (SQL null is never equal).
  Json bare_local = local_sent();
  bare_local["id"] = "draft-8";
  bare_local.erase("subject");
  bare_local["outgoingMessageId"] = "<quon-8@example.com>";
  ASSERT_TRUE(mail_store::upsert_message(db_, bare_local));
  Json bare_copy = server_copy();
  bare_copy["id"] = "remote:copy8";
  bare_copy.erase("subject");
  bare_copy["remote"]["uid"] = 8;
  bare_copy["remote"]["messageId"] = "<quon-8@example.com>";
  ASSERT_TRUE(mail_store::upsert_message(db_, bare_copy));

  ASSERT_TRUE(reconcile_sent_folder(db_, session, kAccount, "Sent", 7));
  EXPECT_EQ(count("id='remote:copy'"), "0");
  EXPECT_EQ(stored("draft-1")["remote"]["sentCopyVerified"], true);
  EXPECT_EQ(stored("remote:copy9")["remote"]["sentCopyChecked"], true);
  EXPECT_EQ(stored("draft-9")["remote"], nullptr);
  EXPECT_FALSE(stored("remote:copy8")["remote"].contains("sentCopyChecked"));
  // A second pass finds nothing left to do.
  ASSERT_TRUE(reconcile_sent_folder(db_, session, kAccount, "Sent", 7));
  EXPECT_EQ(count("1"), "5");
}

}  // namespace
}  // namespace velmora::mail_sent
