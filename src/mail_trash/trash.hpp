#pragma once
// What can be done with a message in Trash: bring it back to the folder it
// came from, or delete it for good.
//
// A local draft in Trash changes only in the database. A synchronised message
// changes on the server first and the local record follows the server's
// answer: the server move for a restore, a verified absence for a permanent
// deletion. Permanent deletion removes exactly one message by UID, refuses
// servers that cannot do that (no UIDPLUS), verifies by fetching again, takes
// back its own \Deleted flag when it cannot complete, and keeps the local copy
// whenever the outcome on the server is not certain.
//
// Both commands hold EngineGate for the whole operation and open a session of
// their own, which they sign out with LOGOUT whatever the outcome.

#include <filesystem>
#include <string>
#include <string_view>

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
inline constexpr BiText kRestoreOnlyInTrash{"Przywracanie jest dostępne wyłącznie w Koszu.",
                                            "Restoring messages is available only in Trash."};
inline constexpr BiText kPurgeOnlyInTrash{"Trwałe usuwanie jest dostępne wyłącznie w Koszu.",
                                          "Permanent deletion is available only in Trash."};
inline constexpr BiText kNoServerTrash{"Nie odnaleziono Kosza na serwerze.",
                                       "Trash was not found on the server."};
inline constexpr BiText kOnlyForTrash{"Ta operacja jest dostępna wyłącznie dla wiadomości w Koszu.",
                                      "This operation is available only for messages in Trash."};
inline constexpr BiText kTrashMovePending{
    "Poprzednie przeniesienie wymaga potwierdzenia. Odśwież skrzynkę.",
    "The previous move needs confirmation. Refresh the mailbox."};
inline constexpr BiText kNotServerTrash{
    "Zapis wiadomości nie wskazuje serwerowego Kosza. Odśwież skrzynkę.",
    "The saved message does not refer to the server Trash folder. Refresh the mailbox."};
inline constexpr BiText kNoInbox{"Konto nie ma skrzynki odbiorczej.", "This account has no Inbox."};
inline constexpr BiText kCannotCheckUidplus{
    "Nie można sprawdzić bezpiecznego usuwania na serwerze.",
    "Cannot check safe deletion support on the server."};
inline constexpr BiText kNoUidplus{
    "Serwer nie obsługuje bezpiecznego usunięcia pojedynczej wiadomości (UIDPLUS). Usuń ją w "
    "poczcie dostawcy.",
    "The server does not support safely deleting a single message (UIDPLUS). Delete it using "
    "your provider's mail service."};
inline constexpr BiText kCannotVerifyInTrash{"Nie można potwierdzić wiadomości w Koszu.",
                                             "Cannot verify the message in Trash."};
inline constexpr BiText kGoneFromTrash{"Wiadomość nie jest już dostępna na serwerze. Odśwież Kosz.",
                                       "This message is no longer available on the server. Refresh "
                                       "Trash."};
inline constexpr BiText kMarkDeletedRejected{
    "Serwer odrzucił oznaczenie wiadomości do usunięcia. Lokalna kopia została zachowana.",
    "The server rejected marking the message for deletion. The local copy has been kept."};
inline constexpr BiText kExpungeFailed{
    "Nie udało się potwierdzić trwałego usunięcia. Lokalna kopia została zachowana; odśwież Kosz "
    "przed ponowieniem.",
    "Could not confirm permanent deletion. The local copy has been kept; refresh Trash before "
    "trying again."};
inline constexpr BiText kExpungeUnverified{
    "Serwer wykonał usunięcie, ale nie udało się potwierdzić wyniku. Odśwież Kosz.",
    "The server performed the deletion, but the result could not be verified. Refresh Trash."};
inline constexpr BiText kStillInTrash{
    "Wiadomość nadal jest w Koszu na serwerze. Lokalna kopia nie została usunięta.",
    "The message is still in Trash on the server. The local copy has not been deleted."};
}  // namespace texts

// Where a message to be restored goes.
struct RestoreDestination {
  std::string role;
  std::string mailbox;
  bool fallback = false;
};

// The guard before any server change of a message in Trash.
Status ensure_in_server_trash(const json::Json& record, std::string_view trash_mailbox);

// The recorded origin when it is usable, else the account's Inbox (fallback).
Result<RestoreDestination> restore_destination(const json::Json& record,
                                               const mail_engine::FolderMap& roles);

// Deletes one message of the server Trash for good, then its local row.
Status purge_on_server(mail_store::Connection& db, mail_engine::ImapSession& session,
                       const json::Json& record, std::string_view trash_mailbox);

// The blocking bodies; the caller holds EngineGate. Restore answers
// {"folder", "fallback"}; purge answers null.
Result<json::Json> restore_message(const std::filesystem::path& db_path, const std::string& id,
                                   const ActionContext& context);
Result<json::Json> purge_message(const std::filesystem::path& db_path, const std::string& id,
                                 const ActionContext& context);

}  // namespace velmora::mail_trash
