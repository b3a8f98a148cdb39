// Account setup's commands through the real dispatcher and command table: the
// `setup` argument's reader, the answers' JSON forms and the Polish texts.
// Nothing here reaches a server.

#include <gtest/gtest.h>

#include "testkit/command_harness.hpp"
#include "mail_account/mail_setup.hpp"

namespace velmora::mail_setup {
namespace {

// The record is written in the same key order and compact form the commands use, so reading it
// back can be compared byte for byte.
const std::string kSetup =
    R"({"email":"Tester@example.test","provider":"Example","source":"manual","incoming":[{"protocol":"imap","hostname":"imap.example.test","port":993,"username":"tester@example.test","authentication":"password"}],"outgoing":{"protocol":"smtp","hostname":"smtp.example.test","port":465,"username":"tester@example.test","authentication":"password"}})";

TEST(SetupCommands, SavedConfigurationsRoundTrip) {
  testing::CommandHarness h;
  // A new harness starts with no saved file, and reading then gives an empty list.
  EXPECT_EQ(h.call("read_mail_accounts"), "ok []");
  EXPECT_EQ(h.call("save_mail_account", R"({"setup":)" + kSetup + "}"), "ok null");
  EXPECT_EQ(h.call("read_mail_accounts"), "ok [" + kSetup + "]");

  // A password cannot travel inside the record.
  std::string with_password = kSetup;
  // The password key goes in just after the opening brace, making it the first key of the record.
  with_password.insert(1, R"("password":"secret",)");
  const std::string refused = h.call("save_mail_account", R"({"setup":)" + with_password + "}");
  EXPECT_TRUE(refused.starts_with("error invalid args `setup` for command `save_mail_account`: "))
      << refused;
  // The record with the password was refused before anything was written, so the secret never
  // reaches the data file.
  EXPECT_EQ(h.read_data_file("mail-accounts.json").find("secret"), std::string::npos);
}

// No test here sets the English flag, so every error comes back in Polish.
TEST(SetupCommands, ChecksAnswerBeforeAnyNetworkInPolish) {
  testing::CommandHarness h;
  EXPECT_EQ(h.call("discover_mail_account", R"({"email":"bez-malpy"})"),
            "error Wpisz poprawny adres e-mail.");
  // The first "]" closes the incoming list, and the replacement adds a POP3 server as a second
  // incoming entry.
  std::string two = kSetup;
  two.replace(
      two.find("]"), 1,
      R"(,{"protocol":"pop3","hostname":"pop.example.test","port":995,"username":"t","authentication":"password"}])");
  // Two incoming servers are refused by test_mail_account with one text and by save_mail_account
  // with another, slightly different one.
  EXPECT_EQ(h.call("test_mail_account", R"({"setup":)" + two + R"(,"password":null})"),
            "error Wybierz jeden protokół odbierania poczty.");
  // An empty password is refused, while a null password is accepted as a test without sign-in.
  EXPECT_EQ(h.call("test_mail_account", R"({"setup":)" + kSetup + R"(,"password":""})"),
            "error Sprawdź hasło. Nie może zawierać znaków końca wiersza.");
  EXPECT_EQ(h.call("save_mail_account", R"({"setup":)" + two + "}"),
            "error Wybierz protokół odbierania poczty.");
}

}  // namespace
}  // namespace velmora::mail_setup
