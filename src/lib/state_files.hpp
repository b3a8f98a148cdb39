#pragma once
// The interface's own state kept as JSON files in the application data
// directory: the pinned items ("pins.json") and the saved mailbox view
// ("mail-state.json"). The back end checks their outer shape only; the rest of
// their content belongs to the web interface. Every command holds StorageLock
// from its start to its answer.

#include <cstddef>
#include <string_view>

#include "core/app.hpp"
#include "core/storage_lock.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

inline constexpr std::size_t kMaxPins = 1000;
inline constexpr std::size_t kMaxPinIdChars = 200;
inline constexpr std::size_t kMaxMailStateBytes = 31'457'280;  // 30 MiB, when saved

namespace texts {
inline constexpr BiText kInvalidPins{"Nieprawidłowy format przypiętych",
                                     "Invalid pinned items format"};
inline constexpr BiText kInvalidSavedMailbox{"Nieprawidłowy format zapisanej skrzynki",
                                             "Invalid saved mailbox format"};
inline constexpr BiText kInvalidMailbox{"Nieprawidłowy format skrzynki", "Invalid mailbox format"};
inline constexpr BiText kMailboxTooLarge{"Przekroczono pojemność prototypowej skrzynki (30 MB)",
                                         "Mailbox storage limit exceeded (30 MB)"};
}  // namespace texts

// An array of at most 1000 objects, each with `kind` "contact" or "mail" and an
// `id` string of at most 200 characters that is not only white space.
bool validate_pins(const json::Json& pins);

// Commands. read_* answer the stored value, or null when the file is absent.
Result<json::OrderedJson> read_pins(App& app, StorageLock& lock);
Status save_pins(App& app, const json::Json& pins, StorageLock& lock);
Result<json::OrderedJson> read_state(App& app, StorageLock& lock);
// Drops every message whose `account` starts with "live:" (those live in the
// mail database) before the size check and the write.
Status save_state(App& app, json::Json state, StorageLock& lock);

}  // namespace velmora::lib
