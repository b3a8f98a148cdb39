/*
 * Reads and saves the address book file in the application data directory. read_address_book turns
 * the file into an optional array or a text, and check_address_book turns a list into the bytes to
 * write. save_address_book validates the new list and the expectation, rereads the stored list,
 * compares, then replaces the file through a temporary file. read_contacts and save_contacts take
 * StorageLock and the data directory, then delegate; save_address_book relies on its caller
 * holding that lock.
 */
#include "lib/address_book.hpp"

#include <system_error>

#include "lib/state_json.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

namespace {

using json::Json;
using json::OrderedJson;
using ui_language::text;

}  // namespace

Result<std::optional<Json>> read_address_book(const std::filesystem::path& dir) {
  std::string bytes;
  const std::error_code ec =
      read_file_limited(dir / std::string(kContactsFileName), kMaxAddressBookBytes, bytes);
  // A missing file is no error: it answers none, which read_contacts returns as JSON null and
  // save_address_book treats as an empty array.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<Json>();
  if (ec == std::errc::file_too_large) return fail(text(texts::kAddressBookTooLarge));
  if (ec) return fail(text(texts::kAddressBookUnreadable));
  auto parsed = parse_state_json(bytes);
  Json* value = std::get_if<Json>(&parsed);
  // Both a parse failure and a non-array value such as {} are answered as invalid.
  if (!value || !value->is_array()) return fail(text(texts::kAddressBookInvalid));
  return std::optional<Json>(std::move(*value));
}

Result<std::string> check_address_book(const Json& contacts) {
  if (!contacts.is_array()) return fail(text(texts::kAddressBookInvalid));
  // The limit is checked on the sorted compact form that is written, so it bounds the bytes on
  // disk.
  std::string bytes = json::write_sorted(contacts);
  if (bytes.size() > kMaxAddressBookBytes) return fail(text(texts::kAddressBookTooLarge));
  return bytes;
}

OrderedJson contacts_save_result(std::string_view status, const Json& contacts) {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = 1;
  out["status"] = status;
  out["contacts"] = OrderedJson(contacts);
  return out;
}

Result<OrderedJson> save_address_book(const std::filesystem::path& dir, const Json& contacts,
                                      const std::optional<Json>& expected) {
  auto bytes = check_address_book(contacts);
  if (!bytes) return bytes.failure();
  // A null expectation counts as none, so the save overwrites the stored list without comparing.
  const bool has_expectation = expected.has_value() && !expected->is_null();
  if (has_expectation) {
    if (auto checked = check_address_book(*expected); !checked) return checked.failure();
  }
  // A stored file that cannot be used blocks every save, expectation or not.
  auto stored = read_address_book(dir);
  if (!stored) return stored.failure();
  const Json current = stored->value_or(Json::array());
  // On a conflict nothing is written and the stored list is answered instead of the caller's.
  if (has_expectation && !json::strict_equal(*expected, current)) {
    return contacts_save_result("conflict", current);
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(text(texts::kAddressBookNotSaved));
  const auto temp = dir / ("contacts-" + crypto::uuid_v4() + ".tmp");
  // A truthy result from replace_file is treated as a failed save.
  if (replace_file(dir / std::string(kContactsFileName), *bytes, temp, TempCreate::exclusive)) {
    return fail(text(texts::kAddressBookNotSaved));
  }
  return contacts_save_result("saved", contacts);
}

Result<OrderedJson> read_contacts(App& app, StorageLock& lock) {
  auto guard = lock.lock();
  // A poisoned lock answers its text without touching the file.
  if (guard.poisoned()) return fail(std::string(kPoisonedLockText));
  auto dir = app.app_data_dir();
  if (!dir) return dir.failure();
  auto stored = read_address_book(*dir);
  if (!stored) return stored.failure();
  if (!stored->has_value()) return OrderedJson(nullptr);
  return OrderedJson(std::move(**stored));
}

Result<OrderedJson> save_contacts(App& app, const Json& contacts,
                                  const std::optional<Json>& expected_contacts, StorageLock& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) return fail(std::string(kPoisonedLockText));
  auto dir = app.app_data_dir();
  if (!dir) return dir.failure();
  // The guard stays alive through the whole save, so the reread, the comparison and the write
  // happen under one lock.
  return save_address_book(*dir, contacts, expected_contacts);
}

}  // namespace velmora::lib
