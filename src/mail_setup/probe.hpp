#pragma once
// Server probes and the connection test of account setup.
//
// A probe is a short dialogue of its own over implicit TLS: it checks that the
// server answers with the greeting of its protocol and, when a password is
// given, that the sign-in works (SASL PLAIN for IMAP and SMTP, USER/PASS for
// POP3); then it signs out and closes. It stores nothing, takes no lock and
// never fails as a whole: every problem becomes the check's error text.
//
// Bounds: at most 4 addresses with 4 s to connect to each, 8 s for every
// socket read or write (the TLS handshake included), 30 s for the dialogue
// after TLS, lines of at most 8192 bytes and 65,536 bytes read in all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_account/mail_setup.hpp"
#include "mail_submission/texts.hpp"
#include "net/tls_stream.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace texts {
inline constexpr BiText kChooseOneIncomingProtocol{"Wybierz jeden protokół odbierania poczty.",
                                                   "Choose one protocol for incoming mail."};
inline constexpr BiText kCheckPassword{"Sprawdź hasło. Nie może zawierać znaków końca wiersza.",
                                       "Check the password. It must not contain line breaks."};
inline constexpr BiText kTestInterrupted{"Test połączenia został przerwany.",
                                         "The connection test was interrupted."};
inline constexpr BiText kCannotResolve{"Nie można odnaleźć serwera w DNS.",
                                       "Cannot resolve the server in DNS."};
inline constexpr BiText kServerNotResponding{
    "Serwer nie odpowiada. Sprawdź adres, port i połączenie z internetem.",
    "The server is not responding. Check the address, port and internet connection."};
inline constexpr BiText kCannotSetTimeout{"Nie można ustawić limitu połączenia.",
                                          "Cannot set the connection timeout."};
inline constexpr BiText kProtocolNotConfirmed{
    "Serwer nie potwierdził wybranego protokołu poczty.",
    "The server did not confirm the selected mail protocol."};
inline constexpr BiText kOAuthSignIn{
    "To konto wymaga logowania Google lub Microsoft. OAuth zostanie dodany w kolejnym etapie.",
    "This account requires Google or Microsoft sign-in. OAuth will be added in a later release."};
inline constexpr BiText kNoImapPlain{
    "Serwer nie udostępnia obsługiwanego logowania PLAIN przez TLS.",
    "The server does not offer supported PLAIN authentication over TLS."};
inline constexpr BiText kSignInRejected{
    "Serwer odrzucił logowanie. Sprawdź login i hasło do skrzynki.",
    "The server rejected sign-in. Check the mailbox username and password."};
inline constexpr BiText kPopUserRejected{"Serwer POP odrzucił login.",
                                         "The POP server rejected the username."};
inline constexpr BiText kNoSmtpPlain{
    "Serwer SMTP nie udostępnia logowania PLAIN przez TLS.",
    "The SMTP server does not offer PLAIN authentication over TLS."};
// Sending says the same when the server refuses the sign-in.
using mail_submission::texts::kSmtpSignInRejected;
inline constexpr BiText kSmtpCommandRejected{
    "Serwer SMTP odrzucił polecenie lub dane logowania.",
    "The SMTP server rejected the command or credentials."};
inline constexpr BiText kSmtpReplyTooLong{"Zbyt długa odpowiedź SMTP.",
                                          "The SMTP response is too long."};
inline constexpr BiText kResponseTimedOut{"Przekroczono czas odpowiedzi serwera.",
                                          "The server response timed out."};
inline constexpr BiText kResponseTooLong{"Zbyt długa odpowiedź serwera.",
                                         "The server response is too long."};
inline constexpr BiText kReadInterrupted{
    "Połączenie przerwane lub serwer nie odpowiedział na czas.",
    "The connection was interrupted or the server did not respond in time."};
inline constexpr BiText kServerClosed{"Serwer przerwał połączenie.",
                                      "The server closed the connection."};
inline constexpr BiText kInvalidResponse{"Nieprawidłowa odpowiedź serwera.",
                                         "Invalid server response."};
inline constexpr BiText kWriteInterrupted{"Połączenie zostało przerwane.",
                                          "The connection was interrupted."};
}  // namespace texts

inline constexpr std::size_t kProbeLineLimit = 8192;
inline constexpr std::size_t kProbeDialogueLimit = 65'536;
inline constexpr std::size_t kProbeReplyLines = 100;  // SMTP reply lines; IMAP lines before the tag
inline constexpr std::size_t kMaxPasswordBytes = 1024;

struct MailServerCheck {
  bool reachable = false;
  bool authenticated = false;
  std::optional<std::string> error;
  friend bool operator==(const MailServerCheck&, const MailServerCheck&) = default;
};

struct MailSetupCheck {
  MailServerCheck incoming;
  MailServerCheck outgoing;
};

// {"reachable":..,"authenticated":..,"error":..} and {"incoming":..,"outgoing":..}.
json::OrderedJson server_check_value(const MailServerCheck& check);
json::OrderedJson setup_check_value(const MailSetupCheck& check);

// The fixed values; tests shorten the time-outs and replace the resolver.
struct ProbeOptions {
  std::chrono::milliseconds connect_timeout{4000};  // per address
  std::chrono::milliseconds socket_timeout{8000};   // per read or write, and the handshake
  std::chrono::milliseconds dialogue_time{30000};   // after TLS
  std::size_t max_addresses = 4;
  std::function<net::NetResult<std::vector<net::Endpoint>>(const std::string& host,
                                                           std::uint16_t port)>
      resolver;  // empty: the system resolver
};

// base64(NUL user NUL password), RFC 4616 with an empty authorisation identity.
std::string encode_sasl_plain(std::string_view username, std::string_view password);

// One probe's dialogue after TLS: a byte count and a deadline over the stream.
class ServerDialogue {
 public:
  ServerDialogue(std::unique_ptr<net::TlsStream> stream, const ProbeOptions& options);
  ~ServerDialogue();
  ServerDialogue(const ServerDialogue&) = delete;
  ServerDialogue& operator=(const ServerDialogue&) = delete;

  // The next line with its line ending, as UTF-8.
  Result<std::string> read_server_line();
  // All lines of one reply whose lines all carry `code`.
  Result<std::string> read_smtp_reply(std::string_view code);
  Status write_server_bytes(std::string_view bytes);

 private:
  std::unique_ptr<net::TlsStream> stream_;
  std::chrono::milliseconds socket_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t bytes_read_ = 0;
};

// The probe of one server; `password` none: greeting only.
MailServerCheck probe_mail_server(const MailServer& server,
                                  std::optional<std::string_view> password,
                                  const ProbeOptions& options = {});

// The command's own checks, in order: validation, exactly one incoming server,
// a password of 1 to 1024 bytes without NUL, LF or CR (when one is given).
Status check_test_arguments(const MailSetup& setup, const std::optional<std::string>& password);

// Both probes, one after the other (the second also when the first failed).
MailSetupCheck run_connection_test(const MailSetup& setup, std::optional<std::string_view> password,
                                   const ProbeOptions& options = {});

}  // namespace velmora::mail_setup
