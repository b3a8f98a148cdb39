// The parts of discovery, the probes and the account connection that need no
// server: URLs and their query, the MX match and the built-in profile, the
// SASL response, the command's argument checks, the answers' JSON, and the
// saved configurations file with its limits and texts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/storage_lock.hpp"
#include "mail_setup/connection.hpp"
#include "mail_setup/discovery.hpp"
#include "mail_setup/probe.hpp"
#include "mail_setup/saved_accounts.hpp"
#include "platform/fake/fake_services.hpp"
#include "support/json.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {
namespace {

// A valid IMAP and SMTP configuration, using the address as the username on both servers.
MailSetup sample(const std::string& email = "tester@example.test") {
  MailSetup s;
  s.email = email;
  s.provider = "Example";
  s.source = "manual";
  s.incoming = {{"imap", "imap.example.test", 993, email, "password"}};
  s.outgoing = {"smtp", "smtp.example.test", 465, email, "password"};
  return s;
}

class SetupTasksTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }
};

// ---------------------------------------------------------------- discovery

TEST_F(SetupTasksTest, SourcesAndTheirQuery) {
  // The order is fixed: the domain's autoconfig host, then its well-known path, then the provider
  // database for the domain.
  const auto sources = discovery_sources("example.test", "db.example.net");
  EXPECT_EQ(sources, (std::vector<std::string>{
                         "https://autoconfig.example.test/mail/config-v1.1.xml",
                         "https://example.test/.well-known/autoconfig/mail/config-v1.1.xml",
                         "https://db.example.net/v1.1/example.test"}));
  // Only the domain's own URLs get the address query; a space becomes "+", "+" and "@" are
  // percent-encoded, and the case of the letters is kept.
  EXPECT_EQ(with_address_query(sources[0], "Jan Kowalski+x@Example.test", "db.example.net"),
            sources[0] + "?emailaddress=Jan+Kowalski%2Bx%40Example.test");
  EXPECT_EQ(with_address_query(sources[2], "a@example.test", "db.example.net"), sources[2]);
  // "*", "-", ".", "_" and letters pass unchanged, while "~" and "!" are escaped, and é becomes
  // its two UTF-8 bytes.
  EXPECT_EQ(form_encode("a*b-c._~!é"), "a*b-c._%7E%21%C3%A9");
  // The product's database is the public one, reached over HTTPS.
  EXPECT_EQ(discovery_sources("x.test", settings::kProviderDatabaseHost)[2],
            "https://autoconfig.thunderbird.net/v1.1/x.test");
}

TEST_F(SetupTasksTest, ExchangerMatchAndBuiltInProfile) {
  // The match ignores case and trailing dots, but it needs the whole name: a longer name with a
  // known suffix or prefix does not match.
  EXPECT_TRUE(is_profile_exchanger("mx1.hostinger.com"));
  EXPECT_TRUE(is_profile_exchanger("MX2.Hostinger.COM.."));
  EXPECT_FALSE(is_profile_exchanger("mx1.hostinger.com.example.test"));
  EXPECT_FALSE(is_profile_exchanger("amx1.hostinger.com"));
  EXPECT_FALSE(is_profile_exchanger("mail.example.test"));

  // The profile keeps the address exactly as typed and lists two incoming servers, which
  // validation accepts although saving needs only one.
  auto profile = hostinger_profile("Jan@Example.test");
  EXPECT_TRUE(validate_mail_setup(profile));
  EXPECT_EQ(
      serialize_mail_setup(profile),
      R"({"email":"Jan@Example.test","provider":"Hostinger Email","source":"Rekordy MX domeny · profil Hostinger","incoming":[{"protocol":"imap","hostname":"imap.hostinger.com","port":993,"username":"Jan@Example.test","authentication":"password"},{"protocol":"pop3","hostname":"pop.hostinger.com","port":995,"username":"Jan@Example.test","authentication":"password"}],"outgoing":{"protocol":"smtp","hostname":"smtp.hostinger.com","port":465,"username":"Jan@Example.test","authentication":"password"}})");
}

TEST_F(SetupTasksTest, AnInvalidAddressEndsDiscoveryBeforeAnyTraffic) {
  // Name servers that cannot be reached would make a lookup take seconds.
  DiscoveryOptions options;
  // Port 9 on loopback stands for a name server that cannot answer, so a lookup that started would
  // take seconds.
  options.dns_servers = "127.0.0.1:9";
  auto none = discover_account_settings("  no-at-sign.example.test \n", options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Enter a valid email address.");
  // An address that has an "@" but contains a space gets the longer text with an example.
  auto bad = discover_account_settings("a b@example.test", options);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Enter a valid email address, e.g. john.smith@example.com.");
  // With the flag cleared, the same check answers in Polish.
  ui_language::UI_LANGUAGE_ENGLISH.store(false);
  EXPECT_EQ(discover_account_settings("x", options).error(), "Wpisz poprawny adres e-mail.");
}

// ---------------------------------------------------------------- probes

TEST_F(SetupTasksTest, SaslPlainResponse) {
  // The expected strings fix the exact encoding of the response, including for non-ASCII usernames
  // and passwords.
  EXPECT_EQ(encode_sasl_plain("user", "pass"), "AHVzZXIAcGFzcw==");
  EXPECT_EQ(encode_sasl_plain("tęst@example.test", "p ą"), "AHTEmXN0QGV4YW1wbGUudGVzdABwIMSF");
}

TEST_F(SetupTasksTest, TestCommandChecksItsArguments) {
  MailSetup two = sample();
  two.incoming.push_back({"pop3", "pop.example.test", 995, "tester@example.test", "password"});
  MailSetup invalid = sample();
  invalid.incoming[0].port = 0;
  const std::string check = "Check the password. It must not contain line breaks.";
  // An absent password is allowed, but an empty one is refused; 1,024 bytes are allowed and 1,025
  // are not, and CR, LF and NUL anywhere are refused.
  const std::vector<std::tuple<const char*, MailSetup, std::optional<std::string>, std::string>>
      cases = {
          {"valid, no password", sample(), std::nullopt, ""},
          {"1024 bytes", sample(), std::string(1024, 'p'), ""},
          {"invalid setup", invalid, std::nullopt, "Check the server name, port and username."},
          {"two incoming servers", two, std::string("p"), "Choose one protocol for incoming mail."},
          {"empty", sample(), std::string(), check},
          {"1025 bytes", sample(), std::string(1025, 'p'), check},
          {"line feed", sample(), std::string("pass\n"), check},
          {"carriage return", sample(), std::string("pa\rss"), check},
          {"NUL", sample(), std::string("pa\0ss", 5), check},
      };
  for (const auto& [why, setup, password, expected] : cases) {
    // A passing check maps to "", so the table can state success and failure in one column.
    Status s = check_test_arguments(setup, password);
    EXPECT_EQ(s.ok() ? "" : s.error(), expected) << why;
  }
}

TEST_F(SetupTasksTest, CheckAnswerKeepsItsKeyOrder) {
  MailSetupCheck check{{true, false, std::nullopt},
                       {false, false, "Cannot resolve the server in DNS."}};
  EXPECT_EQ(
      json::write_ordered(setup_check_value(check)),
      R"({"incoming":{"reachable":true,"authenticated":false,"error":null},)"
      R"("outgoing":{"reachable":false,"authenticated":false,"error":"Cannot resolve the server in DNS."}})");
}

// ---------------------------------------------------------------- connection

TEST_F(SetupTasksTest, AccountIdAndConnectChecks) {
  // The id is "live:" followed by 64 hexadecimal digits; the next line shows it ignores the case
  // of the address.
  EXPECT_EQ(account_id("Tester@Example.TEST"),
            "live:34e4eb8d23fcac151375484d27365cf160c7a25a2d9df0e4e2528061c0ffb048");
  EXPECT_EQ(account_id("tester@example.test"), account_id("TESTER@EXAMPLE.TEST"));

  MailSetup pop = sample();
  pop.incoming[0] = {"pop3", "pop.example.test", 995, "tester@example.test", "password"};
  MailSetup oauth = sample();
  oauth.outgoing.authentication = "oauth2";
  const std::string enter = "Enter the mailbox password.";
  // The protocol and OAuth checks come before the password check: a POP3 setup with an empty
  // password gets the IMAP text, not the password text.
  const std::vector<std::tuple<const char*, MailSetup, std::string, std::string>> cases = {
      {"1024 bytes", sample(), std::string(1024, 'p'), ""},
      {"POP3 before the password", pop, "",
       "Mail retrieval is currently available over IMAP. Choose IMAP in the account settings."},
      {"OAuth outgoing", oauth, "p",
       "This provider requires OAuth. In this version, connect an IMAP account with a password, "
       "such as Hostinger Email."},
      {"empty", sample(), "", enter},
      {"1025 bytes", sample(), std::string(1025, 'p'), enter},
      {"ending in a line feed", sample(), "secret\n", enter},
  };
  for (const auto& [why, setup, password, expected] : cases) {
    Status s = check_connect_arguments(setup, password);
    EXPECT_EQ(s.ok() ? "" : s.error(), expected) << why;
  }
}

// ---------------------------------------------------------------- saved configurations

class SavedAccountsTest : public SetupTasksTest {
 protected:
  // Members are built in the order they are declared, so temp exists before folders takes its
  // path, and folders exists before app keeps a pointer to it.
  SavedAccountsTest() : folders(temp.path()), app(core::AppServices{.folders = &folders}) {}

  std::filesystem::path file() { return folders.app_data_dir() / "mail-accounts.json"; }
  void write(const std::string& bytes) {
    std::filesystem::create_directories(folders.app_data_dir());
    testkit::write_file(file(), bytes);
  }
  std::string read() { return testkit::read_file(file()); }
  std::string read_command() {
    auto r = read_mail_accounts(app, lock);
    return r ? "ok " + json::write_ordered(*r) : "error " + r.error();
  }
  std::string save(const MailSetup& setup) {
    Status s = save_mail_account(app, setup, lock);
    return s ? "ok" : "error " + s.error();
  }

  // temp must stay the first member declared, or folders would be built from a directory that does
  // not yet exist.
  testkit::TempDir temp;
  platform::fake::FakeFolders folders;
  core::App app;
  core::StorageLock lock;
};

TEST_F(SavedAccountsTest, FirstSaveCreatesTheFileAndSameAddressReplaces) {
  // Reading with no file gives an empty list and creates no directory.
  EXPECT_EQ(read_command(), "ok []");
  EXPECT_FALSE(std::filesystem::exists(folders.app_data_dir()));

  EXPECT_EQ(save(sample("a@example.test")), "ok");
  EXPECT_EQ(read(), serialize_mail_setup_list_pretty({sample("a@example.test")}));
  // On disk the list is written indented by two spaces, while the command returns the compact
  // form.
  EXPECT_TRUE(read().starts_with("[\n  {\n    \"email\": \"a@example.test\",\n"));
  EXPECT_TRUE(read().ends_with("\n  }\n]"));
  EXPECT_EQ(read_command(), "ok [" + serialize_mail_setup(sample("a@example.test")) + "]");

  EXPECT_EQ(save(sample("b@example.test")), "ok");
  // The same address in other letter case replaces the earlier record, and the replacement goes to
  // the end of the list, after b.
  MailSetup again = sample("A@Example.TEST");
  again.provider = "Again";
  EXPECT_EQ(save(again), "ok");
  EXPECT_EQ(read_command(), "ok " + serialize_mail_setup_list({sample("b@example.test"), again}));
  // A save goes through a temporary file, and none is left behind after a success.
  EXPECT_FALSE(std::filesystem::exists(folders.app_data_dir() / "mail-accounts.tmp"));
}

TEST_F(SavedAccountsTest, TwentyConfigurationsAtMost) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(save(sample("user" + std::to_string(i) + "@example.test")), "ok") << i;
  }
  const std::string full = read();
  // The 21st address is refused and the file stays byte for byte as it was.
  EXPECT_EQ(save(sample("user20@example.test")),
            "error You can save up to 20 account configurations.");
  EXPECT_EQ(read(), full);
  // Replacing an existing address, matched regardless of case, does not grow the list, so it is
  // allowed at the limit.
  EXPECT_EQ(save(sample("USER7@example.test")), "ok");
}

TEST_F(SavedAccountsTest, ArgumentChecksComeFirst) {
  MailSetup two = sample();
  two.incoming.push_back({"pop3", "pop.example.test", 995, "tester@example.test", "password"});
  // Saving names the fault with a text that differs from the test command's text for the same
  // fault.
  EXPECT_EQ(save(two), "error Choose the incoming mail protocol.");
  MailSetup bad = sample();
  bad.email = "nobody";
  EXPECT_EQ(save(bad), "error Enter a valid email address.");
  // Refused arguments are caught before the file is touched, so none is created.
  EXPECT_FALSE(std::filesystem::exists(file()));
  two.incoming.pop_back();
  EXPECT_EQ(save(two), "ok");
}

TEST_F(SavedAccountsTest, StoredFileFaults) {
  // Not JSON: saving leaves the file byte for byte; reading says so.
  write("[{\"email\": ");
  EXPECT_EQ(save(sample()), "error Invalid saved account settings. The file has not been changed.");
  EXPECT_EQ(read(), "[{\"email\": ");
  EXPECT_EQ(read_command(), "error Invalid saved account settings.");

  // A password key makes the records unreadable.
  std::string with_password = serialize_mail_setup_list({sample()});
  // The key is placed before "source" in the first record.
  with_password.insert(with_password.find("\"source\""), "\"password\":\"x\",");
  write(with_password);
  EXPECT_EQ(read_command(), "error Invalid saved account settings.");

  // A stored record that fails validation can still be saved next to, but
  // not read back.
  MailSetup zero = sample("zero@example.test");
  zero.incoming[0].port = 0;
  write(serialize_mail_setup_list({zero}));
  // A save still succeeds next to the bad record, but the next read reports that record's
  // validation text.
  EXPECT_EQ(save(sample()), "ok");
  EXPECT_EQ(read_command(), "error Check the server name, port and username.");

  // 131,072 bytes are read, one more is too large for both commands.
  std::string list = serialize_mail_setup_list({sample()});
  // The trailing spaces are JSON whitespace, so exactly 131,072 bytes read as the one record,
  // which the command returns compact.
  write(list + std::string(131072 - list.size(), ' '));
  EXPECT_EQ(read_command(), "ok " + list);
  // One byte more is refused by both commands before any parsing.
  write(list + std::string(131073 - list.size(), ' '));
  EXPECT_EQ(read_command(), "error The account settings file is too large.");
  EXPECT_EQ(save(sample()), "error The account settings file is too large.");
}

TEST_F(SavedAccountsTest, LockAndFileSystemFailures) {
  // A temporary file left by a failed move is overwritten by the next save.
  write("[]");
  testkit::write_file(folders.app_data_dir() / "mail-accounts.tmp", "left over");
  EXPECT_EQ(save(sample()), "ok");
  EXPECT_FALSE(std::filesystem::exists(folders.app_data_dir() / "mail-accounts.tmp"));

  // A final name that cannot be read as a file.
  std::filesystem::remove(file());
  // The final name is a directory, so the save fails while reading the current file.
  std::filesystem::create_directories(file() / "inside");
  EXPECT_EQ(save(sample()), "error Could not read the account settings.");
  std::filesystem::remove_all(file());

  // A holder that failed inside leaves the lock unusable for these commands.
  try {
    // The exception is thrown while the guard is held, so the guard is destroyed during stack
    // unwinding.
    auto guard = lock.lock();
    throw 1;
  } catch (int) {
  }
  // Both commands report failure instead of going on without the lock.
  EXPECT_EQ(save(sample()), "error Could not save the account settings.");
  EXPECT_EQ(read_command(), "error Could not read the account settings.");
}

TEST_F(SavedAccountsTest, DirectoryThatCannotBeCreated) {
  // Root can write into a directory it has made read-only, so the failure below would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  // Here appdata is the parent of the data directory, and the mode 0500 set on the next line keeps
  // anyone from creating entries in it.
  std::filesystem::create_directories(temp.path() / "appdata");
  ::chmod((temp.path() / "appdata").c_str(), 0500);
  EXPECT_EQ(save(sample()), "error Could not create the settings directory.");
  // Reading needs no directory: a missing file reads as an empty list.
  EXPECT_EQ(read_command(), "ok []");
  ::chmod((temp.path() / "appdata").c_str(), 0700);
}

}  // namespace
}  // namespace velmora::mail_setup
