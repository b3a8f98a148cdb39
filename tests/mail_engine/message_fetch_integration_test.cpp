// The whole-message fetch against the test kit's Dovecot: messages are
// appended to a mailbox of the test's own (under the first kit user; the
// second one's mailbox is reset by the sync tests), header-only records point
// at them, and the fetch renders and stores them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "core/app.hpp"
#include "mail_engine/commands.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_engine/imap_session.hpp"
#include "mail_engine/message_fetch.hpp"
#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/recording_host.hpp"
#include "support/crypto.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {
namespace {

using json::Json;

// Fetches whole messages from the kit's IMAP server through run_message_fetch and
// fetch_real_message, and checks what is rendered, stored and sent over the network. SetUp
// registers the account in a fresh SQLite store, saves its password in a memory credential store
// and creates a mailbox with a per-process, per-test name. It also wraps the resolver in
// FetchContext so connections_ counts the lookups made by fetches; the helpers' own sessions go
// through connect_imap_session without that context and are not counted. Each test appends
// messages with append, stores header-only records with header_record, and calls fetch, which
// returns "ok" or "error " followed by the text. TearDown deletes the mailbox.
constexpr const char* kAccount = "fetch-account";

// Turns each "\n" into "\r\n", giving the line endings IMAP APPEND sends; "a\nb" becomes "a\r\nb".
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The Message-ID is built from the subject, so each test message gets a distinct ID.
std::string headers(const std::string& subject, const std::string& content_type) {
  return "From: Ala <ala@example.test>\nTo: other@example.test\nSubject: " + subject +
         "\nDate: Tue, 01 Dec 2026 10:00:00 +0000\nMessage-ID: <" + subject +
         "@example.test>\nMIME-Version: 1.0\nContent-Type: " + content_type + "\n";
}

std::string plain_message() {
  return crlf(headers("fetch-plain", "text/plain; charset=utf-8") + "\nHello plain body.\n");
}

std::string html_message() {
  return crlf(headers("fetch-html", "text/html; charset=utf-8") +
              "\n<html><body><p>Hello <b>HTML</b> body.</p></body></html>\n");
}

// The 8-byte PNG signature followed by 24 filler bytes, enough to be recognised as an image part.
std::string png() { return std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, 'p'); }

std::string inline_image_message() {
  return crlf(headers("fetch-inline", "multipart/related; boundary=\"rel\"") +
              "\n--rel\nContent-Type: text/html; charset=utf-8\n\n"
              "<p>Logo: <img src=\"cid:logo@example.test\"></p>\n"
              "--rel\nContent-Type: image/png\nContent-ID: <logo@example.test>\n"
              "Content-Disposition: inline\nContent-Transfer-Encoding: base64\n\n" +
              crypto::base64_encode(png()) + "\n--rel--\n");
}

std::string attachment_message() {
  return crlf(headers("fetch-attachment", "multipart/mixed; boundary=\"mix\"") +
              "\n--mix\nContent-Type: text/plain; charset=utf-8\n\nSee the report.\n"
              "--mix\nContent-Type: application/pdf; name=\"report.pdf\"\n"
              "Content-Disposition: attachment; filename=\"report.pdf\"\n"
              "Content-Transfer-Encoding: base64\n\n" +
              crypto::base64_encode("%PDF-1.4 tiny") + "\n--mix--\n");
}

// A message just above 25 MiB: a text part and a long base64 attachment.
std::string oversized_message() {
  std::string head = crlf(headers("fetch-big", "multipart/mixed; boundary=\"big\"") +
                          "\n--big\nContent-Type: text/plain\n\nBig.\n--big\n"
                          "Content-Type: application/octet-stream\n"
                          "Content-Transfer-Encoding: base64\n\n");
  const std::string tail = "\r\n--big--\r\n";
  const std::size_t target = 26'214'401;
  std::string out = head;
  out.reserve(target);
  while (out.size() + 78 + tail.size() <= target) out += std::string(76, 'A') + "\r\n";
  out += std::string(target - out.size() - tail.size(), 'A');
  out += tail;
  return out;
}

class MessageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    auto env = testkit::load_mailenv();
    ASSERT_TRUE(env) << "test servers are not running (MAILENV_ENV)";
    env_ = *env;
    setup_.email = env_.user();
    setup_.provider = "Velmora test kit";
    setup_.source = "tests";
    setup_.incoming = {{"imap", "imap.velmora.test", static_cast<std::uint16_t>(env_.imaps_port()),
                        env_.user(), "password"}};
    setup_.outgoing = {"smtp", "smtp.velmora.test",
                       static_cast<std::uint16_t>(env_.submissions_port()), env_.user(),
                       "password"};
    // The password must be in store_ before any fetch, because fetches read it through
    // context_.credentials using this same key.
    auto key = read_account_settings(setup_);
    ASSERT_TRUE(key);
    ASSERT_TRUE(mail_account::save_account_password(&store_, *key, env_.password()));

    db_path_ = dir_ / "mail.sqlite3";
    auto db = mail_store::open_mail_store(db_path_);
    ASSERT_TRUE(db);
    db_ = std::move(db).value();
    // Records refer to this account row by its id in "account"; the fetch reads the account's
    // setup from here.
    auto insert = mail_store::Statement::prepare(
        db_, "INSERT INTO accounts(id,email,setup) VALUES(?1,?2,?3)");
    ASSERT_TRUE(insert);
    insert->bind_text(1, kAccount)
        .bind_text(2, setup_.email)
        .bind_text(3, mail_account::serialize_mail_setup(setup_));
    ASSERT_TRUE(insert->run());

    // The process id and a static counter make the mailbox name unique across tests in this
    // process and across processes sharing the kit server.
    static std::atomic<int> counter{0};
    mailbox_ = "VelmoraFetch-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    auto session = open();
    ASSERT_TRUE(session);
    ASSERT_FALSE(net::failed(session->run_ok(net::imap::Command("CREATE").astring(mailbox_))));
    session->logout();

    context_.credentials = &store_;
    // Each call is counted before the real lookup, and the tests read the count as the number of
    // connections fetches opened.
    context_.connect.resolver = [this](const std::string& host, std::uint16_t port) {
      ++connections_;
      return net::resolve(host, port);
    };
  }

  void TearDown() override {
    if (auto session = open()) {
      (void)session->run(net::imap::Command("DELETE").astring(mailbox_));
      session->logout();
    }
    ui_language::UI_LANGUAGE_ENGLISH = false;
  }

  std::optional<ImapSession> open() {
    auto session = connect_imap_session(setup_, env_.password());
    if (!session) {
      ADD_FAILURE() << session.error();
      return std::nullopt;
    }
    return std::move(session).value();
  }

  // Appends the message; its UID (UIDPLUS).
  std::uint32_t append(const std::string& message) {
    auto session = open();
    if (!session) return 0;
    net::imap::Command command("APPEND");
    command.astring(mailbox_).literal(message);
    net::imap::Limits limits;
    auto reply = session->run_ok(command, limits);
    if (net::failed(reply)) {
      ADD_FAILURE() << net::error_of(reply).detail;
      return 0;
    }
    auto uid = net::imap::append_uid(std::get<0>(reply).completion);
    session->logout();
    if (!uid) {
      ADD_FAILURE() << "no APPENDUID";
      return 0;
    }
    validity_ = uid->uid_validity;
    return static_cast<std::uint32_t>(std::stoul(uid->uids));
  }

  // A stored header-only record of the message, as synchronisation leaves it.
  Json header_record(std::uint32_t uid) {
    Json record = {
        {"id", mail_store::remote_message_id(kAccount, mailbox_, validity_, uid)},
        {"account", kAccount},
        {"folder", "inbox"},
        {"subject", "(stored)"},
        {"unread", true},
        {"body", Json::array()},
        {"remote",
         {{"mailbox", mailbox_}, {"uidValidity", validity_}, {"uid", uid}, {"loaded", false}}}};
    EXPECT_TRUE(mail_store::upsert_message(db_, record));
    return record;
  }

  Json stored(const std::string& id) {
    auto record = mail_store::read_message_payload(db_, id);
    EXPECT_TRUE(record) << record.error();
    // A read failure is recorded, and a null Json is returned so the following comparison fails
    // rather than crashing.
    return record ? *record : Json();
  }

  // The fetch opens the database by path on its own, separately from db_, so everything it stored
  // is read back through stored().
  std::string fetch(const Json& record, Json* out = nullptr) {
    auto result = run_message_fetch(db_path_, record["id"].get<std::string>(), context_);
    if (!result) return "error " + result.error();
    if (out) *out = *result;
    return "ok";
  }

  std::vector<std::string> server_flags(std::uint32_t uid) {
    auto session = open();
    if (!session) return {};
    std::vector<std::string> flags;
    // EXAMINE opens read-only, so checking the flags cannot itself change them.
    EXPECT_FALSE(net::failed(session->examine(mailbox_)));
    net::imap::Command command("UID");
    command.atom("FETCH").atom(std::to_string(uid)).atom("(FLAGS)");
    auto reply = session->run_ok(command);
    if (!net::failed(reply)) {
      for (const auto& response : std::get<0>(reply).untagged) {
        auto data = net::imap::fetch_data(response);
        if (!data) continue;
        if (const auto* list = data->find("FLAGS")) {
          for (const auto& flag : list->items) flags.push_back(flag.text);
        }
      }
    }
    session->logout();
    return flags;
  }

  testkit::MailEnv env_;
  mail_account::MailSetup setup_;
  platform::fake::MemoryCredentialStore store_;
  testkit::TempDir dir_;
  std::filesystem::path db_path_;
  mail_store::Connection db_;
  std::string mailbox_;
  std::uint32_t validity_ = 0;
  FetchContext context_;
  std::atomic<int> connections_{0};
};

// Each case appends one message and fetches it once. That is four counted connections in all,
// because append and server_flags are not counted.
TEST_F(MessageFetch, RendersPlainHtmlInlineImageAndAttachmentMessages) {
  struct Case {
    std::string message;
    std::string body;
    bool html;
    std::size_t inline_images;
    std::size_t attachments;
  };
  const Case cases[] = {
      {plain_message(), "Hello plain body.", false, 0, 0},
      {html_message(), "Hello **HTML** body.", true, 0, 0},
      {inline_image_message(), "Logo:", true, 1, 0},
      {attachment_message(), "See the report.", false, 0, 1},
  };
  for (const Case& c : cases) {
    const std::uint32_t uid = append(c.message);
    ASSERT_NE(uid, 0u);
    Json record = header_record(uid);
    SCOPED_TRACE(c.body);
    Json answer;
    ASSERT_EQ(fetch(record, &answer), "ok");
    EXPECT_EQ(answer["remote"]["loaded"], true);
    EXPECT_EQ(answer["remote"]["renderVersion"], 2);
    EXPECT_EQ(answer["remote"]["threadVersion"], 1);
    // size is the byte length of the appended message, taken from the server, not from the stored
    // record.
    EXPECT_EQ(answer["remote"]["size"], c.message.size());
    EXPECT_EQ(answer["id"], record["id"]);
    // HTML bodies are rendered to text with bold as **…**, so the plain-text body is searched for
    // that form.
    EXPECT_NE(answer["body"][0].get<std::string>().find(c.body), std::string::npos)
        << answer["body"];
    EXPECT_EQ(answer["html"].is_string(), c.html);
    EXPECT_EQ(answer["inlineImages"].size(), c.inline_images);
    EXPECT_EQ(answer["attachments"].size(), c.attachments);
    if (c.attachments) {
      EXPECT_EQ(answer["attachments"][0]["name"], "report.pdf");
    }
    if (c.inline_images) {
      EXPECT_EQ(answer["inlineImages"][0]["cid"], "logo@example.test");
    }
    // The answer must match the stored record exactly, so what the caller receives is what was
    // saved.
    EXPECT_TRUE(json::strict_equal(stored(record["id"]), answer));
    // Opening a message does not mark it read on the server.
    auto flags = server_flags(uid);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Seen"), 0);
  }
  EXPECT_EQ(connections_, 4);
}

TEST_F(MessageFetch, ACompleteRecordNeedsTheServerOnlyForOutdatedThreadFields) {
  const std::uint32_t uid = append(plain_message());
  Json record = header_record(uid);
  ASSERT_EQ(fetch(record), "ok");
  // The first fetch of a header-only record opens one connection.
  EXPECT_EQ(connections_, 1);

  // Complete and current: answered from the database.
  Json answer;
  // The record is now loaded with current versions, so it is answered from the database and the
  // count stays at 1.
  ASSERT_EQ(fetch(record, &answer), "ok");
  EXPECT_EQ(connections_, 1);

  // Thread fields of an older version: only the headers come again.
  Json outdated = stored(record["id"]);
  // Only the thread fields are out of date. The fetch refreshes them from the headers, keeps the
  // stored body and subject, and raises threadVersion to 1.
  outdated["remote"]["threadVersion"] = 0;
  outdated["body"] = Json::array({"kept body"});
  outdated["subject"] = "kept";
  ASSERT_TRUE(mail_store::upsert_message(db_, outdated));
  ASSERT_EQ(fetch(record, &answer), "ok");
  EXPECT_EQ(connections_, 2);
  EXPECT_EQ(answer["remote"]["threadVersion"], 1);
  EXPECT_EQ(answer["body"], Json::array({"kept body"}));
  EXPECT_TRUE(json::strict_equal(stored(record["id"]), answer));

  // An older rendering, or a version that is not the integer 2, is fetched whole.
  for (Json version : {Json(1), Json(2.0), Json("2")}) {
    Json old = stored(record["id"]);
    old["remote"]["renderVersion"] = version;
    ASSERT_TRUE(mail_store::upsert_message(db_, old));
    ASSERT_EQ(fetch(record, &answer), "ok");
    EXPECT_EQ(answer["remote"]["renderVersion"], 2);
    EXPECT_EQ(answer["body"][0].get<std::string>().find("Hello plain body."), 0u);
  }
  EXPECT_EQ(connections_, 5);
}

TEST_F(MessageFetch, TheSizeLimitIsCheckedBeforeAndDuringTheFetch) {
  const std::uint32_t uid = append(plain_message());
  Json record = header_record(uid);
  // 26,214,401 bytes is one over 25 MiB. The stored size is refused before any connection, and the
  // record is left unchanged.
  record["remote"]["size"] = 26'214'401;
  ASSERT_TRUE(mail_store::upsert_message(db_, record));
  EXPECT_EQ(fetch(record),
            "error The message exceeds 25 MB. Open it using your provider's mail service.");
  EXPECT_TRUE(json::strict_equal(stored(record["id"]), record));

  // Exactly 25 MiB is allowed, and the answer then carries the real size.
  record["remote"]["size"] = 26'214'400;
  ASSERT_TRUE(mail_store::upsert_message(db_, record));
  Json answer;
  ASSERT_EQ(fetch(record, &answer), "ok");
  EXPECT_EQ(answer["remote"]["size"], plain_message().size());  // the real length

  // A stored size that is wrong does not stop the fetch; the protocol layer
  // reads no more than 25 MiB of whatever the server sends.
  const std::uint32_t big = append(oversized_message());
  ASSERT_NE(big, 0u);
  Json big_record = header_record(big);
  // The record claims 1000 bytes, so the early check passes. The real message is cut off at the
  // protocol cap and the stored record stays as it was.
  big_record["remote"]["size"] = 1000;
  ASSERT_TRUE(mail_store::upsert_message(db_, big_record));
  EXPECT_EQ(fetch(big_record), "error The message exceeds the supported size of 25 MB.");
  EXPECT_TRUE(json::strict_equal(stored(big_record["id"]), big_record));
}

TEST_F(MessageFetch, LocalExpungedAndAccountlessRecords) {
  // A record whose remote is null is local only: it is returned unchanged without a connection.
  Json local = {{"id", "local-draft"},
                {"account", kAccount},
                {"folder", "drafts"},
                {"remote", nullptr},
                {"body", Json::array({"draft"})}};
  ASSERT_TRUE(mail_store::upsert_message(db_, local));
  Json answer;
  ASSERT_EQ(fetch(local, &answer), "ok");
  EXPECT_TRUE(json::strict_equal(answer, local));

  const std::uint32_t uid = append(plain_message());
  Json gone = header_record(uid);
  {
    auto session = open();
    ASSERT_TRUE(session);
    ASSERT_FALSE(net::failed(session->select(mailbox_)));
    net::imap::Command store("UID");
    store.atom("STORE").atom(std::to_string(uid)).atom("+FLAGS.SILENT (\\Deleted)");
    ASSERT_FALSE(net::failed(session->run_ok(store)));
    ASSERT_FALSE(net::failed(session->run_ok(net::imap::Command("EXPUNGE"))));
    session->logout();
  }
  // After EXPUNGE the UID no longer exists; the fetch reports it and leaves the stored record as
  // it was.
  EXPECT_EQ(fetch(gone), "error The message was moved or deleted on the server.");
  EXPECT_TRUE(json::strict_equal(stored(gone["id"]), gone));

  Json orphan = header_record(uid);
  orphan["id"] = "remote:orphan";
  // A numeric account would not pass through upsert_message as a valid record, so the row is
  // inserted directly with raw SQL.
  orphan["account"] = 7;
  auto raw = mail_store::Statement::prepare(
      db_, "INSERT INTO messages(id,account,payload) VALUES('remote:orphan','7',?1)");
  ASSERT_TRUE(raw);
  raw->bind_text(1, json::write_sorted(orphan));
  ASSERT_TRUE(raw->run());
  EXPECT_EQ(fetch(orphan), "error Missing message account.");
  EXPECT_EQ(fetch(Json{{"id", "missing"}}),
            "error This message is no longer available. Refresh the mailbox.");
  // Only the fetch of the expunged message reached the server; the local, orphan and missing cases
  // did not connect.
  EXPECT_EQ(connections_, 1);
}

// The password comes before the protocol check: an account without a stored
// password hears about the password even when its protocol is refused.
TEST_F(MessageFetch, ThePasswordIsReadBeforeTheProtocolIsChecked) {
  const Json record = header_record(append(plain_message()));
  mail_account::MailSetup pop = setup_;
  pop.incoming[0].protocol = "pop3";
  // Stored as pop3, the setup gives a different credential key, so the password saved in SetUp is
  // no longer found for it.
  auto update = mail_store::Statement::prepare(db_, "UPDATE accounts SET setup=?1 WHERE id=?2");
  ASSERT_TRUE(update);
  update->bind_text(1, mail_account::serialize_mail_setup(pop)).bind_text(2, kAccount);
  ASSERT_TRUE(update->run());

  EXPECT_EQ(fetch(record),
            "error The password is missing from the system store. Open Add account and connect "
            "the mailbox again.");
  auto key = read_account_settings(pop);
  ASSERT_TRUE(key);
  // Once a password is saved under the pop3 key, the protocol refusal is reached, still before any
  // connection.
  ASSERT_TRUE(mail_account::save_account_password(&store_, *key, env_.password()));
  EXPECT_EQ(fetch(record),
            "error Mail retrieval is currently available over IMAP. Choose IMAP in the account "
            "settings.");
  EXPECT_EQ(connections_, 0);
  EXPECT_TRUE(json::strict_equal(stored(record["id"]), record));
}

TEST_F(MessageFetch, TheCommandAnnouncesEverySuccessAndMayAnswerTheMergedSentCopy) {
  platform::fake::RecordingHost host;
  platform::fake::FakeFolders folders(dir_.path() / "profile");
  // The command runs through an App built on fake services; its database lives in the fake
  // profile's app data folder, not in db_path_.
  core::App app(core::AppServices{.host = &host, .folders = &folders, .credentials = &store_});
  EngineGate gate;
  const auto app_db = folders.app_data_dir() / "mail.sqlite3";
  {
    auto db = mail_store::open_mail_store(app_db);
    ASSERT_TRUE(db);
    auto insert = mail_store::Statement::prepare(
        *db, "INSERT INTO accounts(id,email,setup) VALUES(?1,?2,?3)");
    insert->bind_text(1, kAccount)
        .bind_text(2, setup_.email)
        .bind_text(3, mail_account::serialize_mail_setup(setup_));
    ASSERT_TRUE(insert->run());
    Json local = {{"id", "local"}, {"account", kAccount}, {"remote", nullptr}};
    ASSERT_TRUE(mail_store::upsert_message(*db, local));
  }
  // Blocks on the promise until the Reply fires, and turns the answer into ordered JSON or "error
  // " followed by the text.
  auto call = [&](const std::string& id) {
    std::promise<std::string> answer;
    fetch_real_message(
        app, gate, id, core::Reply("fetch_real_message", [&](core::Answer a) {
          answer.set_value(a.ok() ? json::write_ordered(a.value()) : "error " + a.error());
        }));
    return answer.get_future().get();
  };

  EXPECT_EQ(call("local"), R"({"account":"fetch-account","id":"local","remote":null})");
  // A successful fetch emits one quon:real-mail-changed event; the failed fetch that follows adds
  // none.
  EXPECT_EQ(host.events_named("quon:real-mail-changed").size(), 1u);
  EXPECT_EQ(call("nothing"), "error This message is no longer available. Refresh the mailbox.");
  EXPECT_EQ(host.events_named("quon:real-mail-changed").size(), 1u);

  // The sending code's reconciliation has the last word.
  app.manage(std::make_shared<FetchNeighbours>(FetchNeighbours{
      [](mail_store::Connection&, const Json& record) -> Result<std::optional<Json>> {
        Json merged = record;
        merged["merged"] = true;
        return std::optional<Json>(merged);
      }}));
  // The local record comes back without "merged", so the registered reconciliation did not change
  // it. The success still adds a second event.
  EXPECT_EQ(call("local"), R"({"account":"fetch-account","id":"local","remote":null})");
  const std::uint32_t uid = append(plain_message());
  Json record = header_record(uid);
  {
    auto db = mail_store::open_mail_store(app_db);
    ASSERT_TRUE(mail_store::upsert_message(*db, record));
  }
  auto answer = json::parse_strict(call(record["id"]));
  ASSERT_TRUE(std::holds_alternative<Json>(answer));
  // For the fetched remote record the reconciliation's result is the answer, and it is the third
  // event.
  EXPECT_EQ(std::get<Json>(answer)["merged"], true);
  EXPECT_EQ(std::get<Json>(answer)["remote"]["loaded"], true);
  EXPECT_EQ(host.events_named("quon:real-mail-changed").size(), 3u);
}

}  // namespace
}  // namespace velmora::mail_engine
