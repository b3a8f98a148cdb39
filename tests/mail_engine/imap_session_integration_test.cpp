// IMAP sessions against real servers on loopback: the test kit's Dovecot,
// reached by its dotted names through the system resolver and trust store,
// and a scripted TLS server (with the kit's certificate) for what Dovecot
// cannot be made to do.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>

#include <chrono>

#include "mail_engine/folders.hpp"
#include "mail_engine/imap_session.hpp"
#include "testkit/scripted_server.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {
namespace {

using namespace std::chrono_literals;
using testing::ImapDialogue;
using testing::Peer;
using testing::ScriptedServer;
using testing::ServerTls;
using Clock = std::chrono::steady_clock;

// Runs IMAP sessions against live servers on loopback and checks the exact user-facing text that
// each failure produces. Each test first requires the kit environment, builds an account with
// kit_account and calls connect_imap_session. Some tests then discover folders, examine or select
// mailboxes, and resolve stored records with select_message_folder. The first four tests use the
// kit's own server by its dotted names. The rest start a ScriptedServer on a free port, with or
// without TLS from the kit certificate, to produce silence, a BYE greeting, old TLS, endless data
// or hand-written LIST answers. The fixture switches texts to English, so the constants below must
// match the English wording character for character.
const std::string kSignIn = "IMAP rejected sign-in. Check the mailbox password.";
const std::string kTls = "Cannot verify the mail server certificate and encryption.";
const std::string kNotResponding =
    "The IMAP server is not responding. Check your internet connection.";
const std::string kGreeting = "The IMAP server did not respond correctly.";

// Port 0 means the kit's implicit-TLS IMAP port. Tests pass only a host to exercise name
// resolution or certificate names, and pass a port to reach a scripted server on the same name.
// The password used for sign-in is the second argument of connect_imap_session, not the setup
// fields.
MailSetup kit_account(const testkit::MailEnv& env, const std::string& host = "imap.velmora.test",
                      int port = 0) {
  MailSetup s;
  s.email = env.user();
  s.provider = "Velmora test kit";
  s.source = "tests";
  // A non-zero port is narrowed to uint16 as given; for example, kit_account(env,
  // "imap.velmora.test", 1) targets port 1, which the tests below use as a closed port.
  s.incoming = {{"imap", host, static_cast<std::uint16_t>(port ? port : env.imaps_port()),
                 env.user(), "password"}};
  s.outgoing = {"smtp", "smtp.velmora.test", static_cast<std::uint16_t>(env.submissions_port()),
                env.user(), "password"};
  return s;
}

// Scripted TLS servers present this certificate and key, so a client that connects as
// imap.velmora.test gets past verification and fails, or succeeds, on what the script does next.
std::string cert(const testkit::MailEnv& env) {
  return (env.dir() / "tls" / "server.crt").string();
}
std::string key(const testkit::MailEnv& env) { return (env.dir() / "tls" / "server.key").string(); }

// Only the remote reference matters to select_message_folder: it reads the mailbox, uidValidity
// and uid from it and returns the uid once the mailbox is selected with a matching validity.
json::Json record(const std::string& mailbox, std::uint64_t validity, std::uint64_t uid) {
  return json::Json{{"id", "remote:x"},
                    {"remote", {{"mailbox", mailbox}, {"uidValidity", validity}, {"uid", uid}}}};
}

// The language flag is a process-wide atomic. Resetting it in TearDown keeps a test that switches
// it off mid-way (as the closed-port test does) from changing the texts of later tests.
class ImapSessionIntegration : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }
};

// ---------------------------------------------------------------- Dovecot

TEST_F(ImapSessionIntegration, SignsInMapsSpecialUseFoldersAndSelects) {
  VELMORA_REQUIRE_MAILENV(env);
  auto session = connect_imap_session(kit_account(env), env.password());
  ASSERT_TRUE(session) << session.error();

  // The kit server marks its folders with special-use attributes, so this map includes archive;
  // the scripted test further down shows the smaller map built from names alone.
  auto folders = discover_account_folders(*session);
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(*folders, (FolderMap{{"inbox", "INBOX"},
                                 {"sent", "Sent"},
                                 {"trash", "Trash"},
                                 {"spam", "Junk"},
                                 {"archive", "Archive"}}));

  // EXAMINE opens the mailbox read-only. The UIDVALIDITY captured here is the reference for the
  // SELECT and for the stored-record checks below.
  auto examined = session->examine("INBOX");
  ASSERT_FALSE(net::failed(examined)) << net::error_of(examined).detail;
  EXPECT_TRUE(std::get<0>(examined).read_only);
  ASSERT_TRUE(std::get<0>(examined).uid_validity);
  EXPECT_TRUE(std::get<0>(examined).uid_next);
  const std::uint32_t validity = *std::get<0>(examined).uid_validity;

  // SELECT of the same mailbox must flip read_only off while reporting the same UIDVALIDITY; a
  // different value would mean the folder identifiers were reset between the two calls.
  auto selected = session->select("INBOX");
  ASSERT_FALSE(net::failed(selected));
  EXPECT_FALSE(std::get<0>(selected).read_only);
  EXPECT_EQ(std::get<0>(selected).uid_validity, validity);

  // With a matching validity the stored uid, 17, is returned unchanged. With validity + 1 the same
  // uid might name another message, so the refresh text is returned instead.
  auto uid = select_message_folder(*session, record("INBOX", validity, 17));
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, 17u);
  EXPECT_EQ(select_message_folder(*session, record("INBOX", validity + 1, 17)).error(),
            "The server changed the folder identifiers. Refresh the mailbox before trying again.");
  EXPECT_EQ(select_message_folder(*session, record("No such folder", validity, 17)).error(),
            "The message folder is unavailable.");
  // An 8-bit name travels as a literal; the server refuses it (it wants
  // modified UTF-7) and the session goes on.
  EXPECT_EQ(select_message_folder(*session, record("Wysłane", validity, 17)).error(),
            "The message folder is unavailable.");
  // After three refused selects, a plain SELECT still succeeds, which shows those refusals did not
  // break the connection.
  EXPECT_FALSE(net::failed(session->select("Sent")));
  // After LOGOUT the client reports itself broken, so this session object cannot be reused for
  // further commands.
  session->logout();
  EXPECT_TRUE(session->client().broken());
}

TEST_F(ImapSessionIntegration, WrongPasswordIsTheSignInText) {
  VELMORA_REQUIRE_MAILENV(env);
  // An extended password and the kit's second password both end in the same sign-in text; the
  // caller cannot tell which part was wrong.
  EXPECT_EQ(connect_imap_session(kit_account(env), env.password() + "x").error(), kSignIn);
  EXPECT_EQ(connect_imap_session(kit_account(env), env.password2()).error(), kSignIn);
  // A password that cannot be sent at all is refused before anything goes out.
  EXPECT_EQ(connect_imap_session(kit_account(env), "line\r\nbreak").error(), kSignIn);
}

TEST_F(ImapSessionIntegration, CertificateForAnotherNameIsRefused) {
  VELMORA_REQUIRE_MAILENV(env);
  // wrong.velmora.test leads to the same Dovecot, whose certificate does not name it.
  EXPECT_EQ(connect_imap_session(kit_account(env, "wrong.velmora.test"), env.password()).error(),
            kTls);
}

TEST_F(ImapSessionIntegration, UnknownNameAndClosedPort) {
  VELMORA_REQUIRE_MAILENV(env);
  // A name the resolver cannot find has its own text, distinct from an address that does not
  // answer.
  EXPECT_EQ(connect_imap_session(kit_account(env, "nosuch.velmora.test"), env.password()).error(),
            "Cannot find the IMAP server.");
  // Port 1 on loopback refuses the connection, which is reported as not responding rather than as
  // a TLS or sign-in problem.
  EXPECT_EQ(connect_imap_session(kit_account(env, "imap.velmora.test", 1), env.password()).error(),
            kNotResponding);
  // With English switched off, the same failure comes back in Polish. The text is therefore chosen
  // from the flag when the error is produced, not when the process starts.
  ui_language::UI_LANGUAGE_ENGLISH.store(false);
  EXPECT_EQ(connect_imap_session(kit_account(env, "imap.velmora.test", 1), env.password()).error(),
            "Serwer IMAP nie odpowiada. Sprawdź połączenie z internetem.");
}

// ---------------------------------------------------------------- scripted server

TEST_F(ImapSessionIntegration, AtMostFourAddressesAreTried) {
  VELMORA_REQUIRE_MAILENV(env);
  // Plain TCP that hangs up at once: reaching it ends in the TLS text.
  ScriptedServer server(ServerTls::none, [](Peer&) {});
  // Builds a numeric endpoint on the scripted server's port; the dereference relies on these
  // literal IPv4 addresses always parsing.
  auto at = [&](const char* ip) { return *net::Endpoint::numeric(ip, server.port()); };
  // The server listens on 127.0.0.1 only: the other loopback addresses refuse.
  auto resolver_with = [](std::vector<net::Endpoint> list) {
    return [list](const std::string&, std::uint16_t) -> net::NetResult<std::vector<net::Endpoint>> {
      return list;
    };
  };
  ConnectOptions six;
  six.resolver = resolver_with({at("127.0.0.2"), at("127.0.0.3"), at("127.0.0.4"), at("127.0.0.5"),
                                at("127.0.0.1"), at("127.0.0.1")});
  EXPECT_EQ(connect_imap_session(kit_account(env), "x", six).error(), kNotResponding);
  EXPECT_EQ(server.accepted(), 0);  // the fifth was never tried

  ConnectOptions fourth;
  fourth.resolver =
      resolver_with({at("127.0.0.2"), at("127.0.0.3"), at("127.0.0.4"), at("127.0.0.1")});
  EXPECT_EQ(connect_imap_session(kit_account(env), "x", fourth).error(), kTls);
  EXPECT_EQ(server.accepted(), 1);

  ConnectOptions none;
  // An empty address list is reported as not responding, not as an unknown name.
  none.resolver = resolver_with({});
  EXPECT_EQ(connect_imap_session(kit_account(env), "x", none).error(), kNotResponding);

  // A time-out that cannot be one is refused once the connection stands.
  ConnectOptions zero = fourth;
  // Copying fourth keeps the resolver that reaches the listening address, so TCP succeeds and only
  // the zero timeout is left to fail.
  zero.tls.io_timeout = 0ms;
  EXPECT_EQ(connect_imap_session(kit_account(env), "x", zero).error(),
            "Cannot set the connection timeout.");
}

TEST_F(ImapSessionIntegration, SilenceBeforeAndAfterTheHandshakeEndsInTime) {
  VELMORA_REQUIRE_MAILENV(env);
  ConnectOptions quick;
  // The bounds below, at least 250 ms and under 5 s, show that each wait ends by this 300 ms I/O
  // timeout rather than hanging or waiting for a longer default.
  quick.tls.io_timeout = 300ms;

  // A plain TCP server that never speaks leaves the client's TLS hello unanswered. The handshake
  // read times out and the TLS text is returned.
  ScriptedServer no_handshake(ServerTls::none, [](Peer& p) { p.wait_closed(); });
  auto start = Clock::now();
  EXPECT_EQ(
      connect_imap_session(kit_account(env, "imap.velmora.test", no_handshake.port()), "x", quick)
          .error(),
      kTls);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);

  // This server completes TLS but never sends the IMAP greeting, so the greeting read times out.
  // handshakes_failed() being 0 confirms the timeout came after a successful handshake.
  ScriptedServer no_greeting(
      ServerTls::modern, [](Peer& p) { p.wait_closed(); }, cert(env), key(env));
  start = Clock::now();
  EXPECT_EQ(
      connect_imap_session(kit_account(env, "imap.velmora.test", no_greeting.port()), "x", quick)
          .error(),
      kGreeting);
  took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(no_greeting.handshakes_failed(), 0);
}

TEST_F(ImapSessionIntegration, ByeGreetingThenSignInFails) {
  VELMORA_REQUIRE_MAILENV(env);
  // The server greets with BYE and leaves. This is reported with the sign-in text, not the
  // greeting text, so the user hears the server refused the session.
  ScriptedServer server(
      ServerTls::modern, [](Peer& p) { p.write("* BYE Too many connections\r\n"); }, cert(env),
      key(env));
  EXPECT_EQ(connect_imap_session(kit_account(env, "imap.velmora.test", server.port()), "x").error(),
            kSignIn);
}

TEST_F(ImapSessionIntegration, OldTlsOnlyServerIsRefused) {
  VELMORA_REQUIRE_MAILENV(env);
  // The server offers only TLS 1.1, which the session client refuses. wait_handshakes_failed(1)
  // waits for the server side to record that refusal before it is counted, so the count is not
  // read too early.
  ScriptedServer server(ServerTls::tls11_only, testing::imap_script({}), cert(env), key(env));
  EXPECT_EQ(connect_imap_session(kit_account(env, "imap.velmora.test", server.port()), "x").error(),
            kTls);
  EXPECT_TRUE(server.wait_handshakes_failed(1));
  EXPECT_EQ(server.handshakes_failed(), 1);

  // Control: a client that still allows TLS 1.1 gets through, so the refusal
  // above was the version and nothing else.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Security level 0 and a minimum of TLS 1.0 let this control client accept the 1.1 handshake
  // that the session client refused.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  auto socket = net::connect_first({*net::Endpoint::numeric("127.0.0.1", server.port())}, {});
  ASSERT_FALSE(net::failed(socket));
  int fd = std::get<0>(socket).fd();
  // O_NONBLOCK is cleared so SSL_connect blocks until the handshake ends instead of returning
  // early with a want-read result.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  EXPECT_EQ(SSL_connect(ssl), 1);
  EXPECT_STREQ(SSL_get_version(ssl), "TLSv1.1");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// In each case the server streams data without end after the FETCH. The client must stop at a cap
// with a too_long error within 5 s and mark its connection broken, because the stream is left
// half-read.
TEST_F(ImapSessionIntegration, EndlessAnswersStopAtTheirCaps) {
  VELMORA_REQUIRE_MAILENV(env);
  struct Case {
    const char* what;
    std::string head;    // written once after the FETCH command
    std::string repeat;  // then written again and again until the client leaves
    net::imap::Limits limits;
  };
  // The first case announces a literal of 26,214,401 bytes, one byte over 25 MiB. The second
  // announces 262,145 bytes, one over 256 KiB, against the header literal cap.
  net::imap::Limits message;
  message.max_literal = net::imap::kMessageLiteralLimit;
  net::imap::Limits small_total;
  // Each "* OK still busy" line is short and complete, so no per-line or literal cap applies; only
  // this 1 MiB total across all responses stops the stream.
  small_total.max_total = 1 << 20;
  const std::vector<Case> cases = {
      {"literal above the message cap", "* 1 FETCH (UID 1 BODY[] {26214401}\r\n",
       std::string(8192, 'x'), message},
      {"literal above the header cap", "* 1 FETCH (UID 1 BODY[HEADER] {262145}\r\n",
       std::string(8192, 'x'),
       [] {
         net::imap::Limits l;
         l.max_literal = net::imap::kHeaderLiteralLimit;
         return l;
       }()},
      {"line without end", "* 1 FETCH (UID 1 BODY[] \"", std::string(8192, 'x'), message},
      {"untagged lines without end", "", "* OK still busy\r\n", small_total},
  };
  for (const Case& c : cases) {
    ScriptedServer server(
        ServerTls::modern,
        [&c](Peer& p) {
          if (!p.write("* OK ready\r\n")) return;
          auto login = p.read_line();
          if (!login) return;
          p.write(login->substr(0, login->find(' ')) + " OK signed in\r\n");
          if (!p.read_line() || !p.write(c.head)) return;
          // Bounded only so that a client that never stops cannot keep the test alive.
          for (std::size_t sent = 0; sent < (std::size_t{64} << 20); sent += c.repeat.size()) {
            if (!p.write(c.repeat)) return;
          }
        },
        cert(env), key(env));
    auto session = connect_imap_session(kit_account(env, "imap.velmora.test", server.port()), "x");
    ASSERT_TRUE(session) << c.what << ": " << session.error();
    net::imap::Command fetch("UID FETCH");
    fetch.atom("1").atom("(UID BODY.PEEK[])");
    auto start = Clock::now();
    // c.limits apply to this one command, so each case tests only the cap it sets.
    auto reply = session->run(fetch, c.limits);
    ASSERT_TRUE(net::failed(reply)) << c.what;
    EXPECT_EQ(net::error_of(reply).kind, net::NetErrorKind::too_long) << c.what;
    EXPECT_LT(Clock::now() - start, 5s) << c.what;
    EXPECT_TRUE(session->client().broken()) << c.what;
  }
}

// This scripted server has no special-use attributes and uses 8-bit names, so folder roles come
// from name rules alone and non-ASCII names travel as literals.
TEST_F(ImapSessionIntegration, FolderMapWithoutSpecialUseAndSelection) {
  VELMORA_REQUIRE_MAILENV(env);
  const std::string wyslane = "INBOX.Wysłane";
  ImapDialogue dialogue;
  // LOGIN is accepted only if the username is quoted and the password is sent as a literal whose
  // count is password.size(), the UTF-8 byte count, not the character count.
  dialogue.answer = [&](const std::string& tag, const std::string& command) -> std::string {
    if (command.rfind("LOGIN ", 0) == 0) {
      // The password holds 8-bit bytes, so it came as a literal.
      const std::string password = "hasło-żółw";
      return command == "LOGIN \"tester@example.test\" {" + std::to_string(password.size()) +
                            "}\r\n" + password
                 ? tag + " OK in\r\n"
                 : tag + " NO [AUTHENTICATIONFAILED] no\r\n";
    }
    // The list has one name as a literal, one quoted name with a space, a \Noselect "Archive" that
    // must not be used, and "Archive.2024", whose last part does not name a role. That is why the
    // expected map has no archive entry.
    if (command == "LIST \"\" \"*\"") {
      return "* LIST (\\HasChildren) \".\" INBOX\r\n"
             "* LIST (\\HasNoChildren) \".\" {" +
             std::to_string(wyslane.size()) + "}\r\n" + wyslane +
             "\r\n"
             "* LIST (\\HasNoChildren) \".\" INBOX.Sent\r\n"
             "* LIST (\\HasNoChildren) \".\" \"INBOX.Deleted Items\"\r\n"
             "* LIST (\\HasNoChildren) \".\" INBOX.spam\r\n"
             "* LIST (\\Noselect \\HasChildren) \".\" Archive\r\n"
             "* LIST (\\HasNoChildren) \".\" Archive.2024\r\n" +
             tag + " OK LIST completed\r\n";
    }
    // SELECT of the 8-bit name must also arrive as a literal with its byte count; any other form
    // falls through to NO.
    if (command == "SELECT {" + std::to_string(wyslane.size()) + "}\r\n" + wyslane) {
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n* OK [UIDNEXT 9] ok\r\n" + tag +
             " OK [READ-WRITE] done\r\n";
    }
    // This mailbox reports no UIDVALIDITY, so a stored reference to it cannot be checked.
    if (command == "SELECT \"NoValidity\"")
      return "* 0 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n";
    // Every other command is refused, which select_message_folder reports as an unavailable
    // folder.
    return tag + " NO not here\r\n";
  };
  ScriptedServer server(ServerTls::modern, testing::imap_script(dialogue), cert(env), key(env));
  MailSetup account = kit_account(env, "imap.velmora.test", server.port());
  // The dialogue checks this exact username in LOGIN, so the kit user is replaced.
  account.incoming[0].username = "tester@example.test";

  // The last letter differs, so the literal does not match and the server answers NO. This failed
  // LOGIN is still recorded as commands[0].
  EXPECT_EQ(connect_imap_session(account, "hasło-żółx").error(), kSignIn);
  auto session = connect_imap_session(account, "hasło-żółw");
  ASSERT_TRUE(session) << session.error();

  auto folders = discover_account_folders(*session);
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(*folders, (FolderMap{{"inbox", "INBOX"},
                                 {"sent", wyslane},
                                 {"trash", "INBOX.Deleted Items"},
                                 {"spam", "INBOX.spam"}}));

  auto status = session->select(wyslane);
  ASSERT_FALSE(net::failed(status));
  EXPECT_EQ(std::get<0>(status).uid_validity, 42u);
  EXPECT_EQ(std::get<0>(status).uid_next, 9u);
  EXPECT_EQ(std::get<0>(status).exists, 3u);
  EXPECT_EQ(*select_message_folder(*session, record(wyslane, 42, 7)), 7u);
  const std::string changed =
      "The server changed the folder identifiers. Refresh the mailbox before trying again.";
  // Stored validity 41 against the server's 42 gives the refresh text.
  EXPECT_EQ(select_message_folder(*session, record(wyslane, 41, 7)).error(), changed);
  // A missing UIDVALIDITY gives the same refresh text, since the stored value cannot be confirmed.
  EXPECT_EQ(select_message_folder(*session, record("NoValidity", 41, 7)).error(), changed);
  EXPECT_EQ(select_message_folder(*session, record("Gone", 41, 7)).error(),
            "The message folder is unavailable.");
  session->logout();

  // The recording spans both connections: commands[0] is the failed LOGIN and commands[1] the
  // successful one.
  auto commands = dialogue.received->commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands.back(), "LOGOUT");
  // Only LOGIN before the work: no CAPABILITY, STARTTLS or ID while opening.
  EXPECT_EQ(commands[0].rfind("LOGIN ", 0), 0u);
  EXPECT_EQ(commands[1].rfind("LOGIN ", 0), 0u);
  EXPECT_EQ(commands[2], "LIST \"\" \"*\"");

  // A failed LIST is the folder text.
  ImapDialogue refusing;
  refusing.answer = [](const std::string& tag, const std::string& command) {
    // Every LOGIN is accepted and LIST gets BAD, so only the folder discovery fails.
    return command.rfind("LOGIN", 0) == 0 ? tag + " OK in\r\n" : tag + " BAD no LIST here\r\n";
  };
  ScriptedServer no_list(ServerTls::modern, testing::imap_script(refusing), cert(env), key(env));
  auto second = connect_imap_session(kit_account(env, "imap.velmora.test", no_list.port()), "x");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(discover_account_folders(*second).error(), "Could not retrieve the account folders.");
}

}  // namespace
}  // namespace velmora::mail_engine
