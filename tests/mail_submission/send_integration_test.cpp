// Sends through the test kit: Dovecot submission (implicit TLS) relaying into
// the recipient's Dovecot Inbox, the relay capturing every accepted message,
// and the sender's Sent folder over IMAPS. Scripted TLS servers with the kit's
// certificate stand in where a real server cannot be made to misbehave: an
// SMTP server that hangs up after the final "." and an IMAP server without a
// Sent folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "mail_engine/folders.hpp"
#include "mail_engine/imap_session.hpp"
#include "testkit/scripted_server.hpp"
#include "mail_sent/sent_copy.hpp"
#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_submission/commands.hpp"
#include "mail_submission/fixture.hpp"
#include "mail_submission/send.hpp"
#include "mail_submission/submission.hpp"
#include "support/crypto.hpp"

namespace velmora::mail_submission {
namespace {

using json::Json;
using mail_account::MailSetup;
using velmora::testing::ImapDialogue;
using velmora::testing::Peer;
using velmora::testing::ScriptedServer;
using velmora::testing::ServerTls;

const std::string kAccountId = "live:kit-sender";
const std::string kRejected =
    "SMTP rejected the message. Check the recipient addresses and try again.";
const std::string kUncertain =
    "The connection was interrupted while sending. The server may have already accepted the "
    "message. Check Sent in your provider's mail service before sending again.";
const std::string kNotHandedOver =
    "The connection to the SMTP server failed before the message was handed over. The message was "
    "not sent; try again.";
const std::string kPreviousUnknown =
    "Cannot confirm the previous sending result. Check Sent in your provider's mail service. The "
    "same message will not be sent again automatically.";

class SendIntegration : public testing::SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    auto loaded = testkit::load_mailenv();
    ASSERT_TRUE(loaded) << "test servers are not running";
    env_ = *loaded;
    use_account(env_.imaps_port(), env_.submissions_port(), env_.password());
  }

  // The sender's account row and password; another port or password makes the
  // same account reach another server.
  void use_account(int imap_port, int smtp_port, const std::string& password) {
    setup_.email = env_.user();
    setup_.provider = "Velmora test kit";
    setup_.source = "tests";
    setup_.incoming = {{"imap", "imap.velmora.test", static_cast<std::uint16_t>(imap_port),
                        env_.user(), "password"}};
    setup_.outgoing = {"smtp", "smtp.velmora.test", static_cast<std::uint16_t>(smtp_port),
                       env_.user(), "password"};
    sql("DELETE FROM accounts");
    add_account(kAccountId, env_.user(), mail_account::serialize_mail_setup(setup_));
    auto key = mail_account::credential_entry_name(setup_);
    ASSERT_TRUE(key);
    ASSERT_TRUE(mail_account::save_account_password(&credentials_, *key, password));
  }

  Json mail(const std::string& recipient) {
    id_ = "send-test-" + crypto::uuid_v4();
    return Json{{"id", id_},
                {"account", kAccountId},
                {"email", env_.user()},
                {"folder", "drafts"},
                {"subject", "Velmora send " + id_},
                {"body", Json::array({"Hello,", ".a line that starts with a dot"})},
                {"recipients", Json::array({Json{{"email", recipient}, {"name", "Other"}}})}};
  }

  Result<Json> send(const Json& m, const SendOptions& options = {}) {
    return submit_message(&credentials_, path_, kAccountId, m, options);
  }

  std::string outbox_status() { return query("SELECT status FROM outbox WHERE id='" + id_ + "'"); }
  std::string message_id() { return "<quon-" + crypto::sha256_hex(id_) + "@example.test>"; }

  // The relay's captured messages that carry this send's Message-ID.
  std::vector<std::string> captured() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(env_.get("MAILENV_OUTBOX"))) {
      if (e.path().extension() != ".eml") continue;
      std::string bytes = testkit::read_file(e.path());
      if (bytes.find(message_id()) != std::string::npos) out.push_back(bytes);
    }
    return out;
  }

  // The messages with this send's Message-ID in a mailbox, as whole texts,
  // with whether each is \Seen.
  std::vector<std::pair<std::string, bool>> in_mailbox(const std::string& user,
                                                       const std::string& pass,
                                                       const std::string& mailbox) {
    MailSetup s = setup_;
    s.email = user;
    s.incoming[0].username = user;
    s.incoming[0].port = static_cast<std::uint16_t>(env_.imaps_port());
    auto session = mail_engine::connect_imap_session(s, pass);
    EXPECT_TRUE(session) << session.error();
    if (!session) return {};
    EXPECT_FALSE(net::failed(session->examine(mailbox)));
    net::imap::Command search("UID SEARCH");
    search.atom("HEADER").atom("Message-ID").astring(message_id());
    auto found = session->run_ok(search);
    std::vector<std::pair<std::string, bool>> out;
    if (net::failed(found)) return out;
    for (const auto& r : std::get<0>(found).untagged) {
      for (std::uint32_t uid :
           net::imap::search_numbers(r).value_or(std::vector<std::uint32_t>{})) {
        net::imap::Command fetch("UID FETCH");
        fetch.atom(std::to_string(uid)).atom("(FLAGS BODY.PEEK[])");
        net::imap::Limits limits;
        limits.max_literal = 1 << 20;
        auto data = session->run_ok(fetch, limits);
        if (net::failed(data)) continue;
        for (const auto& f : std::get<0>(data).untagged) {
          auto item = net::imap::fetch_data(f);
          if (!item) continue;
          const auto* body = item->find("BODY[]");
          const auto* flags = item->find("FLAGS");
          bool seen = false;
          if (flags) {
            for (const auto& flag : flags->items) seen = seen || flag.atom_is("\\Seen");
          }
          if (body) out.emplace_back(body->text, seen);
        }
      }
    }
    session->logout();
    return out;
  }

  testkit::MailEnv env_;
  MailSetup setup_;
  std::string id_;
};

std::string cert(const testkit::MailEnv& env) {
  return (env.dir() / "tls" / "server.crt").string();
}
std::string key(const testkit::MailEnv& env) { return (env.dir() / "tls" / "server.key").string(); }

TEST_F(SendIntegration, ArrivesIsCapturedAndIsFiledInSentOnce) {
  Json m = mail(env_.user2());
  ASSERT_TRUE(mail_store::save_local_draft(db_, id_, m));
  auto sent = send(m);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["folder"], "sent");
  EXPECT_EQ((*sent)["outgoingMessageId"], message_id());
  EXPECT_FALSE(sent->contains("deliveryWarningCode"));
  EXPECT_EQ(outbox_status(), "accepted");
  auto stored = mail_store::read_message_payload(db_, id_);
  EXPECT_EQ(*stored, *sent);

  // The copy in Sent is the message exactly as submitted: the relay received
  // the same bytes (after the headers the submission server puts in front).
  auto filed = in_mailbox(env_.user(), env_.password(), "Sent");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_TRUE(filed[0].second) << "the Sent copy carries \\Seen";
  auto relayed = captured();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_TRUE(relayed[0].ends_with(filed[0].first));
  EXPECT_EQ(filed[0].first.find("\r\n..a line"), std::string::npos);
  EXPECT_NE(filed[0].first.find("\r\n.a line that starts with a dot"), std::string::npos);
  auto delivered = in_mailbox(env_.user2(), env_.password2(), "INBOX");
  ASSERT_EQ(delivered.size(), 1u);

  // Sending the same id again answers the stored record: nothing goes out,
  // nothing more is filed.
  auto again = send(m);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *sent);
  EXPECT_EQ(captured().size(), 1u);
  EXPECT_EQ(in_mailbox(env_.user(), env_.password(), "Sent").size(), 1u);
  Json changed = m;
  changed["body"][0] = "Changed";
  EXPECT_EQ(send(changed).error(),
            "This message has already been sent with different content. Compose a new message.");
  EXPECT_EQ(
      mail_store::save_local_draft(db_, id_, m).error(),
      "This draft is already being sent or has been sent. Check the result before changing the "
      "message.");
}

TEST_F(SendIntegration, RefusedRecipientFailsAndTheCorrectedMessageGoesOut) {
  Json m = mail("someone@reject.test");
  ASSERT_TRUE(mail_store::save_local_draft(db_, id_, m));
  EXPECT_EQ(send(m).error(), kRejected);
  EXPECT_EQ(outbox_status(), "failed");
  EXPECT_EQ((*mail_store::read_message_payload(db_, id_))["folder"], "drafts");
  EXPECT_TRUE(captured().empty());

  m["recipients"][0]["email"] = "someone@tempfail.test";
  ASSERT_TRUE(mail_store::save_local_draft(db_, id_, m));
  EXPECT_EQ(send(m).error(), kRejected);
  EXPECT_EQ(outbox_status(), "failed");

  m["recipients"][0]["email"] = env_.user2();
  ASSERT_TRUE(mail_store::save_local_draft(db_, id_, m));
  auto sent = send(m);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(outbox_status(), "accepted");
  EXPECT_EQ(captured().size(), 1u);
}

// Nothing can have reached the server: "failed", and the same id may go again.
TEST_F(SendIntegration, FailuresBeforeTheMessageWasHandedOverAreFailed) {
  // No server listening.
  use_account(env_.imaps_port(), 1, env_.password());
  Json m = mail(env_.user2());
  EXPECT_EQ(send(m).error(), kNotHandedOver);
  EXPECT_EQ(outbox_status(), "failed");
  EXPECT_EQ(send(m).error(), kNotHandedOver);

  // A refused sign-in.
  use_account(env_.imaps_port(), env_.submissions_port(), env_.password() + "-wrong");
  EXPECT_EQ(send(m).error(), "SMTP rejected sign-in. Check the mailbox username and password.");
  EXPECT_EQ(outbox_status(), "failed");
  auto state = read_submission_row(db_, id_, std::nullopt, false);
  EXPECT_EQ(state->state, "failed");

  // Corrected, the same id goes out.
  use_account(env_.imaps_port(), env_.submissions_port(), env_.password());
  ASSERT_TRUE(send(m));
  EXPECT_EQ(outbox_status(), "accepted");
}

// A server that takes the whole message and hangs up without answering the
// final ".": it may have delivered, so the id is blocked for good.
TEST_F(SendIntegration, HangUpAfterTheFinalDotIsUnknownAndNeverResent) {
  std::mutex mutex;
  std::string received;
  std::string status_at_mail;  // the outbox row when the first command of the transaction arrives
  ScriptedServer server(
      ServerTls::modern,
      [&](Peer& p) {
        auto say = [&](const std::string& line) { return p.write(line + "\r\n"); };
        if (!say("220 scripted ESMTP")) return;
        for (;;) {
          auto line = p.read_line();
          if (!line) return;
          if (line->starts_with("EHLO")) {
            say("250-scripted\r\n250 AUTH PLAIN");
          } else if (line->starts_with("AUTH")) {
            say("235 2.7.0 ok");
          } else if (line->starts_with("MAIL")) {
            {
              std::lock_guard lock(mutex);
              status_at_mail = query("SELECT status FROM outbox WHERE id='" + id_ + "'");
            }
            say("250 ok");
          } else if (line->starts_with("DATA")) {
            say("354 go ahead");
            for (;;) {
              auto data = p.read_line();
              if (!data) return;
              if (*data == ".") return;  // hang up instead of answering
              std::lock_guard lock(mutex);
              received += *data + "\n";
            }
          } else {
            say("250 ok");
          }
        }
      },
      cert(env_), key(env_));
  use_account(env_.imaps_port(), server.port(), env_.password());
  Json m = mail(env_.user2());
  ASSERT_TRUE(mail_store::save_local_draft(db_, id_, m));
  EXPECT_EQ(send(m).error(), kUncertain);
  EXPECT_EQ(outbox_status(), "unknown");
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(received.find("Velmora send " + id_), std::string::npos);
    EXPECT_EQ(status_at_mail, "sending");
  }
  EXPECT_EQ(read_submission_row(db_, id_, std::nullopt, false)->state, "unknown");

  // Never again, and without contacting any server.
  EXPECT_EQ(send(m).error(), kPreviousUnknown);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(
      mail_store::save_local_draft(db_, id_, m).error(),
      "This draft is already being sent or has been sent. Check the result before changing the "
      "message.");
}

// No Sent folder: the send still succeeds, with the delivery warning. The
// warning is on disk already while the copy is being attempted, so stopping
// the program at that moment would not lose it.
TEST_F(SendIntegration, MissingSentFolderLeavesTheWarning) {
  std::mutex mutex;
  std::string warning_during_copy;
  ImapDialogue dialogue;
  dialogue.answer = [&](const std::string& tag, const std::string& command) -> std::string {
    if (command.starts_with("LIST")) {
      auto db = mail_store::open_mail_store_read_only(path_);
      if (db) {
        auto record = mail_store::read_message_payload(*db, id_);
        std::lock_guard lock(mutex);
        if (record && record->contains("deliveryWarningCode")) {
          warning_during_copy = (*record)["deliveryWarningCode"];
        }
      }
      return "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Trash) \"/\" "
             "Trash\r\n" +
             tag + " OK done\r\n";
    }
    return tag + " OK done\r\n";
  };
  ScriptedServer imap(ServerTls::modern, velmora::testing::imap_script(dialogue), cert(env_),
                      key(env_));
  use_account(imap.port(), env_.submissions_port(), env_.password());

  Json m = mail(env_.user2());
  auto sent = send(m);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["deliveryWarningCode"], "smtp_copy_failed");
  EXPECT_EQ((*sent)["deliveryWarning"], std::string(mail_sent::kDeliveryWarningText));
  EXPECT_EQ((*mail_store::read_message_payload(db_, id_))["deliveryWarningCode"],
            "smtp_copy_failed");
  EXPECT_EQ(outbox_status(), "accepted");
  EXPECT_EQ(captured().size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(warning_during_copy, "smtp_copy_failed");
}

// Through the command: two sends of one id started together go one after the
// other; the second meets the first's outcome and sends nothing. A mail
// without a text id is refused before anything is counted.
TEST_F(SendIntegration, TwoSendsOfOneIdThroughTheCommand) {
  Json m = mail(env_.user2());
  auto promise_a = std::make_shared<std::promise<std::string>>();
  auto promise_b = std::make_shared<std::promise<std::string>>();
  auto a = promise_a->get_future();
  auto b = promise_b->get_future();
  send_real_message(*app_, kAccountId, m, core::Reply("send", [promise_a](core::Answer x) {
    promise_a->set_value(testing::printed(x));
  }));
  send_real_message(*app_, kAccountId, m, core::Reply("send", [promise_b](core::Answer x) {
    promise_b->set_value(testing::printed(x));
  }));
  ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string first = a.get();
  EXPECT_TRUE(first.starts_with("ok {")) << first;
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(captured().size(), 1u);
  EXPECT_EQ(in_mailbox(env_.user(), env_.password(), "Sent").size(), 1u);
  EXPECT_EQ(read_submission_row(db_, id_, std::nullopt, false)->state, "accepted");
  EXPECT_EQ(active_submission_map().lock()->count(id_), 0u);

  Json numbered = m;
  numbered["id"] = 7;
  EXPECT_EQ(call([&](core::App& app, core::Reply reply) {
              send_real_message(app, kAccountId, numbered, reply);
            }),
            "error Missing sending ID.");
}

}  // namespace
}  // namespace velmora::mail_submission
