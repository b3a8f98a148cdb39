#pragma once
// Local drafts: message records that exist only in the local database, and the
// tombstones of drafts deleted for good, which no later save, import or send may
// bring back.

#include <string_view>

#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_store {

// folder "drafts", no server reference, no pending move.
bool is_editable_local_draft(const json::Json& record);
// folder "trash", no server reference, no pending move, and a trashOrigin that
// names the local Drafts folder.
bool is_local_draft_in_trash(const json::Json& record);

// Whether the id belongs to a local draft deleted for good.
Result<bool> is_draft_tombstoned(Connection& db, std::string_view id);

// The checks before any change of a local draft, in this order: a text `id`,
// no tombstone, a text `account` of a connected account, and no outbox row of
// the id in "sending", "unknown" or "accepted". Opens no transaction.
Status ensure_draft_changeable(Connection& db, const json::Json& record);

// Creates or overwrites one editable local draft. Alone it runs in its own
// immediate transaction; inside a caller's transaction it writes within it and
// leaves COMMIT or ROLLBACK to the caller.
Status save_local_draft(Connection& db, std::string_view id, const json::Json& draft);

}  // namespace velmora::mail_store
