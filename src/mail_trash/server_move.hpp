#pragma once
// Moving a message between folders.
//
// A synchronised message moves with one UID MOVE, in two steps around a record
// written before the server is touched: the message record first gets a
// `pendingMove` object that says where the message is going and holds what is
// needed to find the copy afterwards (the destination's UIDVALIDITY and UIDNEXT
// before the move, the SHA-256 of the message header, the Message-ID, what to
// undo). Only when the new UID is known for certain is the record rewritten to
// its new server reference; otherwise it keeps `pendingMove` and the
// confirmation (move_confirmation.hpp) settles it during a later
// synchronisation of the destination folder. Whatever moment a move is cut off
// at, the stored record says what may have happened.
//
// There is no COPY + EXPUNGE fallback: a server without MOVE cannot move.
//
// A local draft moves between Drafts and Trash without any server.
//
// Callers hold EngineGate, a database connection and a signed-in session of
// the message's account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "net/imap.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_trash {

using mail_store::Connection;

namespace texts {
inline constexpr BiText kCannotMoveThere{"Nie można przenieść wiadomości do tego folderu.",
                                         "Cannot move the message to this folder."};
inline constexpr BiText kMovePending{
    "Poprzednie przeniesienie wymaga potwierdzenia. Odśwież folder docelowy.",
    "The previous move needs confirmation. Refresh the destination folder."};
inline constexpr BiText kSameFolder{"Folder źródłowy i docelowy są takie same.",
                                    "The source and destination folders are the same."};
inline constexpr BiText kDestinationUnavailable{
    "Oryginalny folder jest niedostępny. Wiadomość pozostała w swoim folderze.",
    "The original folder is unavailable. The message remains in its current folder."};
inline constexpr BiText kDestinationValidity{
    "Brak poprawnego UIDVALIDITY folderu docelowego. Wiadomość pozostała w swoim folderze.",
    "No valid UIDVALIDITY for the destination folder. The message remains in its current "
    "folder."};
inline constexpr BiText kCannotVerifyBeforeMove{
    "Nie można potwierdzić wiadomości przed przeniesieniem.",
    "Cannot verify the message before moving it."};
inline constexpr BiText kGoneFromServer{
    "Wiadomość została przeniesiona lub usunięta na serwerze. Odśwież skrzynkę.",
    "The message was moved or deleted on the server. Refresh the mailbox."};
inline constexpr BiText kNoHeaderForHash{"Serwer nie zwrócił nagłówka wiadomości.",
                                         "The server did not return the message header."};
inline constexpr BiText kUndeleteRejected{
    "Serwer odrzucił przywrócenie wiadomości oznaczonej do usunięcia.",
    "The server rejected restoring the message marked for deletion."};
inline constexpr BiText kMoveFailed{
    "Nie można potwierdzić przeniesienia. Lokalna kopia jest zachowana. Odśwież skrzynkę; serwer "
    "musi obsługiwać IMAP MOVE.",
    "Cannot confirm the move. The local copy has been kept. Refresh the mailbox; the server must "
    "support IMAP MOVE."};
inline constexpr BiText kMoveAmbiguous{
    "Serwer przeniósł wiadomość, ale jej nowy identyfikator nie jest jednoznaczny. Lokalna kopia "
    "i folder pochodzenia są zachowane. Odśwież skrzynkę.",
    "The server moved the message, but its new ID is ambiguous. The local copy and original "
    "folder information have been kept. Refresh the mailbox."};
inline constexpr BiText kLocalMoveRefused{
    "Ta lokalna wiadomość nie może zostać przeniesiona do wybranego folderu.",
    "This local message cannot be moved to the selected folder."};
}  // namespace texts

// The five folder kinds a message can be moved to on the server.
bool is_server_folder(std::string_view role);

// Moves the record's message to `mailbox` (of kind `role`) and makes the
// stored record follow. The record is changed in place and written here; after
// success it is the finalised record exactly as stored. After a failure it may
// carry the steps already done (headerHash, trashOrigin, pendingMove), and what
// was written stays written. The session is left with some mailbox selected.
Status move_message_on_server(Connection& db, mail_engine::ImapSession& session, json::Json& record,
                              std::string_view role, std::string_view mailbox);

// Rewrites the record to its new place (folder, remote mailbox, UIDVALIDITY and
// UID), drops pendingMove, keeps trashOrigin only inside Trash, writes
// localMove for the Inbox, and deletes any other row of the account that
// already holds the new place, in one transaction. The in-memory record keeps
// the changes even when the transaction fails.
Status finalize_move(Connection& db, json::Json& record, std::string_view role,
                     std::string_view mailbox, std::uint32_t uid, std::uint32_t uid_validity);

// (UIDVALIDITY, destination UID) of a MOVE answer's COPYUID (read by
// net::imap::copy_uid), when it names `moved_uid` alone and a single
// destination UID; nothing otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_copyuid(
    const std::optional<net::imap::CopyUid>& copy, std::uint32_t moved_uid);

// A text of exactly 64 hexadecimal digits (either letter case).
bool is_header_hash(const json::Json& value);

// The stored hash when it is one; otherwise the lower-case hex SHA-256 of the
// header section fetched; nothing without one.
std::optional<std::string> header_hash(const std::optional<std::string>& stored,
                                       std::optional<std::string_view> fetched_header);

// A local draft between Drafts and Trash; changes the record in memory only.
Status move_local_message(Connection& db, json::Json& record, std::string_view role);

}  // namespace velmora::mail_trash
