#pragma once
// The address book, "contacts.json": one JSON array the web interface owns.
// Saving is optimistic: the caller names the list it last read, and the file is
// written only while the stored list is still equal to it; otherwise the stored
// list is answered as a conflict. Both commands hold StorageLock throughout, so
// the comparison and the write cannot be separated.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/storage_lock.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

inline constexpr std::size_t kMaxAddressBookBytes = 2'097'152;  // 2 MiB, read and saved
inline constexpr std::string_view kContactsFileName = "contacts.json";

namespace texts {
inline constexpr BiText kAddressBookUnreadable{"Nie można odczytać książki kontaktów.",
                                               "Could not read the address book."};
inline constexpr BiText kAddressBookTooLarge{"Książka kontaktów przekracza limit 2 MB.",
                                             "The address book exceeds the 2 MB limit."};
inline constexpr BiText kAddressBookInvalid{"Nieprawidłowy format książki kontaktów",
                                            "Invalid address book format"};
inline constexpr BiText kAddressBookNotSaved{"Nie można zapisać książki kontaktów.",
                                             "Could not save the address book."};
}  // namespace texts

// The stored array, none when there is no file, or a text.
Result<std::optional<json::Json>> read_address_book(const std::filesystem::path& dir);
// The compact form of an array within the limit, or a text.
Result<std::string> check_address_book(const json::Json& contacts);
// The whole save under the caller's lock: a ContactsSaveResult or a text.
Result<json::OrderedJson> save_address_book(const std::filesystem::path& dir,
                                            const json::Json& contacts,
                                            const std::optional<json::Json>& expected);

// {"schemaVersion":1,"status":...,"contacts":...}, in this order.
json::OrderedJson contacts_save_result(std::string_view status, const json::Json& contacts);

// Commands.
Result<json::OrderedJson> read_contacts(App& app, StorageLock& lock);
Result<json::OrderedJson> save_contacts(App& app, const json::Json& contacts,
                                        const std::optional<json::Json>& expected_contacts,
                                        StorageLock& lock);

}  // namespace velmora::lib
