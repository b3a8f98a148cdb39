#pragma once
// The engine's door to an account's mail servers: whether an account can be
// served at all, the name of its password entry, one signed-in IMAP session
// over implicit TLS with fixed time-outs, and the settings of the SMTP
// transport. Every failure on the way becomes one bilingual text without any
// detail of the underlying error.
//
// A session belongs to one operation and one thread: open it, run commands,
// logout() after success or just drop it after a failure. Nothing is pooled.
// Everything here blocks; run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "net/imap.hpp"
#include "net/imap_commands.hpp"
#include "net/tls_stream.hpp"
#include "platform/services.hpp"
#include "support/text.hpp"

namespace velmora::mail_engine {

using mail_account::MailSetup;
using mail_account::SecretText;

namespace texts {
inline constexpr BiText kImapOnly{
    "Pobieranie wiadomości jest obecnie dostępne przez IMAP. Wybierz IMAP w konfiguracji konta.",
    "Mail retrieval is currently available over IMAP. Choose IMAP in the account settings."};
inline constexpr BiText kOAuthRequired{
    "Ten dostawca wymaga OAuth. W tej wersji połącz konto IMAP z hasłem, np. Hostinger Email.",
    "This provider requires OAuth. In this version, connect an IMAP account with a password, such "
    "as Hostinger Email."};
inline constexpr BiText kCannotFindServer{"Nie można odnaleźć serwera IMAP.",
                                          "Cannot find the IMAP server."};
inline constexpr BiText kNotResponding{
    "Serwer IMAP nie odpowiada. Sprawdź połączenie z internetem.",
    "The IMAP server is not responding. Check your internet connection."};
inline constexpr BiText kCannotSetTimeout{"Nie można ustawić limitu połączenia.",
                                          "Cannot set the connection timeout."};
inline constexpr BiText kCannotStartTls{"Nie można uruchomić TLS.", "Cannot start TLS."};
inline constexpr BiText kCannotVerifyTls{
    "Nie można potwierdzić certyfikatu i szyfrowania serwera poczty.",
    "Cannot verify the mail server certificate and encryption."};
inline constexpr BiText kBadGreeting{"Serwer IMAP nie odpowiedział prawidłowo.",
                                     "The IMAP server did not respond correctly."};
inline constexpr BiText kSignInRejected{"IMAP odrzucił logowanie. Sprawdź hasło do skrzynki.",
                                        "IMAP rejected sign-in. Check the mailbox password."};
inline constexpr BiText kCannotStartSmtpTls{"Nie można uruchomić szyfrowanego połączenia SMTP.",
                                            "Cannot start an encrypted SMTP connection."};
inline constexpr BiText kInvalidSavedMessage{"Nieprawidłowy zapis wiadomości.",
                                             "Invalid saved message data."};
}  // namespace texts

// The fixed connection values. Tests may shorten the time-outs and replace
// the resolver; the product always uses the defaults and the system resolver.
struct ConnectOptions {
  net::TlsOptions tls;  // 4 addresses, 5 s per connect, 25 s per read/write, 8 KiB buffers
  std::function<net::NetResult<std::vector<net::Endpoint>>(const std::string& host,
                                                           std::uint16_t port)>
      resolver;  // empty: the system resolver
};

inline constexpr std::chrono::milliseconds kSmtpTimeout{25000};

// The account can be served: a valid setup with exactly one incoming server,
// speaking IMAP, and password sign-in on hosts that allow it.
Status check_imap_protocol(const MailSetup& setup);

// The credential key: "mail-" + SHA-256 of the compact setup.
Result<std::string> read_account_settings(const MailSetup& setup);

// The account's password from the credential store; the texts of the store
// pass through unchanged.
Result<SecretText> load_account_credentials(platform::CredentialStore* store,
                                            const MailSetup& setup);

using net::imap::MailboxStatus;

class ImapSession {
 public:
  explicit ImapSession(net::imap::Client client) : client_(std::move(client)) {}
  ImapSession(ImapSession&&) noexcept = default;
  ImapSession& operator=(ImapSession&&) noexcept = default;

  // One command and its whole answer; a NO or BAD completion is a Reply.
  net::NetResult<net::imap::Reply> run(const net::imap::Command& command,
                                       const net::imap::Limits& limits = {});
  // The same, with NO and BAD turned into a `rejected` error.
  net::NetResult<net::imap::Reply> run_ok(const net::imap::Command& command,
                                          const net::imap::Limits& limits = {});

  // SELECT (read-write) or EXAMINE (read-only) of a mailbox named as the
  // server spells it; the name is quoted, or sent as a literal when it holds
  // bytes above 127.
  net::NetResult<MailboxStatus> select(std::string_view mailbox);
  net::NetResult<MailboxStatus> examine(std::string_view mailbox);

  // LOGOUT; its answer and any failure are ignored. The connection is closed.
  void logout();

  net::imap::Client& client() { return client_; }

 private:
  net::imap::Client client_;
};

// The TLS handshake on a connected socket for `host`.
Result<std::unique_ptr<net::TlsStream>> start_mail_tls(const std::string& host, net::Socket socket,
                                                       const net::TlsOptions& options = {});

// The sign-in text; the failed client is dropped, which closes the connection.
Failure imap_login_error(net::imap::Client client);

// Resolves, connects, starts TLS, reads the greeting and signs in with LOGIN.
// Nothing else is sent. The caller wipes its copy of the password afterwards.
Result<ImapSession> connect_imap_session(const MailSetup& setup, std::string_view password,
                                         const ConnectOptions& options = {});

// Signs in to the account's incoming server with the password from the
// credential store; the password is wiped as soon as the sign-in is over.
// An account that cannot be served is refused before the password is read.
Result<ImapSession> open_imap_session(platform::CredentialStore* store, const MailSetup& setup,
                                      const ConnectOptions& options = {});

// The same with the password read first: a missing password is reported even
// for an account that connect_imap_session would then refuse.
Result<ImapSession> connect_with_stored_password(platform::CredentialStore* store,
                                                 const MailSetup& setup,
                                                 const ConnectOptions& options = {});

// What the SMTP client needs to reach the outgoing server: implicit TLS from
// the first byte, verification on, TLS 1.2 lowest, 25 s time-out.
struct SmtpTransportSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  SecretText password;
  std::chrono::milliseconds timeout = kSmtpTimeout;
  net::TlsOptions tls;  // connect and read/write time-outs = timeout
};

// Opens no connection.
Result<SmtpTransportSettings> open_smtp_transport(const MailSetup& setup,
                                                  std::string_view password);

// The text for a stored message record that is not valid JSON.
Failure read_saved_message();

}  // namespace velmora::mail_engine
