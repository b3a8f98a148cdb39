// Server probes against the test kit's Dovecot (IMAPS and submissions, both
// implicit TLS) and against scripted TLS servers carrying the kit's
// certificate, for what Dovecot cannot be made to do: odd greetings, missing
// mechanisms, silence, endless or malformed answers, POP3.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "mail_setup/commands.hpp"
#include "testkit/scripted_server.hpp"
#include "mail_setup/kit_setup.hpp"
#include "mail_setup/probe.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptedServer;
using testing::ServerTls;
using Clock = std::chrono::steady_clock;

// Each expected text is the probe's English message, which SetUp selects; several cases share
// these, and a change in wording breaks every case that uses them.
const std::string kNotResponding =
    "The server is not responding. Check the address, port and internet connection.";
const std::string kTls = "Cannot verify the mail server certificate and encryption.";
const std::string kNotConfirmed = "The server did not confirm the selected mail protocol.";
const std::string kRejected =
    "The server rejected sign-in. Check the mailbox username and password.";
const std::string kSmtpRejected = "SMTP rejected sign-in. Check the mailbox username and password.";

}  // namespace

// GoogleTest prints values in failure messages through a PrintTo it finds by argument-dependent
// lookup; this one shows all three fields and writes null for an absent error instead of raw
// bytes.
void PrintTo(const MailServerCheck& c, std::ostream* os) {
  *os << "{reachable " << c.reachable << ", authenticated " << c.authenticated << ", error "
      << (c.error ? "\"" + *c.error + "\"" : std::string("null")) << "}";
}

namespace {

// An expected check in a table (the optional text of MailServerCheck in an
// aggregate table trips a false warning of g++ 12); empty text = null.
struct Expect {
  bool reachable = false;
  bool authenticated = false;
  std::string error;
  // An empty error text becomes an absent error, so a table row with "" expects a check with no
  // message at all.
  MailServerCheck check() const {
    return {reachable, authenticated,
            error.empty() ? std::nullopt : std::optional<std::string>(error)};
  }
};

// What a scripted server received, line by line.
class Received {
 public:
  // The scripted server's thread adds lines while the test thread may read them, so both sides
  // take the mutex.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // The lines are returned as a copy taken under the lock, so the caller can compare them after
  // releasing it.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A dialogue: the greeting, then for every line received the answer given by
// `answer` (empty: none). Ends when the client leaves.
ScriptedServer::Script line_script(std::string greeting,
                                   std::function<std::string(const std::string&)> answer,
                                   std::shared_ptr<Received> received) {
  // The lambda copies the greeting, the answer function and the shared list, so the script still
  // holds them after line_script returns and while the server thread runs it.
  return [=](Peer& peer) {
    // An empty greeting writes nothing; a failed write means the client has gone, so the dialogue
    // ends.
    if (!greeting.empty() && !peer.write(greeting)) return;
    // The loop ends once read_line returns no line, which is how the client's departure ends the
    // script.
    while (auto line = peer.read_line()) {
      // Each line is recorded before it is answered, so a command is still listed when writing the
      // reply fails.
      received->add(*line);
      std::string reply = answer(*line);
      if (!reply.empty() && !peer.write(reply)) return;
    }
  };
}

class ProbeIntegration : public ::testing::Test {
 protected:
  // The English flag is a global; TearDown sets it back to false, and the command tests further
  // down depend on that to get Polish texts.
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }

  // The scripted server presents the kit's own certificate and key, so the probe verifies it under
  // the kit's host names just as it verifies Dovecot; ServerTls::none gives a server that speaks
  // plain text.
  std::unique_ptr<ScriptedServer> serve(const testkit::MailEnv& env, ScriptedServer::Script script,
                                        ServerTls tls = ServerTls::modern) {
    return std::make_unique<ScriptedServer>(tls, std::move(script),
                                            (env.dir() / "tls" / "server.crt").string(),
                                            (env.dir() / "tls" / "server.key").string());
  }

  // The fifth field is the authentication method, set to password sign-in; the password itself
  // goes to probe_mail_server as a separate argument.
  static MailServer at(const std::string& protocol, const std::string& host, int port,
                       const std::string& user = "user@example.test") {
    return {protocol, host, static_cast<std::uint16_t>(port), user, "password"};
  }
};

// The same user string serves as both the address and the mailbox username.
MailSetup kit_setup(const testkit::MailEnv& env, const std::string& user) {
  return testing::kit_setup(env, user, user);
}

// ---------------------------------------------------------------- Dovecot

TEST_F(ProbeIntegration, KitServersWithAndWithoutPassword) {
  // The macro provides the env used below; every test that needs the kit starts with it.
  VELMORA_REQUIRE_MAILENV(env);
  const MailSetup setup = kit_setup(env, env.user());

  // A probe without a password only reads each greeting: the server is reachable, but nothing is
  // signed in and no error is reported.
  auto greeting_only = run_connection_test(setup, std::nullopt);
  EXPECT_EQ(greeting_only.incoming, (MailServerCheck{true, false, std::nullopt}));
  EXPECT_EQ(greeting_only.outgoing, (MailServerCheck{true, false, std::nullopt}));

  auto signed_in = run_connection_test(setup, env.password());
  EXPECT_EQ(signed_in.incoming, (MailServerCheck{true, true, std::nullopt}));
  EXPECT_EQ(signed_in.outgoing, (MailServerCheck{true, true, std::nullopt}));

  // Each protocol reports a wrong password with its own text, and the SMTP text names SMTP.
  auto wrong = run_connection_test(setup, "not-the-password");
  EXPECT_EQ(wrong.incoming, (MailServerCheck{true, false, kRejected}));
  EXPECT_EQ(wrong.outgoing, (MailServerCheck{true, false, kSmtpRejected}));

  // An account that needs the provider's own sign-in is recognised before
  // any password is sent; without a password it is a plain reachability test.
  MailSetup oauth = setup;
  // Only the incoming server asks for oauth2; the outgoing server keeps password sign-in.
  oauth.incoming[0].authentication = "oauth2";
  auto refused = run_connection_test(oauth, env.password());
  EXPECT_EQ(
      refused.incoming,
      (MailServerCheck{true, false,
                       "This account requires Google or Microsoft sign-in. OAuth will be added "
                       "in a later release."}));
  // Without a password the oauth2 account is greeted like any other and gets no error.
  EXPECT_EQ(run_connection_test(oauth, std::nullopt).incoming,
            (MailServerCheck{true, false, std::nullopt}));
}

TEST_F(ProbeIntegration, EachServerIsProbedAndReportedOnItsOwn) {
  VELMORA_REQUIRE_MAILENV(env);
  MailSetup setup = kit_setup(env, env.user());
  // Only the incoming host fails to resolve; the outgoing check must still sign in, which shows
  // one failure does not stop the other probe.
  setup.incoming[0].hostname = "nosuch.velmora.test";
  auto check = run_connection_test(setup, env.password());
  EXPECT_EQ(check.incoming, (MailServerCheck{false, false, "Cannot resolve the server in DNS."}));
  EXPECT_EQ(check.outgoing, (MailServerCheck{true, true, std::nullopt}));

  // IMAP over the SMTP port and the certificate of another name.
  EXPECT_EQ(
      probe_mail_server(at("imap", "imap.velmora.test", env.submissions_port()), std::nullopt),
      (MailServerCheck{false, false, kNotConfirmed}));
  // The name does not match the kit's certificate, so verification fails before any IMAP greeting;
  // reachable stays false because the protocol was never confirmed.
  EXPECT_EQ(probe_mail_server(at("imap", "wrong.velmora.test", env.imaps_port()), std::nullopt),
            (MailServerCheck{false, false, kTls}));
}

TEST_F(ProbeIntegration, OnlyTheFirstFourAddressesAreTried) {
  VELMORA_REQUIRE_MAILENV(env);
  // Ports that refuse connections: bound, then closed again.
  std::vector<net::Endpoint> endpoints;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at zero, so the kernel picks a free port; getsockname then reads the port
    // it chose.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // ntohs turns the port from network order back into the host order that Endpoint::numeric
    // takes.
    endpoints.push_back(*net::Endpoint::numeric("127.0.0.1", ntohs(addr.sin_port)));
  }
  // The kit's working IMAPS port is the fifth address, after four refusing ones, so it is reached
  // only if a fifth address is tried.
  endpoints.push_back(
      *net::Endpoint::numeric("127.0.0.1", static_cast<std::uint16_t>(env.imaps_port())));
  ProbeOptions options;
  // The resolver is replaced, so the host name is never looked up and the probe gets exactly this
  // list.
  options.resolver = [&](const std::string&,
                         std::uint16_t) -> net::NetResult<std::vector<net::Endpoint>> {
    return endpoints;
  };
  const MailServer server = at("imap", "imap.velmora.test", env.imaps_port());
  EXPECT_EQ(probe_mail_server(server, std::nullopt, options),
            (MailServerCheck{false, false, kNotResponding}));
  // Dropping one refusing port moves the working one into fourth place, where the probe reaches it
  // and reads the greeting.
  endpoints.erase(endpoints.begin());
  EXPECT_EQ(probe_mail_server(server, std::nullopt, options),
            (MailServerCheck{true, false, std::nullopt}));
}

TEST_F(ProbeIntegration, StartTlsOnlyServerIsNeverSpokenToInPlainText) {
  VELMORA_REQUIRE_MAILENV(env);
  auto received = std::make_shared<Received>();
  // The server speaks plain text and advertises STARTTLS; the probe opens with a TLS handshake,
  // which this server cannot answer.
  auto plain = serve(env,
                     line_script(
                         "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n",
                         [](const std::string&) { return std::string(); }, received),
                     ServerTls::none);
  auto check = probe_mail_server(at("imap", "imap.velmora.test", plain->port()), "secret");
  EXPECT_EQ(check, (MailServerCheck{false, false, kTls}));
  // Whatever the server did receive must hold neither the password nor a STARTTLS command.
  for (const std::string& line : received->lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(line.find("STARTTLS"), std::string::npos);
  }
}

// ---------------------------------------------------------------- IMAP

TEST_F(ProbeIntegration, ImapDialogues) {
  VELMORA_REQUIRE_MAILENV(env);
  struct Case {
    const char* why;
    std::string greeting;
    std::function<std::string(const std::string&)> answer;
    Expect expected;
    std::vector<std::string> commands;  // what the server must have received
  };
  // The SASL response travels on its own line after the server's continuation, so the script
  // recognises it by exact text.
  const std::string sasl = encode_sasl_plain("user@example.test", "pw");
  // The answer function sends the "+ " continuation to the AUTHENTICATE command and the given
  // reply to the SASL line; all other lines, LOGOUT included, get no answer.
  auto after_sasl = [sasl](std::string reply) {
    return [sasl, reply](const std::string& line) -> std::string {
      if (line == "m1 AUTHENTICATE PLAIN") return "+ \r\n";
      if (line == sasl) return reply;
      return "";
    };
  };
  std::string many;
  // 99 untagged lines that are not the tagged answer; one case adds m1's tag after them, another
  // puts an uppercase tag in front of them.
  for (int i = 0; i < 99; ++i) many += "* " + std::to_string(i) + " noise\r\n";
  // Each case lists the commands the server must have received, in order; m2 LOGOUT follows a
  // completed AUTHENTICATE, and a refused continuation leaves only the first command.
  const std::vector<Case> cases = {
      {"untagged lines first",
       "* OK ready\r\n",
       after_sasl("* CAPABILITY IMAP4rev1\r\n* OK still here\r\nm1 OK done\r\n"),
       {true, true, ""},
       {"m1 AUTHENTICATE PLAIN", sasl, "m2 LOGOUT"}},
      {"tagged NO",
       "* OK ready\r\n",
       after_sasl("m1 NO [AUTHENTICATIONFAILED] no\r\n"),
       {true, false, kRejected},
       {"m1 AUTHENTICATE PLAIN", sasl, "m2 LOGOUT"}},
      {"tag in capitals is read past",
       "* OK ready\r\n",
       after_sasl("M1 OK done\r\n" + many),
       {true, false, kRejected},
       {"m1 AUTHENTICATE PLAIN", sasl, "m2 LOGOUT"}},
      {"99 lines, then the tag",
       "* OK ready\r\n",
       after_sasl(many + "m1 OK done\r\n"),
       {true, true, ""},
       {"m1 AUTHENTICATE PLAIN", sasl, "m2 LOGOUT"}},
      {"no continuation",
       "* OK ready\r\n",
       [](const std::string&) { return std::string("m1 NO unsupported\r\n"); },
       {true, false, "The server does not offer supported PLAIN authentication over TLS."},
       {"m1 AUTHENTICATE PLAIN"}},
      {"BYE greeting",
       "* BYE too busy\r\n",
       [](const std::string&) { return std::string(); },
       {false, false, kNotConfirmed},
       {}},
      {"greeting that is not UTF-8",
       "* OK \xC3\x28\r\n",
       [](const std::string&) { return std::string(); },
       {false, false, "Invalid server response."},
       {}},
  };
  // Each case gets a fresh server and a fresh record of received lines, so no line from one case
  // appears in another.
  for (const Case& c : cases) {
    auto received = std::make_shared<Received>();
    auto server = serve(env, line_script(c.greeting, c.answer, received));
    EXPECT_EQ(probe_mail_server(at("imap", "imap.velmora.test", server->port()), "pw"),
              c.expected.check())
        << c.why;
    server.reset();  // waits for the dialogue to end
    // The comparison comes after reset, so the list holds everything the client sent, including a
    // LOGOUT sent after the result.
    EXPECT_EQ(received->lines(), c.commands) << c.why;
  }
}

// The server answers every line with "x", so any command the probe sent after the greeting would
// be recorded here.
TEST_F(ProbeIntegration, NoPasswordSendsNothingAfterTheGreeting) {
  VELMORA_REQUIRE_MAILENV(env);
  auto received = std::make_shared<Received>();
  auto server =
      serve(env, line_script(
                     "* OK ready\r\n", [](const std::string&) { return "x\r\n"; }, received));
  EXPECT_EQ(probe_mail_server(at("imap", "imap.velmora.test", server->port()), std::nullopt),
            (MailServerCheck{true, false, std::nullopt}));
  server.reset();
  EXPECT_TRUE(received->lines().empty());
}

// ---------------------------------------------------------------- SMTP

TEST_F(ProbeIntegration, SmtpDialogues) {
  VELMORA_REQUIRE_MAILENV(env);
  // SMTP sends the SASL response inside the AUTH command itself, so one line carries both.
  const std::string sasl = "AUTH PLAIN " + encode_sasl_plain("user@example.test", "pw");
  const std::string ehlo = "EHLO velmora.localdomain";
  // The answer function answers only EHLO and the exact AUTH line; QUIT and anything else get no
  // reply.
  auto server_with = [&](std::string ehlo_reply, std::string auth_reply) {
    return [=](const std::string& line) -> std::string {
      if (line.starts_with("EHLO ")) return ehlo_reply;
      if (line == sasl) return auth_reply;
      return "";
    };
  };
  // A multi-line reply ends at the line whose code is followed by a space, and its last line
  // advertises PLAIN next to LOGIN.
  const std::string plain = "250-smtp.velmora.test\r\n250-SIZE 1000\r\n250 AUTH LOGIN PLAIN\r\n";
  struct Case {
    const char* why;
    std::string greeting;
    std::function<std::string(const std::string&)> answer;
    Expect expected;
    std::vector<std::string> commands;
  };
  std::string endless_ehlo;
  // Each line is 4 + 1000 + 2 = 1,006 bytes, under the single-line limit, and 70 of them make
  // 70,420 bytes, past the 65,536-byte limit for a dialogue while staying under 101 lines.
  for (int i = 0; i < 70; ++i) endless_ehlo += "250-" + std::string(1000, 'X') + "\r\n";
  // A lowercase AUTH keyword is accepted, but AUTH=PLAIN as one word does not count as offering
  // PLAIN, and a dialogue that ends after EHLO sends no QUIT.
  const std::vector<Case> cases = {
      {"greeting of several lines",
       "220-smtp.velmora.test\r\n220-more\r\n220 ready\r\n",
       server_with(plain, "235 2.7.0 ok\r\n"),
       {true, true, ""},
       {ehlo, sasl, "QUIT"}},
      {"AUTH in lower case",
       "220 ready\r\n",
       server_with("250-smtp\r\n250 auth plain\r\n", "235 ok\r\n"),
       {true, true, ""},
       {ehlo, sasl, "QUIT"}},
      {"LOGIN only",
       "220 ready\r\n",
       server_with("250-smtp\r\n250 AUTH LOGIN\r\n", ""),
       {true, false, "The SMTP server does not offer PLAIN authentication over TLS."},
       {ehlo}},
      {"AUTH=PLAIN as one word",
       "220 ready\r\n",
       server_with("250-smtp\r\n250 AUTH=PLAIN\r\n", ""),
       {true, false, "The SMTP server does not offer PLAIN authentication over TLS."},
       {ehlo}},
      {"535 to AUTH",
       "220 ready\r\n",
       server_with(plain, "535 5.7.8 no\r\n"),
       {true, false, kSmtpRejected},
       {ehlo, sasl, "QUIT"}},
      {"554 greeting",
       "554 go away\r\n",
       server_with(plain, ""),
       {false, false, kNotConfirmed},
       {}},
      {"EHLO refused",
       "220 ready\r\n",
       server_with("502 no\r\n", ""),
       {true, false, "The SMTP server rejected the command or credentials."},
       {ehlo}},
      {"over 65,536 bytes in one dialogue",
       "220 ready\r\n",
       server_with(endless_ehlo, ""),
       {true, false, "The server response is too long."},
       {ehlo}},
  };
  for (const Case& c : cases) {
    auto received = std::make_shared<Received>();
    auto server = serve(env, line_script(c.greeting, c.answer, received));
    EXPECT_EQ(probe_mail_server(at("smtp", "smtp.velmora.test", server->port()), "pw"),
              c.expected.check())
        << c.why;
    server.reset();
    EXPECT_EQ(received->lines(), c.commands) << c.why;
  }

  // 101 lines in one reply.
  std::string long_reply;
  // There are 101 continuation lines and a final one, about a thousand bytes in all, so only the
  // line count can trip here; its text names SMTP, unlike the byte limit's.
  for (int i = 0; i < 101; ++i) long_reply += "250-line\r\n";
  auto received = std::make_shared<Received>();
  auto server = serve(
      env, line_script("220 ready\r\n", server_with(long_reply + "250 end\r\n", ""), received));
  EXPECT_EQ(probe_mail_server(at("smtp", "smtp.velmora.test", server->port()), "pw"),
            (MailServerCheck{true, false, "The SMTP response is too long."}));
}

// ---------------------------------------------------------------- POP3

TEST_F(ProbeIntegration, Pop3Dialogues) {
  VELMORA_REQUIRE_MAILENV(env);
  // The answer function answers only USER and PASS; the greeting comes from line_script, and QUIT
  // gets no reply.
  auto pop = [](std::string user_reply, std::string pass_reply) {
    return [=](const std::string& line) -> std::string {
      if (line.starts_with("USER ")) return user_reply;
      if (line.starts_with("PASS ")) return pass_reply;
      return "";
    };
  };
  const std::string user = "USER user@example.test";
  struct Case {
    const char* why;
    std::function<std::string(const std::string&)> answer;
    Expect expected;
    std::vector<std::string> commands;
  };
  // When USER is refused, neither PASS nor QUIT is sent.
  const std::vector<Case> cases = {
      {"signed in", pop("+OK\r\n", "+OK welcome\r\n"), {true, true, ""}, {user, "PASS pw", "QUIT"}},
      {"wrong password",
       pop("+OK\r\n", "-ERR no\r\n"),
       {true, false, kRejected},
       {user, "PASS pw", "QUIT"}},
      {"user refused",
       pop("-ERR who?\r\n", "+OK\r\n"),
       {true, false, "The POP server rejected the username."},
       {user}},
  };
  for (const Case& c : cases) {
    auto received = std::make_shared<Received>();
    auto server = serve(env, line_script("+OK POP3 ready\r\n", c.answer, received));
    // POP3 is probed under the IMAP host name, which the kit's certificate is shown above to
    // accept.
    EXPECT_EQ(probe_mail_server(at("pop3", "imap.velmora.test", server->port()), "pw"),
              c.expected.check())
        << c.why;
    server.reset();
    EXPECT_EQ(received->lines(), c.commands) << c.why;
  }
}

// ---------------------------------------------------------------- limits

TEST_F(ProbeIntegration, SilenceTrickleAndOverlongLines) {
  VELMORA_REQUIRE_MAILENV(env);
  // The short timeouts keep the test quick: 600 ms for each wait on the socket and 1,500 ms for
  // the whole dialogue.
  ProbeOptions quick;
  quick.socket_timeout = 600ms;
  quick.dialogue_time = 1500ms;

  auto silent = serve(env, [](Peer& peer) { peer.wait_closed(); });
  auto started = Clock::now();
  EXPECT_EQ(
      probe_mail_server(at("imap", "imap.velmora.test", silent->port()), std::nullopt, quick),
      (MailServerCheck{false, false,
                       "The connection was interrupted or the server did not respond in time."}));
  // The silent server fails only once the 600 ms socket timeout runs out; 550 ms leaves some room
  // for the clock.
  EXPECT_GE(Clock::now() - started, 550ms);

  // The flag is shared with the server thread so that the trickling can be stopped once the check
  // is done.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // One byte every 100 ms keeps each socket wait under 600 ms, so only the 1,500 ms dialogue limit
  // can end this; the check below requires that within 3 s.
  auto trickle = serve(env, [stop](Peer& peer) {
    peer.write("* OK ");
    while (!*stop && peer.write("x")) std::this_thread::sleep_for(100ms);
  });
  started = Clock::now();
  EXPECT_EQ(
      probe_mail_server(at("imap", "imap.velmora.test", trickle->port()), std::nullopt, quick),
      (MailServerCheck{false, false, "The server response timed out."}));
  EXPECT_LT(Clock::now() - started, 3s);
  *stop = true;

  for (std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    // "* OK " and "\r\n" add 7 bytes, so the greeting is exactly size bytes: 8,192 is accepted,
    // and 8,193 is too long.
    const std::string greeting = "* OK " + std::string(size - 7, 'x') + "\r\n";
    ASSERT_EQ(greeting.size(), size);
    auto server = serve(env, [greeting](Peer& peer) {
      peer.write(greeting);
      peer.wait_closed();
    });
    auto check = probe_mail_server(at("imap", "imap.velmora.test", server->port()), std::nullopt);
    if (size == 8192) {
      EXPECT_EQ(check, (MailServerCheck{true, false, std::nullopt}));
    } else {
      EXPECT_EQ(check, (MailServerCheck{false, false, "The server response is too long."}));
    }
  }

  // The greeting has no line end and the script returns at once, so the probe sees the connection
  // close in the middle of a line.
  auto closing = serve(env, [](Peer& peer) { peer.write("* OK"); });
  EXPECT_EQ(probe_mail_server(at("imap", "imap.velmora.test", closing->port()), std::nullopt),
            (MailServerCheck{false, false, "The server closed the connection."}));
}

// ---------------------------------------------------------------- command

TEST_F(ProbeIntegration, CommandAnswersTheCheckAsJson) {
  VELMORA_REQUIRE_MAILENV(env);
  // The command answers through a callback, so each call waits on a promise that the reply
  // fulfils; the promise is shared so the callback may be copied.
  Runtime runtime;
  auto answer = [&](MailSetup setup, std::optional<std::string> password) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    test_mail_account(runtime, std::move(setup), std::move(password),
                      core::Reply("test_mail_account", [promise](core::Answer a) {
                        // Written with write_ordered, the JSON keeps the field order that the
                        // expected string spells out.
                        promise->set_value(a.ok() ? "ok " + json::write_ordered(a.value())
                                                  : "error " + a.error());
                      }));
    return future.get();
  };
  MailSetup setup = kit_setup(env, env.user());
  EXPECT_EQ(answer(setup, env.password()),
            R"(ok {"incoming":{"reachable":true,"authenticated":true,"error":null},)"
            R"("outgoing":{"reachable":true,"authenticated":true,"error":null}})");
  // A second incoming server is refused with a text before any server is contacted.
  setup.incoming.push_back(setup.incoming[0]);
  EXPECT_EQ(answer(setup, std::nullopt), "error Choose one protocol for incoming mail.");
}

}  // namespace
}  // namespace velmora::mail_setup
