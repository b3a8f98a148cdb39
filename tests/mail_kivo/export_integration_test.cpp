// The vault export against the kit's Dovecot and the transfer library's test
// peer: a synchronised, header-only record of a message with two attachments
// (in a mailbox of the test's own, whose name needs quoting) is exported whole
// and as attachments; the peer's imports equal the original bytes, the
// message stays unread on the server, the stored record is never changed, and
// the vault's payload limit holds at ±1 for a whole message.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "deposit.hpp"
#include "fixture.hpp"
#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_engine/imap_session.hpp"
#include "mail_kivo/export_body.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "net/imap.hpp"
#include "net/imap_commands.hpp"
#include "platform/fake/fake_services.hpp"
#include "quarrybox_transfer.hpp"
#include "support/crypto.hpp"
#include "testkit/testkit.hpp"
#include "transfer_records.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_kivo {
namespace {

namespace qt = quarrybox::transfer;
namespace tp = quarrybox::test_peer;
// One account id is used for the accounts row and for every remote message id built from it.
constexpr const char* kAccount = "kivo-account";

// Turns each "\n" into "\r\n" so the message has the CRLF line ends that IMAP APPEND carries.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A multipart/mixed message with a text part and two base64 attachments. Their decoded bytes are
// exactly what the later sha256 checks compare against.
std::string two_attachments() {
  return crlf(
      "From: Ala <ala@example.test>\nTo: other@example.test\nSubject: Kivo / export\n"
      "Date: Tue, 01 Dec 2026 10:00:00 +0000\nMessage-ID: <kivo@example.test>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mix\"\n\n"
      "--mix\nContent-Type: text/plain; charset=utf-8\n\nSee both files.\n"
      "--mix\nContent-Type: application/pdf; name=\"report.pdf\"\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\n" +
      crypto::base64_encode("%PDF-1.4 tiny report") +
      "\n--mix\nContent-Type: text/csv; name=\"data.csv\"\n"
      "Content-Disposition: attachment; filename=\"data.csv\"\n"
      "Content-Transfer-Encoding: base64\n\n" +
      crypto::base64_encode("a,b\n1,2\n") + "\n--mix--\n");
}

// A plain message of exactly `size` bytes.
std::string sized_message(std::size_t size) {
  // The header block is 38 bytes, so size must be at least 38. For size 100, 38 + 78 > 100, so no
  // 76-x lines are added and 62 'y' bytes pad the message to exactly 100.
  std::string out = crlf("From: a@example.test\nSubject: big\n\n");
  while (out.size() + 78 <= size) out += std::string(76, 'x') + "\r\n";
  out += std::string(size - out.size(), 'y');
  return out;
}

// Works against the kit's mail server. dir_, keys(), bridge() and make_vault() are used here but
// declared in BridgeTest, not in this class.
class KivoExportKit : public quarrybox::testing::BridgeTest {
 protected:
  void SetUp() override {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    auto env = testkit::load_mailenv();
    // When the server environment cannot be loaded, the setup fails with this hint and the test
    // body does not run.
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
    // The password is saved under the key derived from the setup. The export must find it there
    // through context_.credentials.
    auto key = mail_engine::read_account_settings(setup_);
    ASSERT_TRUE(key);
    ASSERT_TRUE(mail_account::save_account_password(&credentials_, *key, env_.password()));

    // export_to_kivo reads only the database path and the credential store from context_.
    context_.db_path = dir_ / "mail.sqlite3";
    context_.credentials = &credentials_;
    auto db = mail_store::open_mail_store(*context_.db_path);
    ASSERT_TRUE(db);
    // The export looks the account up by id and reads its server settings from the serialised
    // setup in this row.
    auto insert = mail_store::Statement::prepare(
        *db, "INSERT INTO accounts(id,email,setup) VALUES(?1,?2,?3)");
    ASSERT_TRUE(insert);
    insert->bind_text(1, kAccount)
        .bind_text(2, setup_.email)
        .bind_text(3, mail_account::serialize_mail_setup(setup_));
    ASSERT_TRUE(insert->run());

    // A per-process counter and the pid keep mailboxes from clashing between tests and runs. The
    // quotes and spaces force the IMAP commands to quote the name.
    static std::atomic<int> counter{0};
    mailbox_ = "Kivo \"export\" " + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    auto session = open();
    ASSERT_TRUE(session);
    ASSERT_FALSE(net::failed(session->run_ok(net::imap::Command("CREATE").astring(mailbox_))));
    session->logout();
    // The vault is created last, after the mailbox exists.
    vault_ = make_vault();
  }

  void TearDown() override {
    if (auto session = open()) {
      (void)session->run(net::imap::Command("DELETE").astring(mailbox_));
      session->logout();
    }
    ui_language::UI_LANGUAGE_ENGLISH = false;
  }

  std::optional<mail_engine::ImapSession> open() {
    auto session = mail_engine::connect_imap_session(setup_, env_.password());
    if (!session) return std::nullopt;
    return std::move(session).value();
  }

  // Appends the message and stores the header-only record synchronisation
  // leaves; the record's id.
  std::string append(const std::string& message) {
    // Returns "" on any failure. The record is then never stored, so later calls on that id fail.
    auto session = open();
    if (!session) return "";
    net::imap::Command command("APPEND");
    command.astring(mailbox_).literal(message);
    auto reply = session->run_ok(command);
    EXPECT_FALSE(net::failed(reply));
    if (net::failed(reply)) return "";
    // The APPENDUID completion gives uidvalidity and the uid. stoul assumes a single uid, as one
    // appended message gives.
    auto uid = net::imap::append_uid(std::get<0>(reply).completion);
    session->logout();
    EXPECT_TRUE(uid);
    const auto uid_number = static_cast<std::uint32_t>(std::stoul(uid->uids));
    const std::string id =
        mail_store::remote_message_id(kAccount, mailbox_, uid->uid_validity, uid_number);
    // loaded is false and the record has no body, so the export must fetch the message from the
    // server.
    Json record = {{"id", id},
                   {"account", kAccount},
                   {"subject", "Kivo / export"},
                   {"unread", true},
                   {"remote",
                    {{"mailbox", mailbox_},
                     {"uidValidity", uid->uid_validity},
                     {"uid", uid_number},
                     {"size", message.size()},
                     {"loaded", false}}}};
    auto db = mail_store::open_mail_store(*context_.db_path);
    EXPECT_TRUE(db && mail_store::upsert_message(*db, record));
    return id;
  }

  // Returns the raw stored payload, or "" when there is no row. The tests use it to check the
  // export never writes the record back.
  std::string stored_payload(const std::string& id) {
    auto db = mail_store::open_mail_store(*context_.db_path);
    auto select = mail_store::Statement::prepare(*db, "SELECT payload FROM messages WHERE id=?1");
    select->bind_text(1, id);
    if (select->step() != mail_store::Statement::Step::row) return "";
    return std::string(select->column_text(0).value_or(""));
  }

  bool seen_on_server() {
    auto session = open();
    // An unreachable server counts as seen, so EXPECT_FALSE fails instead of passing by default.
    if (!session) return true;
    // EXAMINE opens the mailbox read-only, so this check cannot itself set \Seen.
    EXPECT_FALSE(net::failed(session->examine(mailbox_)));
    net::imap::Command command("FETCH");
    command.atom("1:*").atom("(FLAGS)");
    auto reply = session->run_ok(command);
    bool seen = false;
    for (const auto& response : std::get<0>(reply).untagged) {
      auto data = net::imap::fetch_data(response);
      if (const auto* flags = data ? data->find("FLAGS") : nullptr) {
        for (const auto& flag : flags->items) seen = seen || flag.text == "\\Seen";
      }
    }
    session->logout();
    return seen;
  }

  // Each request gets a fresh uuid as its export id.
  ExportRequest request(const std::string& message_id, AttachmentChoice indices) {
    return {vault_.target_id, message_id, std::move(indices),
            *parse_export_request_id(crypto::uuid_v4())};
  }

  testkit::MailEnv env_;
  mail_account::MailSetup setup_;
  platform::fake::MemoryCredentialStore credentials_;
  SourceContext context_;
  std::string mailbox_;
  tp::Vault vault_;
};

TEST_F(KivoExportKit, WholeMessageAndAttachmentsEqualTheOriginalAndStayUnread) {
  const std::string message = two_attachments();
  const std::string id = append(message);
  const std::string before = stored_payload(id);

  // No selection exports the whole message. The expected name shows the subject's slash dropped,
  // which leaves two spaces.
  auto whole = export_to_kivo(context_, keys(), request(id, std::nullopt));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->files.size(), 1u);
  EXPECT_EQ(whole->files[0].name, "Kivo  export.eml");
  EXPECT_EQ(whole->files[0].status, "queued_unverified") << whole->files[0].message.value_or("");

  // Listing-style loading of a record that is not loaded: downloaded and
  // rendered in memory, never written back.
  auto parts = export_to_kivo(context_, keys(), request(id, std::vector<std::uint64_t>{1, 0}));
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->files.size(), 2u);
  // In the renderer's attachment order, whatever order was asked for.
  EXPECT_EQ((std::set<std::string>{parts->files[0].name, parts->files[1].name}),
            (std::set<std::string>{"report.pdf", "data.csv"}));
  for (const auto& file : parts->files) EXPECT_EQ(file.status, "queued_unverified");
  // The attachment export had to fetch the unloaded message, yet the stored payload is
  // byte-for-byte unchanged.
  EXPECT_EQ(stored_payload(id), before);

  std::vector<tp::ImportedFile> imported;
  // Three files were queued: one whole message and two attachments. The import reports each one's
  // hash by name.
  ASSERT_EQ(*tp::import_queue(bridge(), vault_, {.imported = &imported}, keys()), 3);
  std::map<std::string, std::string> sha_by_name;
  for (const auto& file : imported) sha_by_name[file.name] = file.sha256;
  EXPECT_EQ(sha_by_name["Kivo  export.eml"], crypto::sha256_hex(message));
  EXPECT_EQ(sha_by_name["report.pdf"], crypto::sha256_hex("%PDF-1.4 tiny report"));
  EXPECT_EQ(sha_by_name["data.csv"], crypto::sha256_hex("a,b\n1,2\n"));
  // Neither export marked the message read on the server.
  EXPECT_FALSE(seen_on_server());
}

// The two messages are kqt::kMaxPayloadBytesV1 bytes and one byte more. Only the first is
// deposited.
TEST_F(KivoExportKit, WholeMessageAtTheVaultLimitPlusMinusOne) {
  const std::string fits = append(sized_message(qt::kMaxPayloadBytesV1));
  const std::string over = append(sized_message(qt::kMaxPayloadBytesV1 + 1));
  auto deposited = export_to_kivo(context_, keys(), request(fits, std::nullopt));
  ASSERT_TRUE(deposited) << deposited.error();
  EXPECT_EQ(deposited->files[0].status, "queued_unverified");
  auto refused = export_to_kivo(context_, keys(), request(over, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The message exceeds the connected vault's limit. The original remains in your "
            "mailbox.");
  std::vector<std::string> packets;
  for (const auto& name : quarrybox::testing::names_in(qt::queue_directory(vault_.root))) {
    if (name.ends_with(".packet")) packets.push_back(name);
  }
  // One packet in the queue shows the refused export left nothing behind.
  EXPECT_EQ(packets.size(), 1u);
}

// 26'214'401 is 25 × 1,048,576 + 1. The mailbox is also renamed to one that does not exist, so
// getting the size error shows the refusal came from the stored size before any server command.
TEST_F(KivoExportKit, StoredSizeOverTwentyFiveMiBIsRefusedBeforeAnyCommand) {
  const std::string id = append(sized_message(100));
  auto db = mail_store::open_mail_store(*context_.db_path);
  auto record = mail_store::read_message_payload(*db, id);
  (*record)["remote"]["size"] = 26'214'401;
  (*record)["remote"]["mailbox"] = "does not exist";
  ASSERT_TRUE(mail_store::upsert_message(*db, *record));
  auto refused = export_to_kivo(context_, keys(), request(id, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The message exceeds the 25 MiB limit.");
}

TEST_F(KivoExportKit, ThePasswordIsReadBeforeTheProtocolIsChecked) {
  const std::string id = append(sized_message(100));
  mail_account::MailSetup pop = setup_;
  // The account is switched to pop3 and given an empty credential store, so both checks would
  // fail.
  pop.incoming[0].protocol = "pop3";
  {
    auto db = mail_store::open_mail_store(*context_.db_path);
    auto update = mail_store::Statement::prepare(*db, "UPDATE accounts SET setup=?1 WHERE id=?2");
    ASSERT_TRUE(update);
    update->bind_text(1, mail_account::serialize_mail_setup(pop)).bind_text(2, kAccount);
    ASSERT_TRUE(update->run());
  }
  platform::fake::MemoryCredentialStore empty;
  context_.credentials = &empty;
  // With both problems present, the missing password is the one reported.
  auto refused = export_to_kivo(context_, keys(), request(id, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The password is missing from the system store. Open Add account and connect the "
            "mailbox again.");
  // The password is saved under the key derived from the pop3 setup, the key the export now reads.
  // The protocol error then appears.
  auto key = mail_engine::read_account_settings(pop);
  ASSERT_TRUE(key);
  ASSERT_TRUE(mail_account::save_account_password(&empty, *key, env_.password()));
  refused = export_to_kivo(context_, keys(), request(id, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "Mail retrieval is currently available over IMAP. Choose IMAP in the account settings.");
}

}  // namespace
}  // namespace velmora::mail_kivo
