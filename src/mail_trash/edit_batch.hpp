#pragma once
// The batch of message state changes the interface sends after it changed its
// list optimistically: read, flagged, important, labelled, snoozed, filed,
// deleted (moved to Trash), drafts saved and drafts discarded.
//
// Items are applied one by one in the order given, to the local database and,
// for synchronised messages, to the server (flags as IMAP flags, folder changes
// as server moves). The batch stops at the first failing item and answers its
// text; items already done stay done. Each account is signed in at most once
// per batch.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_engine/folders.hpp"
#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "mail_trash/account_session.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_trash {

namespace texts {
inline constexpr BiText kTooManyChanges{"Za dużo zmian naraz.", "Too many changes at once."};
inline constexpr BiText kFlagRejected{"Nie udało się zmienić oznaczenia na serwerze.",
                                      "Could not change the message flag on the server."};
inline constexpr BiText kNoSuchServerFolder{
    "Konto nie ma tego folderu na serwerze.",
    "This account does not have that folder on the server."};
}  // namespace texts

inline constexpr std::size_t kMaxBatchEdits = 2000;
inline constexpr std::size_t kMaxBatchRemovals = 2000;

// A changes item on a record without a server reference, in its own immediate
// transaction (or the caller's). false, with nothing changed, when the record
// has a server reference.
Result<bool> apply_local_edit(mail_store::Connection& db, std::string_view id,
                              const json::Json& changes);

// The server step of one synchronised message: flags, then a folder change.
// The record is changed in place and written after each step the server took.
// `folders` holds the account's folder roles once a folder change has listed
// them, so that a batch lists each account's folders at most once.
Status apply_server_edit(mail_store::Connection& db, mail_engine::ImapSession& session,
                         std::optional<mail_engine::FolderMap>& folders, json::Json& record,
                         const json::Json& changes);

// The blocking body; the caller holds EngineGate.
Status apply_message_edits(const std::filesystem::path& db_path,
                           const std::vector<json::Json>& edits,
                           const std::vector<std::string>& removed, const ActionContext& context);

}  // namespace velmora::mail_trash
