#pragma once
// Account passwords in the system credential store.
//
// An entry is named by the service "pl.quon.mail" and the user name "mail-"
// followed by the SHA-256 (64 lower-case hex digits) of the account's setup in
// its compact JSON form, so another server, port, login, provider or source is
// another entry. The program never deletes an entry. Nothing is written
// anywhere else: there is no file fallback.

#include <string>
#include <string_view>
#include <utility>

#include "mail_account/mail_setup.hpp"
#include "platform/services.hpp"
#include "support/text.hpp"

namespace velmora::mail_account {

inline constexpr std::string_view kCredentialService = "pl.quon.mail";

namespace texts {
inline constexpr BiText kStoreUnavailable{"Systemowy magazyn haseł jest niedostępny.",
                                          "The system credential store is unavailable."};
inline constexpr BiText kCannotSavePassword{
    "Nie udało się zapisać hasła w magazynie systemowym. Konto nie zostało połączone.",
    "Could not save the password in the system store. The account was not connected."};
inline constexpr BiText kPasswordMissing{
    "Brak hasła w magazynie systemowym. Otwórz Dodaj konto i połącz skrzynkę ponownie.",
    "The password is missing from the system store. Open Add account and connect the mailbox "
    "again."};
inline constexpr BiText kInvalidAccountSettings{"Nieprawidłowe ustawienia konta.",
                                                "Invalid account settings."};
}  // namespace texts

// A password held in memory; overwritten with zeros when it is dropped. Moves
// copy and then wipe the source, since a moved-from short string keeps its
// bytes in place.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view value) : value_(value) {}
  // Copies `source` and overwrites it.
  static SecretText take(std::string& source);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { clear(); }

  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }
  void clear();

 private:
  std::string value_;
};

// "mail-" + the SHA-256 of serialize_mail_setup(setup). A record holding text
// that is not UTF-8 cannot be written as JSON: "Invalid account settings.".
Result<std::string> credential_entry_name(const MailSetup& setup);

// The handle of one entry; opening touches no secret. Dropped after each use.
struct CredentialEntry {
  platform::CredentialStore* store = nullptr;
  std::string user_name;
};

// Fails with "The system credential store is unavailable." when there is no
// store or the name cannot name an entry.
Result<CredentialEntry> open_credential_entry(platform::CredentialStore* store,
                                              std::string_view user_name);

// Creates or replaces the entry's password.
Status save_account_password(platform::CredentialStore* store, std::string_view user_name,
                             std::string_view password);

// The entry's password; every failure of the read (no entry, a locked or
// refusing store, a time-out, a secret that is not text) gives the one text
// "The password is missing from the system store. ...".
Result<SecretText> read_account_password(platform::CredentialStore* store,
                                         std::string_view user_name);

}  // namespace velmora::mail_account
