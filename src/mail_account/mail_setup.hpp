#pragma once
// The account record: which servers an account reads mail from and sends mail
// through. It travels as JSON (command arguments, the `setup` column of
// `accounts`, "mail-accounts.json"); it never holds the password.
//
// The compact form written by serialize_mail_setup() names the account's
// password entry in the credential store (through its SHA-256), so its bytes
// must never change for the same record: key order, spacing and escaping are
// fixed here by hand rather than left to a JSON library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_account {

struct MailServer {
  std::string protocol;  // "imap", "pop3" or "smtp"
  std::string hostname;
  std::uint16_t port = 0;
  std::string username;
  std::string authentication;  // "password" or "oauth2"
  friend bool operator==(const MailServer&, const MailServer&) = default;
};

struct MailSetup {
  std::string email;
  std::string provider;
  std::string source;
  std::vector<MailServer> incoming;
  MailServer outgoing;
  friend bool operator==(const MailSetup&, const MailSetup&) = default;
};

namespace texts {
inline constexpr BiText kEnterValidEmail{"Wpisz poprawny adres e-mail.",
                                         "Enter a valid email address."};
inline constexpr BiText kEnterValidEmailExample{
    "Wpisz poprawny adres e-mail, np. jan.kowalski@example.com.",
    "Enter a valid email address, e.g. john.smith@example.com."};
inline constexpr BiText kInvalidConfiguration{"Nieprawidłowa konfiguracja konta.",
                                              "Invalid account configuration."};
inline constexpr BiText kCheckServer{"Sprawdź nazwę serwera, port i login.",
                                     "Check the server name, port and username."};
inline constexpr BiText kInvalidProtocol{"Nieprawidłowy protokół poczty.",
                                         "Invalid mail protocol."};
}  // namespace texts

// ---------------------------------------------------------------- reading
//
// Both records are read from an object with exactly their keys (any order,
// matched exactly) or from an array of exactly their values in field order.
// Texts must be JSON strings; `port` a JSON integer from 0 to 65535 (0 is left
// to validation). Failures carry the reader's own English description.

Result<MailSetup> read_mail_setup(const json::Json& value);
Result<MailServer> read_mail_server(const json::Json& value);
// One record from JSON text; duplicate keys and anything but blanks after the
// value are refused.
Result<MailSetup> parse_mail_setup(std::string_view text);
// A JSON array of records (the saved configurations).
Result<std::vector<MailSetup>> parse_mail_setup_list(std::string_view text);

// ---------------------------------------------------------------- writing

// The compact form: no white space, keys in field order, the port as a plain
// integer; only the quotation mark, the backslash and code points below 0x20
// are escaped. Never fails.
std::string serialize_mail_setup(const MailSetup& setup);
// Records as one compact JSON array, elements separated by a comma.
std::string serialize_mail_setup_list(const std::vector<MailSetup>& setups);
// The compact form as a JSON value whose members keep that order (for command
// answers); nothing when the record holds text that is not UTF-8.
std::optional<json::OrderedJson> mail_setup_value(const MailSetup& setup);
std::optional<json::OrderedJson> mail_setup_list_value(const std::vector<MailSetup>& setups);
// The pretty form of a list of records (two-space indent, "key": value), as
// "mail-accounts.json" holds it. No trailing line break.
std::string serialize_mail_setup_list_pretty(const std::vector<MailSetup>& setups);

// ---------------------------------------------------------------- validation

// The domain part of a valid address, or the address text.
Result<std::string> validate_email_address(std::string_view address);
bool is_valid_host_name(std::string_view name);
// Nothing, or the text of the first failed check.
Status validate_mail_setup(const MailSetup& setup);

// A host of one of the consumer mail services that accept only their own
// sign-in (OAuth), or a host under one of them. Compared byte for byte.
bool requires_oauth_provider(std::string_view host);

}  // namespace velmora::mail_account
