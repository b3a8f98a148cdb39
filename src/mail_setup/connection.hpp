#pragma once
// Connecting an account: proving that the IMAP server accepts the password and
// opens the Inbox and that the SMTP server accepts it too, then storing the
// password in the credential store and the account in the `accounts` table.
//
// Nothing about the account is stored before both servers have accepted the
// password; the row is written last. The account id depends only on the
// address with its ASCII letters lower-cased, so connecting the same address
// again keeps its id and replaces only its setup.

#include <filesystem>
#include <string>
#include <string_view>

#include "mail_engine/imap_session.hpp"
#include "mail_account/mail_setup.hpp"
#include "net/smtp.hpp"
#include "platform/services.hpp"
#include "support/text.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace texts {
inline constexpr BiText kCannotOpenInbox{"Nie można otworzyć skrzynki odbiorczej.",
                                         "Cannot open the Inbox."};
inline constexpr BiText kSmtpConnectionRejected{
    "SMTP odrzucił logowanie lub połączenie. Konto nie zostało połączone.",
    "SMTP rejected sign-in or the connection. The account has not been connected."};
inline constexpr BiText kCouldNotVerifySmtp{"Nie udało się potwierdzić połączenia SMTP.",
                                            "Could not verify the SMTP connection."};
inline constexpr BiText kCannotSaveAccount{"Nie można zapisać konta.", "Cannot save the account."};
inline constexpr BiText kEnterPassword{"Wpisz hasło do skrzynki.", "Enter the mailbox password."};
}  // namespace texts

// "live:" + SHA-256 (lower-case hex) of the address with ASCII letters lower-cased.
std::string account_id(std::string_view email);

// Test hooks for the two sign-ins; the product uses the defaults.
struct ConnectionOptions {
  mail_engine::ConnectOptions imap;
  net::smtp::Resolver smtp_resolver;  // empty: the system resolver
};

// The blocking body; the caller holds EngineGate for its whole run. Answers
// the account id or the first failure's text.
Result<std::string> connect_mail_account(const MailSetup& setup, std::string_view password,
                                         const std::filesystem::path& db_path,
                                         platform::CredentialStore* store,
                                         const ConnectionOptions& options = {});

// The command's checks before any work: the account must be an IMAP account
// with a password sign-in, the password 1 to 1024 bytes without NUL, LF or CR.
Status check_connect_arguments(const MailSetup& setup, std::string_view password);

}  // namespace velmora::mail_setup
