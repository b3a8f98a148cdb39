#pragma once
// Deleting and restoring local drafts, and their tombstones.
//
// A local draft deleted for good leaves a tombstone (its id and account) that
// is never removed, so no later save, import or send of that id can bring it
// back. Saving a draft and the draft tests are the store's (mail_store/
// local_drafts.hpp); these operations build on them.

#include <string_view>

#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_trash {

using mail_store::Connection;

namespace texts {
inline constexpr BiText kNotDiscardable{"Ta wiadomość nie jest lokalnym szkicem do odrzucenia.",
                                        "This message is not a local draft that can be discarded."};
inline constexpr BiText kOnlyTrashDraftPurged{
    "Trwale można usunąć tylko lokalny szkic znajdujący się w Koszu.",
    "Only a local draft in Trash can be permanently deleted."};
inline constexpr BiText kNotDraftInTrash{
    "Ta wiadomość nie jest lokalnym szkicem przeniesionym do Kosza.",
    "This message is not a local draft moved to Trash."};
}  // namespace texts

// "This draft has already been deleted. Create a new message." for a
// tombstoned id.
Status ensure_draft_not_deleted(Connection& db, std::string_view id);

// Records the tombstone and deletes the draft's row, in the caller's
// transaction (both or neither).
Status tombstone_local_draft(Connection& db, const json::Json& record);

// Deletes an editable local draft for good (own transaction unless the caller
// holds one).
Status discard_local_draft(Connection& db, std::string_view id);

// Deletes a local draft in Trash for good (own transaction unless the caller
// holds one).
Status purge_local_draft(Connection& db, std::string_view id);

// The record of a local draft in Trash as it is back in Drafts: folder
// "drafts", no trashOrigin, every other key kept.
Result<json::Json> build_restored_local_draft(Connection& db, const json::Json& record);

// Moves a local draft in Trash back to Drafts and writes it; answers
// {"folder":"drafts","fallback":false}.
Result<json::OrderedJson> restore_local_draft(Connection& db, std::string_view id);

}  // namespace velmora::mail_trash
