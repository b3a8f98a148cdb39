// Connecting an account against the test kit's Dovecot (IMAPS and
// submissions): the row, the id and the password entry it leaves, what a
// refusal at each step leaves (nothing), and the command on the engine's
// frame, which waits for EngineGate. Scripted servers refuse EXAMINE and NOOP,
// which Dovecot never does for a signed-in user.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/app.hpp"
#include "mail_engine/engine_gate.hpp"
#include "testkit/scripted_server.hpp"
#include "mail_setup/kit_setup.hpp"
#include "mail_setup/commands.hpp"
#include "mail_setup/connection.hpp"
#include "mail_account/credentials.hpp"
#include "mail_store/database.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/recording_host.hpp"
#include "support/json.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {
namespace {

using namespace std::chrono_literals;
using testing::ImapDialogue;
using testing::Peer;
using testing::ScriptedServer;
using testing::ServerTls;

using testing::kit_setup;

// This is one accounts row as text. The defaulted equality lets a whole table be compared in a
// single expectation.
struct Row {
  std::string id, email, setup;
  friend bool operator==(const Row&, const Row&) = default;
};

// Each test gets a fresh temporary directory for the database and an in-memory credential store.
// Nothing persists between tests.
class ConnectionIntegration : public ::testing::Test {
 protected:
  // The English flag makes the error texts below come out in English. It is reset after each test.
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }

  // This is the database path under the temporary application-data folder, where
  // connect_mail_account is told to write.
  std::filesystem::path db_path() {
    return temp.path() / "appdata" / "pl.quon.mail" / "mail.sqlite3";
  }

  // Returns every account row, ordered by email. The file's existence is checked first, so a test
  // expecting no database gets an empty list without opening one.
  std::vector<Row> rows() {
    std::vector<Row> out;
    if (!std::filesystem::exists(db_path())) return out;
    auto db = mail_store::open_mail_store(db_path());
    EXPECT_TRUE(db);
    // Ordering by email fixes the row order, which makes whole-vector comparisons stable.
    auto select =
        mail_store::Statement::prepare(*db, "SELECT id,email,setup FROM accounts ORDER BY email");
    while (select->step() == mail_store::Statement::Step::row) {
      out.push_back({std::string(*select->column_text(0)), std::string(*select->column_text(1)),
                     std::string(*select->column_text(2))});
    }
    return out;
  }

  // Looks up the credential entry that belongs to this setup. When the entry cannot be read, the
  // result is "missing", which shows up as a mismatch rather than an empty password.
  std::string stored_password(const MailSetup& setup) {
    auto read = read_account_password(&store, *credential_entry_name(setup));
    return read ? std::string(read->view()) : "missing";
  }

  // Starts a scripted server that presents the kit's own certificate and key. The client verifies
  // it just as it verifies the kit's real servers.
  std::unique_ptr<ScriptedServer> serve(const testkit::MailEnv& env,
                                        ScriptedServer::Script script) {
    return std::make_unique<ScriptedServer>(ServerTls::modern, std::move(script),
                                            (env.dir() / "tls" / "server.crt").string(),
                                            (env.dir() / "tls" / "server.key").string());
  }

  testkit::TempDir temp;
  platform::fake::MemoryCredentialStore store;
};

// An address given with capitals is stored in lower case. Connecting it again in lower case reuses
// the same id and replaces the stored setup.
TEST_F(ConnectionIntegration, CapitalsInTheAddressThenLowerCaseKeepTheId) {
  VELMORA_REQUIRE_MAILENV(env);
  const MailSetup capitals = kit_setup(env, "Tester@Example.TEST", env.user());
  auto id = connect_mail_account(capitals, env.password(), db_path(), &store);
  ASSERT_TRUE(id) << id.error();
  // The id for this address is fixed. The lower-case reconnect below must return exactly the same
  // value.
  EXPECT_EQ(*id, "live:34e4eb8d23fcac151375484d27365cf160c7a25a2d9df0e4e2528061c0ffb048");
  // The email column holds the lower-cased address. The setup column holds the setup serialized as
  // it was given, capitals included.
  EXPECT_EQ(rows(),
            (std::vector<Row>{{*id, "tester@example.test", serialize_mail_setup(capitals)}}));
  EXPECT_EQ(stored_password(capitals), env.password());

  // Again in lower case: same id, the setup replaced, the new entry stored.
  const MailSetup lower = kit_setup(env, "tester@example.test", env.user());
  // The same mailbox connected again, this time with a lower-case address.
  auto again = connect_mail_account(lower, env.password(), db_path(), &store);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(rows(), (std::vector<Row>{{*id, "tester@example.test", serialize_mail_setup(lower)}}));
  EXPECT_EQ(stored_password(lower), env.password());
  // The two setups lead to different credential entry names, so a second entry is written next to
  // the first.
  EXPECT_EQ(store.size(), 2u);  // the old entry stays, unused

  // A second address adds a row and leaves the first alone.
  const MailSetup other = kit_setup(env, env.user2(), env.user2());
  auto second = connect_mail_account(other, env.password2(), db_path(), &store);
  ASSERT_TRUE(second) << second.error();
  // The expected order follows ORDER BY email. The first account's row keeps its id and its
  // replaced setup.
  EXPECT_EQ(rows(), (std::vector<Row>{{*second, env.user2(), serialize_mail_setup(other)},
                                      {*id, "tester@example.test", serialize_mail_setup(lower)}}));
}

// Four failures, each at a different step: the IMAP sign-in, the SMTP sign-in, opening the Inbox
// and the SMTP NOOP. After all of them, neither a credential nor a row may remain.
TEST_F(ConnectionIntegration, RefusalsLeaveNothingBehind) {
  VELMORA_REQUIRE_MAILENV(env);
  {
    SCOPED_TRACE("wrong IMAP password");
    auto r =
        connect_mail_account(kit_setup(env, env.user(), env.user()), "wrong", db_path(), &store);
    // error() is read only on failure. A success that should have failed then shows as an empty
    // string instead of reading a missing error.
    EXPECT_EQ(r.ok() ? "" : r.error(), "IMAP rejected sign-in. Check the mailbox password.");
  }
  {
    SCOPED_TRACE("SMTP refuses the sign-in");
    MailSetup setup = kit_setup(env, env.user(), env.user());
    // IMAP still signs in with the first user's password, so only the SMTP step fails. This shows
    // that a refusal after a passed IMAP check also stores nothing.
    setup.outgoing.username = env.user2();  // with the first user's password
    auto r = connect_mail_account(setup, env.password(), db_path(), &store);
    EXPECT_EQ(r.ok() ? "" : r.error(),
              "SMTP rejected sign-in or the connection. The account has not been connected.");
  }
  {
    SCOPED_TRACE("the Inbox cannot be examined");
    ImapDialogue dialogue;
    // Every command is answered OK except EXAMINE, which gets NO. The dialogue therefore gets as
    // far as opening the Inbox before it fails.
    dialogue.answer = [](const std::string& tag, const std::string& command) {
      if (command.starts_with("EXAMINE")) return tag + " NO [NONEXISTENT] no such mailbox\r\n";
      return tag + " OK done\r\n";
    };
    auto imap = serve(env, testing::imap_script(dialogue));
    MailSetup setup = kit_setup(env, env.user(), env.user());
    // Only the incoming port is pointed at the scripted server. Outgoing mail still goes to the
    // kit.
    setup.incoming[0].port = imap->port();
    auto r = connect_mail_account(setup, env.password(), db_path(), &store);
    EXPECT_EQ(r.ok() ? "" : r.error(), "Cannot open the Inbox.");
  }
  {
    SCOPED_TRACE("NOOP not answered positively");
    // The SMTP script greets, advertises AUTH PLAIN after EHLO and accepts any AUTH with 235. It
    // answers NOOP with 502, so the failure comes only at the verification step.
    auto smtp = serve(env, [](Peer& peer) {
      peer.write("220 ready\r\n");
      // Lines are read until the client closes, and any command the script does not list gets no
      // answer.
      while (auto line = peer.read_line()) {
        if (line->starts_with("EHLO"))
          peer.write("250-smtp.velmora.test\r\n250 AUTH PLAIN\r\n");
        else if (line->starts_with("AUTH"))
          peer.write("235 ok\r\n");
        else if (line->starts_with("NOOP"))
          peer.write("502 not here\r\n");
        else if (line->starts_with("QUIT"))
          peer.write("221 bye\r\n");
      }
    });
    MailSetup setup = kit_setup(env, env.user(), env.user());
    setup.outgoing.port = smtp->port();
    auto r = connect_mail_account(setup, env.password(), db_path(), &store);
    EXPECT_EQ(r.ok() ? "" : r.error(), "Could not verify the SMTP connection.");
  }
  // None of the four refusals stored a credential, even those that failed after the password had
  // been accepted.
  EXPECT_EQ(store.size(), 0u);
  // The accounts table is empty as well: either no database was created or no row was left in it.
  EXPECT_TRUE(rows().empty());
}

// The command checks its input at once. Otherwise it waits while EngineGate's mutex is held, then
// connects and writes the row, and emits one change event to the host.
TEST_F(ConnectionIntegration, CommandWaitsForTheGateAndAnnouncesTheChange) {
  VELMORA_REQUIRE_MAILENV(env);
  platform::fake::RecordingHost host;
  platform::fake::FakeFolders folders(temp.path());
  // The app gets the recording host, so that emitted events can be read back, and the same
  // credential store the fixture inspects.
  core::App app(core::AppServices{.host = &host, .folders = &folders, .credentials = &store});
  mail_engine::EngineGate gate;

  // Each call turns the Reply callback into a future of "ok <JSON>" or "error <message>". The
  // promise is shared because the callback owns a copy of the pointer and may run after this
  // lambda returns.
  auto call = [&](MailSetup setup, std::string password) {
    auto promise = std::make_shared<std::promise<std::string>>();
    connect_real_account(app, gate, std::move(setup), std::move(password),
                         core::Reply("connect_real_account", [promise](core::Answer a) {
                           promise->set_value(a.ok() ? "ok " + json::write_ordered(a.value())
                                                     : "error " + a.error());
                         }));
    return promise->get_future();
  };

  // The checks answer before any work: the protocol first, then the password.
  MailSetup pop = kit_setup(env, env.user(), env.user());
  // POP3 with an empty password is answered with the protocol error. This shows that the protocol
  // is checked before the password.
  pop.incoming[0].protocol = "pop3";
  EXPECT_EQ(call(pop, "").get(),
            "error Mail retrieval is currently available over IMAP. Choose IMAP in the account "
            "settings.");
  // A password with a trailing newline is refused with the same message that asks for a password.
  EXPECT_EQ(call(kit_setup(env, env.user(), env.user()), env.password() + "\n").get(),
            "error Enter the mailbox password.");

  std::future<std::string> answer;
  {
    // While this lock is held, the connection must neither answer nor create the database. That
    // shows it waits for the gate before doing any work.
    auto held = gate.mutex().lock();
    answer = call(kit_setup(env, env.user(), env.user()), env.password());
    EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(db_path()));
  }
  // Releasing the lock at the end of the block lets the queued connection run, and it must finish
  // within 30 seconds.
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // A success answers with the account id for the address, written as a JSON string.
  EXPECT_EQ(answer.get(), "ok \"" + account_id(env.user()) + "\"");
  EXPECT_EQ(rows().size(), 1u);
  // Exactly one event must reach the host for the one connected account.
  auto events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "quon:real-mail-changed");
}

}  // namespace
}  // namespace velmora::mail_setup
