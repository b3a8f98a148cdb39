#pragma once
// StorageLock: the process-wide lock, holding no data, that the commands reading
// or writing "pins.json", "mail-state.json", "contacts.json" and
// "mail-accounts.json" hold while they do so. Registered at start-up; commands
// reach it by the role `arg::lock` (core/dispatcher.hpp).

#include <string_view>

#include "support/poison_lock.hpp"

namespace velmora::core {

struct StorageLock : PoisonMutex {};

// What the state-file commands answer, untranslated, once a holder of the lock
// has failed while holding it.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace velmora::core
