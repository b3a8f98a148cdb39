// The parts of the IMAP session and the folder map that need no server: the
// account check, the credential key, the SMTP settings, the folder rules,
// folder-name quoting and the stored message reference.

#include <gtest/gtest.h>

#include <functional>

#include "mail_engine/folders.hpp"
#include "mail_engine/imap_session.hpp"
#include "platform/fake/fake_services.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {
namespace {

using net::imap::ListEntry;

// Checks, without any network, what the IMAP session and folder code decide from values alone. It
// covers which account setups are served, the credential key and stored password lookup, the SMTP
// settings built from a setup, how LIST entries map to folder roles, how folder names are quoted,
// and how a stored record's remote reference is read. account() is the valid base setup each case
// edits one field of. EngineTest forces English texts so the expected strings compare exactly.
// Most tests are table-driven, with the case name streamed into each failure message.
MailSetup account() {
  MailSetup s;
  s.email = "tester@example.test";
  s.provider = "Test";
  s.source = "manual";
  s.incoming = {{"imap", "imap.example.test", 993, "tester@example.test", "password"}};
  s.outgoing = {"smtp", "smtp.example.test", 465, "tester@example.test", "password"};
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH.store(false); }
};

TEST_F(EngineTest, ServesOnlyImapAccountsWithPasswords) {
  const std::string imap_only =
      "Mail retrieval is currently available over IMAP. Choose IMAP in the account settings.";
  const std::string oauth =
      "This provider requires OAuth. In this version, connect an IMAP account with a password, "
      "such as Hostinger Email.";
  struct Case {
    const char* what;
    std::function<void(MailSetup&)> change;
    std::string expected;
  };
  // An empty expected string means the check must pass. Each other case changes one field of the
  // base setup and names the refusal text it must produce.
  const std::vector<Case> cases = {
      {"imap with passwords", [](MailSetup&) {}, ""},
      {"invalid setup", [](MailSetup& s) { s.incoming[0].port = 0; },
       "Check the server name, port and username."},
      {"pop3", [](MailSetup& s) { s.incoming[0].protocol = "pop3"; }, imap_only},
      {"imap and pop3",
       [](MailSetup& s) {
         s.incoming.push_back({"pop3", "pop.example.test", 995, "tester", "password"});
       },
       imap_only},
      {"two imap", [](MailSetup& s) { s.incoming.push_back(s.incoming.front()); }, imap_only},
      {"oauth2 outgoing", [](MailSetup& s) { s.outgoing.authentication = "oauth2"; }, oauth},
      {"oauth2 incoming", [](MailSetup& s) { s.incoming[0].authentication = "oauth2"; }, oauth},
      {"gmail host", [](MailSetup& s) { s.incoming[0].hostname = "imap.gmail.com"; }, oauth},
      {"outlook smtp", [](MailSetup& s) { s.outgoing.hostname = "smtp-mail.outlook.com"; }, oauth},
  };
  for (const Case& c : cases) {
    MailSetup s = account();
    c.change(s);
    auto r = check_imap_protocol(s);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.what;
    } else {
      // A passing check is printed as "(passed)", so an unexpected pass shows in the failure
      // message instead of calling error() on a success.
      EXPECT_EQ(r ? std::string("(passed)") : r.error(), c.expected) << c.what;
    }
  }
  // The check runs before any network use.
  MailSetup pop = account();
  pop.incoming[0].protocol = "pop3";
  // The host here is not reachable in this test; getting the protocol text shows the check ran
  // before any connection was attempted.
  EXPECT_EQ(connect_imap_session(pop, "x").error(), imap_only);

  // With English off, the same refusal comes in Polish; TearDown restores the flag afterwards.
  ui_language::UI_LANGUAGE_ENGLISH.store(false);
  EXPECT_EQ(check_imap_protocol(pop).error(),
            "Pobieranie wiadomości jest obecnie dostępne przez IMAP. Wybierz IMAP w konfiguracji "
            "konta.");
}

TEST_F(EngineTest, FixedConnectionValues) {
  // These pin the defaults: at most four addresses, a 5 s connect timeout, a 25 s I/O timeout,
  // 8192-byte buffers and no injected resolver.
  ConnectOptions defaults;
  EXPECT_EQ(defaults.tls.max_addresses, 4u);
  EXPECT_EQ(defaults.tls.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults.tls.io_timeout, std::chrono::seconds(25));
  EXPECT_EQ(defaults.tls.buffer_size, 8192u);
  EXPECT_FALSE(defaults.resolver);
}

TEST_F(EngineTest, CredentialKeyAndStoredPassword) {
  // read_account_settings yields the credential entry name for the setup. Changing only source
  // changes the key, so a password saved under one setup is not found for the other.
  auto key = read_account_settings(account());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, *mail_account::credential_entry_name(account()));
  MailSetup other = account();
  other.source = "discovered";
  EXPECT_NE(*read_account_settings(other), *key);

  platform::fake::MemoryCredentialStore store;
  ASSERT_TRUE(mail_account::save_account_password(&store, *key, "sekret"));
  // The password comes back from the store under the key of the same setup; for other the lookup
  // fails with the missing-password text.
  auto password = load_account_credentials(&store, account());
  ASSERT_TRUE(password);
  EXPECT_EQ(password->view(), "sekret");
  EXPECT_EQ(load_account_credentials(&store, other).error(),
            "The password is missing from the system store. Open Add account and connect the "
            "mailbox again.");
}

TEST_F(EngineTest, SmtpTransportSettingsNeedNoNetwork) {
  MailSetup s = account();
  // The host is unresolvable, yet the transport is built, which shows open_smtp_transport only
  // assembles settings and opens no connection.
  s.outgoing.hostname = "unreachable.invalid.example";
  s.outgoing.port = 2465;
  s.outgoing.username = "sender";
  auto t = open_smtp_transport(s, "hasło");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->host, "unreachable.invalid.example");
  EXPECT_EQ(t->port, 2465);
  EXPECT_EQ(t->username, "sender");
  EXPECT_EQ(t->password.view(), "hasło");
  EXPECT_EQ(t->timeout, std::chrono::seconds(25));
  EXPECT_EQ(t->tls.io_timeout, std::chrono::seconds(25));

  // A host with an embedded NUL, kept by the explicit length of 8, is refused with the
  // encrypted-SMTP text.
  s.outgoing.hostname = std::string("bad\0host", 8);
  EXPECT_EQ(open_smtp_transport(s, "x").error(), "Cannot start an encrypted SMTP connection.");
  EXPECT_EQ(read_saved_message().text, "Invalid saved message data.");
}

// Builds LIST entries with "/" as the hierarchy delimiter for every name.
std::vector<ListEntry> mailboxes(
    std::vector<std::pair<std::vector<std::string>, std::string>> list) {
  std::vector<ListEntry> out;
  for (auto& [attributes, name] : list) out.push_back(ListEntry{attributes, "/", name});
  return out;
}

// The table covers the mapping rules. INBOX is always mapped as "INBOX", even when the server
// spells it "Inbox". An attribute beats a name. Among attributes the later one wins, and \All
// counts as archive unless a later \Archive follows; among names the first match wins. \Noselect
// entries are skipped. Only the last part of a path is matched. Matching ignores ASCII case, but
// modified UTF-7 is not decoded and Polish capitals are not folded.
TEST_F(EngineTest, FolderMapRules) {
  struct Case {
    const char* what;
    std::vector<ListEntry> list;
    FolderMap expected;
  };
  const std::vector<Case> cases = {
      {"empty answer", {}, {{"inbox", "INBOX"}}},
      {"names only, dotted",
       mailboxes({{{}, "INBOX"},
                  {{}, "INBOX.Sent"},
                  {{}, "INBOX.Trash"},
                  {{}, "INBOX.Junk"},
                  {{}, "INBOX.Archive"}}),
       {{"inbox", "INBOX"},
        {"sent", "INBOX.Sent"},
        {"trash", "INBOX.Trash"},
        {"spam", "INBOX.Junk"},
        {"archive", "INBOX.Archive"}}},
      {"attribute beats name",
       mailboxes({{{}, "Trash"}, {{"\\Trash"}, "Bin"}}),
       {{"inbox", "INBOX"}, {"trash", "Bin"}}},
      {"last attribute wins, first name wins",
       mailboxes(
           {{{"\\Sent"}, "Sent A"}, {{"\\SENT"}, "Sent B"}, {{}, "Kosz"}, {{}, "Deleted Items"}}),
       {{"inbox", "INBOX"}, {"sent", "Sent B"}, {"trash", "Kosz"}}},
      {"two names",
       mailboxes({{{}, "Sent"}, {{}, "Sent Items"}}),
       {{"inbox", "INBOX"}, {"sent", "Sent"}}},
      {"all is archive unless a later archive",
       mailboxes({{{"\\All"}, "[Gmail]/All Mail"}}),
       {{"inbox", "INBOX"}, {"archive", "[Gmail]/All Mail"}}},
      {"all then archive",
       mailboxes({{{"\\All"}, "All"}, {{"\\Archive"}, "Arch"}}),
       {{"inbox", "INBOX"}, {"archive", "Arch"}}},
      {"archive then all",
       mailboxes({{{"\\Archive"}, "Arch"}, {{"\\all"}, "All"}}),
       {{"inbox", "INBOX"}, {"archive", "All"}}},
      {"noselect never used",
       mailboxes({{{"\\NoSelect", "\\Archive"}, "Archive"}, {{"\\Noselect"}, "Spam"}}),
       {{"inbox", "INBOX"}}},
      {"last part only",
       mailboxes({{{}, "Archive/2024"}, {{}, "Old.Spam"}}),
       {{"inbox", "INBOX"}, {"spam", "Old.Spam"}}},
      {"modified UTF-7 is not decoded", mailboxes({{{}, "Wys&AUI-ane"}}), {{"inbox", "INBOX"}}},
      {"UTF-8 names match",
       mailboxes({{{}, "INBOX/Wysłane"}, {{}, "ARCHIWUM"}}),
       {{"inbox", "INBOX"}, {"sent", "INBOX/Wysłane"}, {"archive", "ARCHIWUM"}}},
      {"upper-case Polish letters are not folded",
       mailboxes({{{}, "WYSŁANE"}}),
       {{"inbox", "INBOX"}}},
      {"inbox spelled otherwise", mailboxes({{{}, "Inbox"}}), {{"inbox", "INBOX"}}},
      {"one mailbox, two kinds",
       mailboxes({{{"\\Junk", "\\Trash"}, "Bin"}}),
       {{"inbox", "INBOX"}, {"spam", "Bin"}, {"trash", "Bin"}}},
      {"drafts and flagged ignored",
       mailboxes({{{"\\Drafts"}, "Drafts"}, {{"\\Flagged"}, "Starred"}}),
       {{"inbox", "INBOX"}}},
      {"other names",
       mailboxes({{{}, "Sent Messages"}, {{}, "wyslane"}, {{}, "Archives"}, {{}, "SPAM"}}),
       {{"inbox", "INBOX"}, {"sent", "Sent Messages"}, {"archive", "Archives"}, {"spam", "SPAM"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_account_folders(c.list), c.expected) << c.what;
  }
}

TEST_F(EngineTest, FolderNameQuoting) {
  // The name is wrapped in quotes, with each quote and backslash escaped by a backslash.
  EXPECT_EQ(*check_folder_name("Sent \"old\" \\ x"), "\"Sent \\\"old\\\" \\\\ x\"");
  EXPECT_EQ(*check_folder_name(""), "\"\"");
  EXPECT_EQ(*check_folder_name("Wysłane"), "\"Wysłane\"");
  // 2048 bytes is accepted and 2049 refused. Tab, CR LF, DEL, the C1 control U+009F and NUL are
  // refused as well.
  EXPECT_TRUE(check_folder_name(std::string(2048, 'a')));
  const std::string refused = "Invalid folder name or header.";
  for (const std::string& bad :
       {std::string(2049, 'a'), std::string("a\tb"), std::string("a\r\nb"), std::string("a\x7f"),
        std::string("a\xc2\x9f"), std::string("a\0b", 3)}) {
    EXPECT_EQ(check_folder_name(bad).error(), refused);
  }
}

// Checks run in order (mailbox, then UIDVALIDITY, then UID), so each case breaks only the first
// field whose text it expects.
TEST_F(EngineTest, RemoteReferenceOfAStoredRecord) {
  auto record = [](const char* remote) {
    return json::Json::parse(std::string(R"({"id":"x","remote":)") + remote + "}");
  };
  auto ok =
      read_remote_reference(record(R"({"mailbox":"INBOX.Sent","uidValidity":4294967295,"uid":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mailbox, "INBOX.Sent");
  // 4294967295 is the largest accepted value. The table below refuses 0, negatives, 4294967296,
  // strings, booleans, and 5.0 and 5e0 even though they equal 5.
  EXPECT_EQ(ok->uid_validity, 4294967295u);
  EXPECT_EQ(ok->uid, 1u);

  const std::string folder = "Missing message folder.";
  const std::string validity = "Missing UIDVALIDITY.";
  const std::string uid = "Missing message UID.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(null)", folder},
      {R"("INBOX")", folder},
      {R"({"uidValidity":1,"uid":1})", folder},
      {R"({"mailbox":"","uidValidity":1,"uid":1})", folder},
      {R"({"mailbox":7,"uidValidity":1,"uid":1})", folder},
      {R"({"mailbox":"a\tb","uidValidity":1,"uid":1})", folder},
      {R"({"mailbox":"INBOX","uid":1})", validity},
      {R"({"mailbox":"INBOX","uidValidity":0,"uid":1})", validity},
      {R"({"mailbox":"INBOX","uidValidity":-5,"uid":1})", validity},
      {R"({"mailbox":"INBOX","uidValidity":4294967296,"uid":1})", validity},
      {R"({"mailbox":"INBOX","uidValidity":5.0,"uid":1})", validity},
      {R"({"mailbox":"INBOX","uidValidity":5e0,"uid":1})", validity},
      {R"({"mailbox":"INBOX","uidValidity":"5","uid":1})", validity},
      {R"({"mailbox":"INBOX","uidValidity":5})", uid},
      {R"({"mailbox":"INBOX","uidValidity":5,"uid":0})", uid},
      {R"({"mailbox":"INBOX","uidValidity":5,"uid":4294967296})", uid},
      {R"({"mailbox":"INBOX","uidValidity":5,"uid":true})", uid},
  };
  for (const auto& [remote, expected] : cases) {
    EXPECT_EQ(read_remote_reference(record(remote.c_str())).error(), expected) << remote;
  }
  // A record with no remote member is reported as missing its folder, like a null remote.
  EXPECT_EQ(read_remote_reference(json::Json::parse(R"({"id":"x"})")).error(), folder);
}

}  // namespace
}  // namespace velmora::mail_engine
