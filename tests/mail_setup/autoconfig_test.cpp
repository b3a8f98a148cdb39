// Autoconfiguration documents: what the reader refuses as a whole, how one
// listed server maps (implicit TLS only, placeholders, authentication) and how
// a setup is assembled and validated. Hand-written documents in fixtures/ show
// the shapes providers publish; short inline ones pin single rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_setup/autoconfig.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {
namespace {

// Reads a fixture by name from the directory that the MAIL_SETUP_FIXTURES macro names, and returns
// the whole file as a string.
std::string fixture(const std::string& name) {
  return testkit::read_file(std::string(MAIL_SETUP_FIXTURES) + "/" + name);
}

// Splits the address at its first '@' into the local part and the domain, with letter case kept,
// and adds a fixed source URL. The default gives "Jan.Kowalski" and "Example.TEST". An address
// without '@' gives the whole string for both parts, because npos + 1 wraps to 0.
AddressContext context(const std::string& address = "Jan.Kowalski@Example.TEST") {
  const auto at = address.find('@');
  return {address, address.substr(0, at), address.substr(at + 1),
          "https://autoconfig.example.test/mail/config-v1.1.xml"};
}

// A document with one provider holding `servers` (raw XML) and a display name.
std::string document(const std::string& servers, const std::string& display = "Example") {
  // The display name goes in unescaped. Tests can therefore pass entity text, a bare ampersand or
  // invalid bytes straight into the document.
  return "<clientConfig><emailProvider id=\"x\"><displayName>" + display + "</displayName>" +
         servers + "</emailProvider></clientConfig>";
}

// With its defaults this builds one implicit-TLS server on port 993 that signs in with the whole
// address and plain authentication. Every argument is pasted in raw, so a host string can close
// one element and open another, as the "hostname twice" case does.
std::string server(
    const std::string& kind, const std::string& type, const std::string& host,
    const std::string& port = "993", const std::string& socket = "SSL",
    const std::string& extra =
        "<username>%EMAILADDRESS%</username><authentication>plain</authentication>") {
  return "<" + kind + " type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port +
         "</port><socketType>" + socket + "</socketType>" + extra + "</" + kind + ">";
}

// Most documents end with this usable SMTP server on 465, so that only the part under test decides
// whether the document is refused or yields nothing.
const std::string kSmtp = server("outgoingServer", "smtp", "smtp.example.test", "465");
const std::string kImap = server("incomingServer", "imap", "imap.example.test");

// The English flag is a process-wide atomic. It is set before each test and cleared after it, so
// it does not carry over into other tests.
class AutoconfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }
};

// The fixture holds elements the mapping does not use. It must still give both incoming servers,
// IMAP first, and each placeholder filled from the address as typed.
TEST_F(AutoconfigTest, ProviderDocumentWithExtraElementsGivesImapThenPop3) {
  auto setup = setup_from_autoconfig(fixture("extra-elements.xml"), context());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->email, "Jan.Kowalski@Example.TEST");
  EXPECT_EQ(setup->provider, "Example Mail");
  EXPECT_EQ(setup->source, "https://autoconfig.example.test/mail/config-v1.1.xml");
  // The two incoming entries come back IMAP first and POP3 second. The POP3 username keeps the
  // capitals of the whole address, while each host name is lower-case.
  ASSERT_EQ(setup->incoming.size(), 2u);
  // Placeholders filled with the address as typed; host names lower-cased.
  EXPECT_EQ(setup->incoming[0],
            (MailServer{"imap", "imap.example.test", 993, "Jan.Kowalski", "password"}));
  // This entry's template used %EMAILADDRESS%, so the whole address lands here unchanged. The IMAP
  // entry above used %EMAILLOCALPART% and got only "Jan.Kowalski".
  EXPECT_EQ(setup->incoming[1],
            (MailServer{"pop3", "pop.example.test", 995, "Jan.Kowalski@Example.TEST", "password"}));
  EXPECT_EQ(setup->outgoing, (MailServer{"smtp", "smtp.example.test", 465,
                                         "Jan.Kowalski@Example.TEST", "password"}));
}

// The fixture lists STARTTLS servers before the implicit-TLS ones. Each kind still yields the
// first server that can be used, here the ones on 993 and 465.
TEST_F(AutoconfigTest, StartTlsServersBeforeUsableOnesArePassedOver) {
  auto setup = setup_from_autoconfig(fixture("starttls-first.xml"), context());
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->incoming.size(), 1u);
  EXPECT_EQ(setup->incoming[0].hostname, "imaps.example.test");
  EXPECT_EQ(setup->incoming[0].port, 993);
  EXPECT_EQ(setup->outgoing.hostname, "smtps.example.test");
  EXPECT_EQ(setup->outgoing.port, 465);

  // Only STARTTLS for incoming mail: nothing, although SMTP is usable.
  EXPECT_FALSE(setup_from_autoconfig(
      document(server("incomingServer", "imap", "imap.example.test", "143", "STARTTLS") + kSmtp),
      context()));
}

// When both methods are listed, OAuth2 is chosen over a password method even in mixed case. The
// outgoing server lists only a password method and maps to "password".
TEST_F(AutoconfigTest, MixedCaseOAuth2WinsOverPasswordCleartext) {
  auto setup = setup_from_autoconfig(fixture("oauth2-mixed-case.xml"), context());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->incoming[0].authentication, "oauth2");
  EXPECT_EQ(setup->outgoing.authentication, "password");
}

// The predefined entities and character references in the fixture are resolved. The provider name
// comes out with a literal ampersand, angle brackets, both quote signs and non-ASCII letters.
TEST_F(AutoconfigTest, ReferencesAreResolvedAndUnknownEntitiesRefuseTheDocument) {
  auto setup = setup_from_autoconfig(fixture("entities.xml"), context());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->provider, "Poczta & Co Łódź <\"'>");
  EXPECT_EQ(setup->incoming[0], (MailServer{"imap", "imap.example.test", 993,
                                            "Jan.Kowalski@Example.TEST", "password"}));

  // An entity declared in the document is never expanded.
  EXPECT_FALSE(read_autoconfig(fixture("unknown-entity.xml")));
  // The reader already refuses this fixture, so building a setup from it also gives nothing. No
  // partial setup is made.
  EXPECT_FALSE(setup_from_autoconfig(fixture("unknown-entity.xml"), context()));
}

// `levels` elements, each inside the one before, below the provider's
// elements (the document and the provider add three levels above them).
std::string nested(int levels) {
  // Opening tags first, then the same number of closing tags. For example, nested(2) gives
  // "<n><n></n></n>".
  std::string out;
  for (int i = 0; i < levels; ++i) out += "<n>";
  for (int i = 0; i < levels; ++i) out += "</n>";
  return out;
}

// Every document in the list below fails read_autoconfig as a whole. This holds even where the
// fault sits in a server that mapping would later drop.
TEST_F(AutoconfigTest, ReaderRefusesTheWholeDocument) {
  // A "web" outgoing server with no socketType element. Added after a usable SMTP server, it still
  // makes the reader refuse the document.
  const std::string web =
      "<outgoingServer type=\"web\"><hostname>w.example.test</hostname>"
      "<port>443</port></outgoingServer>";
  // Each entry pairs a reason with the text. The reason is streamed into the failure message, so a
  // failing case names itself.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"not well-formed", document(kImap + kSmtp).substr(10)},
      {"no root element", "<!-- nothing -->"},
      {"emailProvider as the root", "<emailProvider>" + kImap + kSmtp + "</emailProvider>"},
      {"two providers",
       "<c><emailProvider>" + kImap + kSmtp + "</emailProvider><emailProvider/></c>"},
      {"two roots", document(kImap + kSmtp) + "<other/>"},
      {"text outside the root", document(kImap + kSmtp) + "tail"},
      {"displayName twice", document("<displayName>B</displayName>" + kImap + kSmtp)},
      {"incoming after outgoing", document(kImap + kSmtp + kImap)},
      {"another element inside a run", document(kImap + "<domain>x</domain>" + kImap + kSmtp)},
      {"server without type",
       document("<incomingServer><hostname>a.b</hostname><port>1</port><socketType>SSL</socketType>"
                "</incomingServer>" +
                kSmtp)},
      {"server without hostname",
       document("<incomingServer type=\"imap\"><port>1</port><socketType>SSL</socketType>"
                "</incomingServer>" +
                kSmtp)},
      {"unused server type without socketType", document(kImap + kSmtp + web)},
      {"hostname twice", document(server("incomingServer", "imap",
                                         "a.example.test</hostname><hostname>b.example.test") +
                                  kSmtp)},
      {"username twice", document(server("incomingServer", "imap", "imap.example.test", "993",
                                         "SSL", "<username>a</username><username>b</username>") +
                                  kSmtp)},
      {"authentication in two runs",
       document(server("incomingServer", "imap", "imap.example.test", "993", "SSL",
                       "<authentication>plain</authentication><username>a</username>"
                       "<authentication>plain</authentication>") +
                kSmtp)},
      {"port above 65535",
       document(server("incomingServer", "imap", "i.example.test", "65536") + kSmtp)},
      {"negative port", document(server("incomingServer", "imap", "i.example.test", "-1") + kSmtp)},
      {"port with letters",
       document(server("incomingServer", "imap", "i.example.test", "99a") + kSmtp)},
      {"port of an unused server",
       document(kImap + kSmtp + server("outgoingServer", "x", "a.b", "7e3"))},
      {"unknown entity", document(kImap + kSmtp, "A &nbsp; B")},
      {"bare ampersand", document(kImap + kSmtp, "A & B")},
      {"character reference to NUL", document(kImap + kSmtp, "&#0;")},
      {"attribute given twice",
       "<c a=\"1\" a=\"2\"><emailProvider>" + kImap + kSmtp + "</emailProvider></c>"},
      {"not UTF-8", document(kImap + kSmtp, "\xC5")},
      // 23,000 nested elements (about 160 KB, under the size limit) once
      // overflowed the stack of the recursive checks.
      {"nested 23,000 deep", document(kImap + kSmtp + nested(23'000))},
      {"nested 33 deep", document(kImap + kSmtp + nested(31))},
  };
  // Each refused document is checked on its own. One failure does not stop the rest of the list
  // from being checked.
  for (const auto& [why, text] : refused) {
    EXPECT_FALSE(read_autoconfig(text)) << why;
  }
  // Thirty nested elements under the provider are read, while thirty-one are refused. The depth
  // limit falls between these two documents.
  EXPECT_TRUE(read_autoconfig(document(kImap + kSmtp + nested(30)))) << "32 levels are read";

  // The same servers, both incoming ones first; authentication side by side.
  auto read = read_autoconfig(
      document(kImap +
               server("incomingServer", "imap", "imap2.example.test", " +993 ", "SSL",
                      "<username>u</username><authentication>a</authentication>"
                      "<!-- c --><authentication>b</authentication>") +
               kSmtp));
  // The port " +993 ", with spaces and a plus sign, still reads as 993. The two authentication
  // elements, split only by an XML comment, count as one run and are kept in order. The second
  // IMAP server is kept at this stage; only the setup step drops it.
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->email_provider.incoming.size(), 2u);
  EXPECT_EQ(read->email_provider.incoming[1].port, 993);
  EXPECT_EQ(read->email_provider.incoming[1].authentication, (std::vector<std::string>{"a", "b"}));
}

// map_autoconfig_servers takes one parsed server plus the address context. It returns a
// MailServer, or nothing when the socket, placeholders, user name or authentication rule it out.
TEST_F(AutoconfigTest, MappingOneServer) {
  // why labels the case, in is the parsed server, and out is the expected result, where nullopt
  // means the server is dropped.
  struct Case {
    const char* why;
    XmlServer in;
    std::optional<MailServer> out;
  };
  // Every case shares type "imap" and port 993. Only the host, socket type, user name and
  // authentication list vary between them.
  auto xml = [](std::string host, std::string socket, std::string user,
                std::vector<std::string> auth) {
    return XmlServer{"imap",          std::move(host), 993, std::move(socket),
                     std::move(user), std::move(auth)};
  };
  // The socket type must be exactly "SSL": "ssl", "STARTTLS" and "plain" all drop the server. The
  // %EMAILDOMAIN% placeholder is allowed in the host and is lower-cased there, but
  // %EMAILLOCALPART% in the host drops the server. "PLAIN" in capitals is refused, yet "OAUTH2" in
  // any case is accepted. The listed OAuth host maps to oauth2 even though it only offers an
  // encrypted password.
  const std::vector<Case> cases = {
      {"ssl in lower case", xml("imap.example.test", "ssl", "u", {"plain"}), std::nullopt},
      {"STARTTLS", xml("imap.example.test", "STARTTLS", "u", {"plain"}), std::nullopt},
      {"plain", xml("imap.example.test", "plain", "u", {"plain"}), std::nullopt},
      {"domain placeholder and capitals", xml("Mail.%EMAILDOMAIN%", "SSL", "u", {"plain"}),
       MailServer{"imap", "mail.example.test", 993, "u", "password"}},
      {"local part in the host name", xml("%EMAILLOCALPART%.example.test", "SSL", "u", {"plain"}),
       std::nullopt},
      {"local part", xml("imap.example.test", "SSL", "%EMAILLOCALPART%", {"plain"}),
       MailServer{"imap", "imap.example.test", 993, "Jan.Kowalski", "password"}},
      {"whole address", xml("imap.example.test", "SSL", "%EMAILADDRESS%", {"password-cleartext"}),
       MailServer{"imap", "imap.example.test", 993, "Jan.Kowalski@Example.TEST", "password"}},
      {"domain in the user name", xml("imap.example.test", "SSL", "x@%EMAILDOMAIN%", {"plain"}),
       MailServer{"imap", "imap.example.test", 993, "x@Example.TEST", "password"}},
      {"another placeholder", xml("imap.example.test", "SSL", "%USERNAME%", {"plain"}),
       std::nullopt},
      {"no user name", xml("imap.example.test", "SSL", "", {"plain"}), std::nullopt},
      {"plain in capitals only", xml("imap.example.test", "SSL", "u", {"PLAIN"}), std::nullopt},
      {"encrypted password only", xml("imap.example.test", "SSL", "u", {"password-encrypted"}),
       std::nullopt},
      {"no authentication", xml("imap.example.test", "SSL", "u", {}), std::nullopt},
      {"OAuth-only host", xml("imap.gmail.com", "SSL", "u", {"password-encrypted"}),
       MailServer{"imap", "imap.gmail.com", 993, "u", "oauth2"}},
      {"oauth2 in any case", xml("imap.example.test", "SSL", "u", {"plain", "OAUTH2"}),
       MailServer{"imap", "imap.example.test", 993, "u", "oauth2"}},
  };
  // The mapping result is compared with the expected optional as a whole. A server that should be
  // dropped must come back as nullopt, not as an empty MailServer.
  for (const Case& c : cases) {
    EXPECT_EQ(map_autoconfig_servers(c.in, context()), c.out) << c.why;
  }
  // A percent sign brought in by the address drops the server.
  AddressContext percent = context("a%b@example.test");
  EXPECT_FALSE(map_autoconfig_servers(
      xml("imap.example.test", "SSL", "%EMAILLOCALPART%", {"plain"}), percent));
}

// The setup lists IMAP before POP3, keeps only the first server of each incoming type, and needs
// both an incoming and an outgoing server. A missing display name falls back to the domain, and
// the sizes of the display name, the port and the source are checked.
TEST_F(AutoconfigTest, AssemblyOrderAndValidation) {
  // This POP3 server is placed before IMAP in the document, so the order of the result cannot come
  // from the order of the document.
  const std::string pop3 = server("incomingServer", "pop3", "pop.example.test", "995");
  // IMAP still comes first in the setup, even though POP3 is listed first in the document.
  auto both = setup_from_autoconfig(document(pop3 + kImap + kSmtp), context());
  ASSERT_TRUE(both);
  ASSERT_EQ(both->incoming.size(), 2u);
  EXPECT_EQ(both->incoming[0].protocol, "imap");
  EXPECT_EQ(both->incoming[1].protocol, "pop3");

  // When there are two IMAP servers, only the first listed one is kept, and the second is dropped
  // without an error.
  auto two_imap = setup_from_autoconfig(
      document(kImap + server("incomingServer", "imap", "imap2.example.test") + kSmtp), context());
  ASSERT_TRUE(two_imap);
  ASSERT_EQ(two_imap->incoming.size(), 1u);
  EXPECT_EQ(two_imap->incoming[0].hostname, "imap.example.test");

  // Types are compared exactly.
  EXPECT_FALSE(setup_from_autoconfig(
      document(server("incomingServer", "IMAP", "imap.example.test") + kSmtp), context()));
  // A document with only an incoming server gives no setup, even though the IMAP server on its own
  // maps cleanly.
  EXPECT_FALSE(setup_from_autoconfig(document(kImap), context()));

  // No display name: the domain part as typed.
  auto unnamed = setup_from_autoconfig(document(kImap + kSmtp, ""), context());
  // An empty displayName element counts as absent. The provider falls back to the domain part with
  // its capitals kept.
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->provider, "Example.TEST");
  // Here the emailProvider has no displayName element at all, and the same fallback applies.
  auto missing = setup_from_autoconfig(
      "<c><emailProvider>" + kImap + kSmtp + "</emailProvider></c>", context());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->provider, "Example.TEST");

  // Validation: 200 bytes of display name pass, 201 give nothing; so does a
  // port 0 in a chosen server and an over-long document address.
  EXPECT_TRUE(setup_from_autoconfig(document(kImap + kSmtp, std::string(200, 'a')), context()));
  // Exactly 201 bytes of display name is one over the accepted length, so the whole setup is
  // refused.
  EXPECT_FALSE(setup_from_autoconfig(document(kImap + kSmtp, std::string(201, 'a')), context()));
  // Port 0 passes the reader, which refuses only out-of-range or non-numeric ports. It fails
  // validation once the server is chosen.
  EXPECT_FALSE(setup_from_autoconfig(
      document(server("incomingServer", "imap", "imap.example.test", "0") + kSmtp), context()));
  AddressContext long_source = context();
  long_source.source = "https://x.test/" + std::string(2040, 'a');
  EXPECT_FALSE(setup_from_autoconfig(document(kImap + kSmtp), long_source));
}

}  // namespace
}  // namespace velmora::mail_setup
