#pragma once
// Saved account configurations: "mail-accounts.json" in the application data
// directory keeps up to 20 account setups, one per address (compared without
// regard to ASCII letter case), in the order they were saved, without any
// password (the record's reader refuses a password key).
//
// The file is read whole (at most 128 KiB) and replaced whole: the new list
// goes to "mail-accounts.tmp" first and is then moved over the final name. A
// file that cannot be read as records is never changed or removed. Both
// commands hold StorageLock from the start to the answer.

#include <cstddef>
#include <string_view>

#include "core/app.hpp"
#include "core/storage_lock.hpp"
#include "mail_account/mail_setup.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

inline constexpr std::string_view kSavedAccountsFile = "mail-accounts.json";
inline constexpr std::string_view kSavedAccountsTemp = "mail-accounts.tmp";
inline constexpr std::size_t kMaxSavedAccounts = 20;
inline constexpr std::size_t kMaxSavedAccountsBytes = 131'072;

namespace texts {
inline constexpr BiText kChooseIncomingProtocol{"Wybierz protokół odbierania poczty.",
                                                "Choose the incoming mail protocol."};
inline constexpr BiText kCouldNotSaveSettings{"Nie udało się zapisać ustawień konta.",
                                              "Could not save the account settings."};
inline constexpr BiText kCouldNotReadSettings{"Nie udało się odczytać ustawień kont.",
                                              "Could not read the account settings."};
inline constexpr BiText kCannotCreateSettingsDir{"Nie udało się utworzyć katalogu ustawień.",
                                                 "Could not create the settings directory."};
inline constexpr BiText kSettingsFileTooLarge{"Plik ustawień kont jest zbyt duży.",
                                              "The account settings file is too large."};
inline constexpr BiText kInvalidSavedSettingsUnchanged{
    "Nieprawidłowy zapis ustawień kont. Plik nie został zmieniony.",
    "Invalid saved account settings. The file has not been changed."};
inline constexpr BiText kInvalidSavedSettings{"Nieprawidłowy zapis ustawień kont.",
                                              "Invalid saved account settings."};
inline constexpr BiText kTooManyConfigurations{"Możesz zapisać do 20 konfiguracji kont.",
                                               "You can save up to 20 account configurations."};
inline constexpr BiText kCouldNotReplaceSettings{"Nie udało się zastąpić ustawień konta.",
                                                 "Could not replace the account settings."};
}  // namespace texts

// The saved setups as a compact JSON array (empty when there is no file), each
// entry validated.
Result<json::OrderedJson> read_mail_accounts(core::App& app, core::StorageLock& lock);

// Saves one setup with exactly one incoming server; an entry with the same
// address is replaced and the new one stands last. Answers null.
Status save_mail_account(core::App& app, const MailSetup& setup, core::StorageLock& lock);

}  // namespace velmora::mail_setup
