#pragma once
// Import of the drafts that the interface kept in its own state.

#include <filesystem>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::mail_store {

inline constexpr std::size_t kMaxImportedDrafts = 1000;

// Stores `drafts` as local drafts of `account_id`, all or none, in one immediate
// transaction. Drafts whose id is already stored (in any account or folder) or
// tombstoned are passed over, so offering the same drafts again changes nothing.
// Holds `engine_gate` from before the database is opened until after it is
// closed; a failure mark left on the gate is cleared.
Status migrate_local_drafts(const std::filesystem::path& db_path, PoisonMutex& engine_gate,
                            const std::string& account_id, const std::vector<json::Json>& drafts);

}  // namespace velmora::mail_store
