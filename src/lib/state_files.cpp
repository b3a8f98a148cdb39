/*
 * Reads and writes the pinned-items and saved-mailbox JSON files in the application data
 * directory. Each public command first takes the StorageLock guard and fails with
 * kPoisonedLockText when the lock is poisoned. Reads then go through read_state_file, which
 * answers none for an absent file and checks UTF-8 and JSON nesting; saves go through
 * write_state_file, which creates the directory and replaces the file through its fixed temporary
 * name. Pins are checked by validate_pins both on reading and on saving; the mailbox must hold a
 * "messages" array, and live-account messages are removed before it is saved.
 */
#include "lib/state_files.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "lib/state_json.hpp"
#include "support/atomic_file.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

namespace {

using json::Json;
using json::OrderedJson;
using ui_language::text;

// Each file has its own fixed temporary name in the same directory, so the final move never leaves
// that directory.
constexpr std::string_view kPinsFile = "pins.json";
constexpr std::string_view kPinsTemp = "pins.tmp";
constexpr std::string_view kStateFile = "mail-state.json";
constexpr std::string_view kStateTemp = "mail-state.tmp";

// The stored value, none when the file's metadata cannot be read (no file), or
// the untranslated text of the path service, the file system or the reader.
Result<std::optional<Json>> read_state_file(App& app, std::string_view name) {
  auto dir = app.app_data_dir();
  if (!dir) return dir.failure();
  const std::filesystem::path file = *dir / std::string(name);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // An error from the status query is treated like a missing file, so such a path reads as none
  // rather than failing.
  if (ec || !std::filesystem::exists(status)) return std::optional<Json>();

  std::string bytes;
  // The limit passed is the largest size_t, so reading applies no practical size cap.
  ec = read_file_limited(file, std::numeric_limits<std::size_t>::max(), bytes);
  if (ec) return fail(os_error_text(ec));
  if (!utf8::valid(bytes)) return fail("stream did not contain valid UTF-8");
  auto parsed = parse_state_json(bytes);
  // The parser's message is returned untranslated, as the error text.
  if (auto* why = std::get_if<std::string>(&parsed)) return fail(std::move(*why));
  return std::optional<Json>(std::move(std::get<Json>(parsed)));
}

// Replaces the file through its fixed temporary name; errors are the path
// service's or the operating system's own text.
Status write_state_file(App& app, std::string_view name, std::string_view temp_name,
                        const std::string& bytes) {
  auto dir = app.app_data_dir();
  if (!dir) return dir.failure();
  std::error_code ec;
  // Creates the data directory on the first save; a directory that already exists is not an error.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(os_error_text(ec));
  ec = write_file_atomic(*dir / std::string(name), bytes, *dir / std::string(temp_name));
  if (ec) return fail(os_error_text(ec));
  return {};
}

bool has_messages_array(const Json& value) {
  const Json* messages = json::member(value, "messages");
  return messages && messages->is_array();
}

bool is_live_message(const Json& message) {
  const Json* account = json::member(message, "account");
  return account && account->is_string() &&
         account->get_ref<const std::string&>().starts_with("live:");
}

}  // namespace

bool validate_pins(const Json& pins) {
  if (!pins.is_array() || pins.size() > kMaxPins) return false;
  for (const Json& item : pins) {
    if (!item.is_object()) return false;
    const Json* kind = json::member(item, "kind");
    if (!kind || !kind->is_string()) return false;
    const auto& k = kind->get_ref<const std::string&>();
    if (k != "contact" && k != "mail") return false;
    const Json* id = json::member(item, "id");
    if (!id || !id->is_string()) return false;
    const auto& s = id->get_ref<const std::string&>();
    // trim turns an id of only white space into an empty string; the length counts Unicode scalar
    // values, not bytes, so an id of 200 two-byte characters (400 bytes) still passes.
    if (utf8::trim(s).empty() || utf8::scalar_count(s) > kMaxPinIdChars) return false;
  }
  return true;
}

Result<OrderedJson> read_pins(App& app, StorageLock& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) return fail(std::string(kPoisonedLockText));
  auto stored = read_state_file(app, kPinsFile);
  if (!stored) return stored.failure();
  // An absent file answers JSON null, not an error.
  if (!stored->has_value()) return OrderedJson(nullptr);
  if (!validate_pins(**stored)) return fail(text(texts::kInvalidPins));
  return OrderedJson(std::move(**stored));
}

Status save_pins(App& app, const Json& pins, StorageLock& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) return fail(std::string(kPoisonedLockText));
  // Checked before any disk access, so an invalid list leaves the stored file untouched.
  if (!validate_pins(pins)) return fail(text(texts::kInvalidPins));
  return write_state_file(app, kPinsFile, kPinsTemp, json::write_sorted(pins));
}

Result<OrderedJson> read_state(App& app, StorageLock& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) return fail(std::string(kPoisonedLockText));
  auto stored = read_state_file(app, kStateFile);
  if (!stored) return stored.failure();
  if (!stored->has_value()) return OrderedJson(nullptr);
  if (!has_messages_array(**stored)) return fail(text(texts::kInvalidSavedMailbox));
  return OrderedJson(std::move(**stored));
}

Status save_state(App& app, Json state, StorageLock& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) return fail(std::string(kPoisonedLockText));
  if (!has_messages_array(state)) return fail(text(texts::kInvalidMailbox));
  // Moves the kept messages, in their order, into a fresh array; a message whose account is
  // missing or is not a string is kept.
  Json& messages = state["messages"];
  Json kept = Json::array();
  for (Json& message : messages) {
    if (!is_live_message(message)) kept.push_back(std::move(message));
  }
  messages = std::move(kept);
  const std::string bytes = json::write_sorted(state);
  // The limit applies to the sorted text after live messages are dropped, so a state that was over
  // 30 MiB can still be saved when the drop brings it under.
  if (bytes.size() > kMaxMailStateBytes) return fail(text(texts::kMailboxTooLarge));
  return write_state_file(app, kStateFile, kStateTemp, bytes);
}

}  // namespace velmora::lib
