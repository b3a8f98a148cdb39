// The account record: its readers, its two written forms (the compact one is
// pinned byte for byte, since the password entry is named after its digest),
// its validation texts and the password functions over an in-memory store.

#include <gtest/gtest.h>

#include <functional>

#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_setup/commands.hpp"
#include "platform/fake/fake_services.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_account {
namespace {

// The compact written form of sample(), pinned byte for byte. Keys come in the order email,
// provider, source, incoming, outgoing, servers are written as objects, and there is no
// whitespace. The credential entry name is derived from these bytes.
const char* const kCompact =
    R"({"email":"tester@example.test","provider":"Example","source":"manual","incoming":[{"protocol":"imap","hostname":"imap.example.test","port":993,"username":"tester@example.test","authentication":"password"}],"outgoing":{"protocol":"smtp","hostname":"smtp.example.test","port":465,"username":"tester@example.test","authentication":"password"}})";

// The account record matching kCompact field by field. The braced server values give protocol,
// hostname, port, username and authentication in that order.
MailSetup sample() {
  MailSetup s;
  s.email = "tester@example.test";
  s.provider = "Example";
  s.source = "manual";
  s.incoming = {{"imap", "imap.example.test", 993, "tester@example.test", "password"}};
  s.outgoing = {"smtp", "smtp.example.test", 465, "tester@example.test", "password"};
  return s;
}

// Turns English texts on for each test and off after it, so the Polish checks inside some tests do
// not carry into the next.
class MailSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }
};

TEST_F(MailSetupTest, ReadsBothFormsAndRefusesAnythingElse) {
  auto object = parse_mail_setup(kCompact);
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, sample());

  // Keys in another order, servers in array form, blanks around the value.
  auto reordered = parse_mail_setup(
      R"(  {"outgoing":["smtp","smtp.example.test",465,"tester@example.test","password"],
    "incoming":[["imap","imap.example.test",993,"tester@example.test","password"]],
    "source":"manual","provider":"Example","email":"tester@example.test"} )");
  // The reader accepts keys in any order, a server as a five-value array and whitespace around the
  // value, and yields the same record.
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(*reordered, sample());

  // The whole record may also be a five-value array in field order, with its servers in either
  // form.
  auto array = parse_mail_setup(R"(["tester@example.test","Example","manual",
    [{"protocol":"imap","hostname":"imap.example.test","port":993,"username":"tester@example.test","authentication":"password"}],
    ["smtp","smtp.example.test",465,"tester@example.test","password"]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, sample());

  // Port 0 and an empty server list are read; validation refuses them later.
  std::string zero = kCompact;
  // Replaces the first 993, which is the incoming port, with 0.
  zero.replace(zero.find("993"), 3, "0");
  // The reader checks only type and range here; a zero port is left to validate_mail_setup, which
  // answers with the server text.
  ASSERT_TRUE(parse_mail_setup(zero));
  EXPECT_EQ(parse_mail_setup(zero)->incoming[0].port, 0);

  // Builds a variant of kCompact with the first occurrence of from replaced by to. If from is
  // absent, the test is flagged before replace is reached with npos.
  auto with = [](std::string from, std::string to) {
    std::string text = kCompact;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  // Each of these texts must be refused. The object form needs exactly the five keys, spelled as
  // written and each present once. Ports must be integer numbers from 0 to 65535 in plain
  // notation, and provider must be a string. Servers must be objects or arrays of the right shape,
  // the array form needs exactly five values, and nothing may follow the single value.
  const std::vector<std::string> refused = {
      with(R"("source":"manual",)", R"("source":"manual","password":"x",)"),    // a sixth key
      with(R"("provider":"Example",)", ""),                                     // a key missing
      with(R"("provider")", R"("Provider")"),                                   // another case
      with(R"("source":"manual",)", R"("source":"manual","source":"again",)"),  // a key twice
      with(R"("port":993)", R"("port":65536)"),
      with(R"("port":993)", R"("port":-1)"),
      with(R"("port":993)", R"("port":993.0)"),
      with(R"("port":993)", R"("port":9.93e2)"),
      with(R"("port":993)", R"("port":"993")"),
      with(R"("provider":"Example")", R"("provider":null)"),
      with(R"("incoming":[)", R"("incoming":{"x":)"),
      with(R"("protocol":"imap",)", ""),
      R"(["tester@example.test","Example","manual",[]])",       // four values
      R"(["tester@example.test","Example","manual",[],{},1])",  // six values
      std::string(kCompact) + " x",
      std::string(kCompact) + std::string(kCompact),
      "\"tester@example.test\"",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_mail_setup(text)) << text;
  }
  // 65535 is the largest accepted port, and it is read as is.
  std::string max_port = with(R"("port":993)", R"("port":65535)");
  ASSERT_TRUE(parse_mail_setup(max_port));
  EXPECT_EQ(parse_mail_setup(max_port)->incoming[0].port, 65535);

  // A command's `setup` argument goes through the same reader.
  using Arg = core::ArgConverter<MailSetup>;
  // The converter returns a variant holding the record at index 0 or a text at index 1. The first
  // refused text, with its extra password key, gives the unknown-key message.
  auto arg = Arg::convert(json::Json::parse(kCompact));
  ASSERT_EQ(arg.index(), 0u);
  EXPECT_EQ(std::get<0>(arg), sample());
  auto refused_arg = Arg::convert(json::Json::parse(refused.front()));
  ASSERT_EQ(refused_arg.index(), 1u);
  EXPECT_EQ(std::get<1>(refused_arg), "unknown key `password` in an account setup");

  // A list is a JSON array of records; a single record object is not accepted as a list.
  auto list = parse_mail_setup_list(std::string("[") + kCompact + "," + kCompact + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(parse_mail_setup_list(kCompact));
}

TEST_F(MailSetupTest, CompactFormIsByteStable) {
  EXPECT_EQ(serialize_mail_setup(sample()), kCompact);
  // Written, read back and written again: the same bytes.
  EXPECT_EQ(serialize_mail_setup(*parse_mail_setup(serialize_mail_setup(sample()))), kCompact);

  // A provider containing a quote, a backslash, the five named control escapes, other C0 controls,
  // DEL, slashes, non-ASCII letters and the two-byte character U+0085.
  MailSetup odd = sample();
  odd.provider = "Q\"uote \\ tab\t nl\n cr\r bs\b ff\f \x01 \x1f del\x7f /solidus/ ąę\xc2\x85";
  std::string written = serialize_mail_setup(odd);
  EXPECT_NE(written.find(R"("provider":"Q\"uote \\ tab\t nl\n cr\r bs\b ff\f \u0001 \u001f del)"
                         "\x7f /solidus/ ąę\xc2\x85\""),
            std::string::npos)
      << written;
  // Reading the escaped text restores the exact bytes, and writing them again gives the same text.
  auto back = parse_mail_setup(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->provider, odd.provider);
  EXPECT_EQ(serialize_mail_setup(*back), written);

  // An empty list is written as [], and two records are joined by one comma with no spaces.
  EXPECT_EQ(serialize_mail_setup_list({}), "[]");
  EXPECT_EQ(serialize_mail_setup_list({sample(), sample()}),
            std::string("[") + kCompact + "," + kCompact + "]");
}

// The pretty form indents by two spaces, puts a space after each colon, keeps the key order of the
// compact form and writes servers as objects.
TEST_F(MailSetupTest, PrettyFormForTheSavedConfigurations) {
  MailSetup s = sample();
  s.incoming.push_back({"pop3", "pop.example.test", 995, "tester", "password"});
  const char* expected = R"([
  {
    "email": "tester@example.test",
    "provider": "Example",
    "source": "manual",
    "incoming": [
      {
        "protocol": "imap",
        "hostname": "imap.example.test",
        "port": 993,
        "username": "tester@example.test",
        "authentication": "password"
      },
      {
        "protocol": "pop3",
        "hostname": "pop.example.test",
        "port": 995,
        "username": "tester",
        "authentication": "password"
      }
    ],
    "outgoing": {
      "protocol": "smtp",
      "hostname": "smtp.example.test",
      "port": 465,
      "username": "tester@example.test",
      "authentication": "password"
    }
  }
])";
  EXPECT_EQ(serialize_mail_setup_list_pretty({s}), expected);
  EXPECT_EQ(serialize_mail_setup_list_pretty({}), "[]");
  // An empty incoming list is written on one line as [] rather than as an opened block.
  MailSetup empty = sample();
  empty.incoming.clear();
  EXPECT_NE(serialize_mail_setup_list_pretty({empty}).find("\"incoming\": [],\n"),
            std::string::npos);
  // The pretty text reads back through the same list reader into equal records.
  auto back = parse_mail_setup_list(serialize_mail_setup_list_pretty({s, sample()}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<MailSetup>{s, sample()}));
}

TEST_F(MailSetupTest, HostNameRule) {
  for (const char* good : {"imap.example.test", "IMAP.Example.TEST", "a.b", "1.2.3", "1.2.3.4.5",
                           "256.1.1.1", "01.2.3.4", "xn--wysane-3cb.pl", "a-b.c-d"}) {
    EXPECT_TRUE(is_valid_host_name(good)) << good;
  }
  // A label may have 63 characters; 64 is refused.
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(is_valid_host_name(label63 + ".test"));
  // Also refused: a single label, underscores, empty labels (including a leading or trailing dot),
  // hyphens at a label's edge, IPv6 text, spaces, non-ASCII letters and the empty string.
  for (const std::string& bad :
       {std::string("localhost"), std::string("under_score.test"), label64 + ".test",
        std::string("a..b"), std::string(".a.b"), std::string("a.b."), std::string("-a.b"),
        std::string("a-.b"), std::string("1.2.3.4"), std::string("255.255.255.255"),
        std::string("0.0.0.0"), std::string("::1"), std::string("a b.c"), std::string("ł.pl"),
        std::string("")}) {
    EXPECT_FALSE(is_valid_host_name(bad)) << bad;
  }
  // Four labels of 63, 63, 63 and 61 characters plus three dots make 253 bytes, which is accepted.
  // One more character is refused, although the last label would then be only 62.
  std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                          std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(long_name.size(), 253u);
  EXPECT_TRUE(is_valid_host_name(long_name));
  EXPECT_FALSE(is_valid_host_name(long_name + "c"));
}

TEST_F(MailSetupTest, AddressRule) {
  const std::string short_text = "Enter a valid email address.";
  const std::string long_text = "Enter a valid email address, e.g. john.smith@example.com.";
  // On success the validator returns the domain part with its case kept.
  auto ok = validate_email_address("Jan.Kowalski+x@Example.PL");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "Example.PL");
  EXPECT_TRUE(validate_email_address("\"odd,\"@example.test"));
  // A text without an @ gets the short message; every other failure gets the message with the
  // example.
  EXPECT_EQ(validate_email_address("no-at-sign").error(), short_text);
  for (const std::string& bad :
       {std::string("a@b@example.test"), std::string("a b@example.test"),
        std::string(65, 'a') + "@example.test", std::string("@example.test"),
        std::string("a@localhost"), std::string("a@example.test."), std::string("ł@example.test"),
        std::string("a\t@example.test")}) {
    EXPECT_EQ(validate_email_address(bad).error(), long_text) << bad;
  }
  // A local part of 64 bytes passes; the 65-byte one is refused above.
  EXPECT_TRUE(validate_email_address(std::string(64, 'a') + "@example.test"));
  // 254 bytes can pass, 255 cannot.
  std::string domain =
      std::string(60, 'd') + "." + std::string(60, 'd') + "." + std::string(60, 'd') + ".";
  std::string local(64, 'l');
  std::string addr = local + "@" + domain;
  addr += std::string(254 - addr.size(), 'x');
  ASSERT_EQ(addr.size(), 254u);
  EXPECT_TRUE(validate_email_address(addr)) << addr;
  // 255 bytes are refused even though every label stays within 63.
  EXPECT_EQ(validate_email_address(addr + "x").error(), long_text);

  ui_language::UI_LANGUAGE_ENGLISH.store(false);
  // In Polish, x has no @ and gets the short text, while x@y fails on its single-label domain and
  // gets the long one.
  EXPECT_EQ(validate_email_address("x").error(), "Wpisz poprawny adres e-mail.");
  EXPECT_EQ(validate_email_address("x@y").error(),
            "Wpisz poprawny adres e-mail, np. jan.kowalski@example.com.");
}

// Each case edits a fresh sample and expects either success or the text of the first failing
// check. The address is checked before the rest of the record, and the server fields before the
// protocol.
TEST_F(MailSetupTest, ValidationOrderAndTexts) {
  const std::string config = "Invalid account configuration.";
  const std::string server = "Check the server name, port and username.";
  const std::string protocol = "Invalid mail protocol.";
  struct Case {
    const char* what;
    std::function<void(MailSetup&)> change;
    std::string expected;  // "" = passes
  };
  const std::vector<Case> cases = {
      {"sample", [](MailSetup&) {}, ""},
      {"bad address first",
       [](MailSetup& s) {
         s.email = "x";
         s.incoming.clear();
       },
       "Enter a valid email address."},
      {"no incoming", [](MailSetup& s) { s.incoming.clear(); }, config},
      {"three incoming",
       [](MailSetup& s) {
         MailServer first = s.incoming[0];
         // Grows the list to three by copying the first server. One or two incoming servers pass,
         // and three do not.
         s.incoming.resize(3, first);
       },
       config},
      {"two imap", [](MailSetup& s) { s.incoming.push_back(s.incoming[0]); }, ""},
      {"provider 200", [](MailSetup& s) { s.provider = std::string(200, 'p'); }, ""},
      {"provider 201", [](MailSetup& s) { s.provider = std::string(201, 'p'); }, config},
      {"provider 100 two-byte letters",
       [](MailSetup& s) {
         // 100 two-byte letters make 200 bytes, which passes; the 200 and 201 single-byte cases
         // mark the edge.
         s.provider.clear();
         for (int i = 0; i < 100; ++i) s.provider += "ł";
       },
       ""},
      {"source 2048", [](MailSetup& s) { s.source = std::string(2048, 's'); }, ""},
      {"source 2049", [](MailSetup& s) { s.source = std::string(2049, 's'); }, config},
      {"port 0", [](MailSetup& s) { s.incoming[0].port = 0; }, server},
      {"port 65535", [](MailSetup& s) { s.outgoing.port = 65535; }, ""},
      {"username 254", [](MailSetup& s) { s.incoming[0].username = std::string(254, 'u'); }, ""},
      {"username 255", [](MailSetup& s) { s.incoming[0].username = std::string(255, 'u'); },
       server},
      {"username empty", [](MailSetup& s) { s.outgoing.username.clear(); }, server},
      {"username tab", [](MailSetup& s) { s.incoming[0].username = "a\tb"; }, server},
      {"username DEL", [](MailSetup& s) { s.incoming[0].username = "a\x7f"; }, server},
      {"username C1 0x85", [](MailSetup& s) { s.incoming[0].username = "a\xc2\x85"; }, server},
      {"username accents", [](MailSetup& s) { s.incoming[0].username = "zażółć"; }, ""},
      {"authentication case", [](MailSetup& s) { s.incoming[0].authentication = "Password"; },
       server},
      {"oauth2", [](MailSetup& s) { s.outgoing.authentication = "oauth2"; }, ""},
      {"bad host", [](MailSetup& s) { s.outgoing.hostname = "localhost"; }, server},
      {"IMAP upper case", [](MailSetup& s) { s.incoming[0].protocol = "IMAP"; }, protocol},
      {"server before protocol",
       [](MailSetup& s) {
         // Protocol and port are both wrong here, and the server text wins.
         s.incoming[0].protocol = "IMAP";
         s.incoming[0].port = 0;
       },
       server},
      {"outgoing imap", [](MailSetup& s) { s.outgoing.protocol = "imap"; }, protocol},
      {"incoming smtp", [](MailSetup& s) { s.incoming[0].protocol = "smtp"; }, protocol},
      {"pop3", [](MailSetup& s) { s.incoming[0].protocol = "pop3"; }, ""},
  };
  for (const Case& c : cases) {
    MailSetup s = sample();
    c.change(s);
    auto r = validate_mail_setup(s);
    if (c.expected.empty()) {
      // On an unexpected failure, the message shows the case name and the error text.
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    } else {
      EXPECT_FALSE(r) << c.what;
      // The text is read only on failure, so error() is never called on a success.
      if (!r) {
        EXPECT_EQ(r.error(), c.expected) << c.what;
      }
    }
  }
  // The same three kinds of text, now in Polish.
  ui_language::UI_LANGUAGE_ENGLISH.store(false);
  MailSetup s = sample();
  s.incoming.clear();
  EXPECT_EQ(validate_mail_setup(s).error(), "Nieprawidłowa konfiguracja konta.");
  s = sample();
  s.incoming[0].port = 0;
  EXPECT_EQ(validate_mail_setup(s).error(), "Sprawdź nazwę serwera, port i login.");
  s = sample();
  s.outgoing.protocol = "pop3";
  EXPECT_EQ(validate_mail_setup(s).error(), "Nieprawidłowy protokół poczty.");
}

// Exact lower-case gmail.com, googlemail.com, outlook.com and hotmail.com match, as do their
// subdomains. Case changes, a trailing dot, a look-alike prefix or an extra suffix do not.
TEST_F(MailSetupTest, OAuthOnlyHosts) {
  for (const char* yes : {"gmail.com", "imap.gmail.com", "googlemail.com", "smtp.googlemail.com",
                          "outlook.com", "imap-mail.outlook.com", "hotmail.com", "x.hotmail.com"}) {
    EXPECT_TRUE(requires_oauth_provider(yes)) << yes;
  }
  for (const char* no : {"notgmail.com", "GMAIL.COM", "imap.Gmail.com", "gmail.com.", "gmail.co",
                         "outlook.com.evil.test", "example.test", ""}) {
    EXPECT_FALSE(requires_oauth_provider(no)) << no;
  }
}

TEST_F(MailSetupTest, CredentialEntryNameIsPinnedToTheCompactBytes) {
  auto name = credential_entry_name(sample());
  ASSERT_TRUE(name);
  // SHA-256 of kCompact, computed outside this code base.
  EXPECT_EQ(*name, "mail-53a07908d195caec99ee6ef8a21eb436aac7fbc6ab78310a7e31b698043c13d9");
  // The name is "mail-" followed by 64 hexadecimal digits: 5 + 64 = 69 characters.
  EXPECT_EQ(name->size(), 69u);

  // A trailing space in source, a capital letter in the email and another port each change the
  // compact bytes, and so the name, with no normalization first.
  MailSetup other_source = sample();
  other_source.source = "manual ";
  MailSetup other_case = sample();
  other_case.email = "Tester@example.test";
  MailSetup other_port = sample();
  other_port.incoming[0].port = 143;
  for (const MailSetup& s : {other_source, other_case, other_port}) {
    auto n = credential_entry_name(s);
    ASSERT_TRUE(n);
    EXPECT_NE(*n, *name);
    EXPECT_EQ(n->size(), 69u);
  }

  // Invalid UTF-8 in a field means no name can be made, and the generic settings text is returned.
  MailSetup broken = sample();
  broken.provider = "\xff\xfe";
  EXPECT_EQ(credential_entry_name(broken).error(), "Invalid account settings.");
}

TEST_F(MailSetupTest, PasswordsInTheStoreAndTheirTexts) {
  platform::fake::MemoryCredentialStore store;
  const std::string name = *credential_entry_name(sample());
  const std::string missing =
      "The password is missing from the system store. Open Add account and connect the mailbox "
      "again.";

  // Before any save, the entry reads as missing.
  EXPECT_EQ(read_account_password(&store, name).error(), missing);
  ASSERT_TRUE(save_account_password(&store, name, "first"));
  // Saving twice under one name replaces the secret, and the store keeps one entry.
  ASSERT_TRUE(save_account_password(&store, name, "zażółć \"gęślą\""));
  EXPECT_EQ(store.size(), 1u);
  auto read = read_account_password(&store, name);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->view(), "zażółć \"gęślą\"");
  // The raw lookup under the service and the entry name returns the password exactly as saved.
  EXPECT_EQ(store.lookup("pl.quon.mail", name).secret, "zażółć \"gęślą\"");

  // A setup that differs only in its source names another entry.
  MailSetup other = sample();
  other.source = "discovered";
  EXPECT_EQ(read_account_password(&store, *credential_entry_name(other)).error(), missing);

  // Every read failure is the one text; every store failure its own.
  ASSERT_TRUE(save_account_password(&store, name, std::string("\xff", 1)));
  EXPECT_EQ(read_account_password(&store, name).error(), missing);
  store.fail_with("locked");
  EXPECT_EQ(read_account_password(&store, name).error(), missing);
  EXPECT_EQ(save_account_password(&store, name, "x").error(),
            "Could not save the password in the system store. The account was not connected.");
  store.fail_with("");

  // A null store, a name that is too short and a name whose prefix is not lower-case mail- are all
  // reported as an unavailable store.
  const std::string unavailable = "The system credential store is unavailable.";
  EXPECT_EQ(read_account_password(nullptr, name).error(), unavailable);
  EXPECT_EQ(save_account_password(&store, "mail-short", "x").error(), unavailable);
  // Only the prefix changes; the 64 digits after it stay the same.
  EXPECT_EQ(open_credential_entry(&store, "MAIL-" + name.substr(5)).error(), unavailable);
  EXPECT_TRUE(open_credential_entry(&store, name));

  ui_language::UI_LANGUAGE_ENGLISH.store(false);
  EXPECT_EQ(read_account_password(&store, "x").error(),
            "Systemowy magazyn haseł jest niedostępny.");
  EXPECT_EQ(read_account_password(&store, *credential_entry_name(other)).error(),
            "Brak hasła w magazynie systemowym. Otwórz Dodaj konto i połącz skrzynkę ponownie.");
}

// take empties the source string, and a moved-from SecretText is empty after both move
// construction and move assignment.
TEST(SecretText, MovesAndWipes) {
  std::string source = "short";
  SecretText a = SecretText::take(source);
  EXPECT_EQ(source, "");
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "short");
  SecretText c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.view(), "short");
}

}  // namespace
}  // namespace velmora::mail_account
