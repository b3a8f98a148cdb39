#pragma once
// Settling moves whose outcome was not known for certain.
//
// If the message is still in its source folder and the server never accepted
// the move, the move is rolled back. Otherwise the copy is looked for in the
// destination and, when exactly one message there has the same header hash,
// the record is finalised to it. Nothing is guessed: no candidate or several
// leave the record pending, to be examined again at the next synchronisation
// of the destination folder (there is no give-up).
//
// The synchronisation runs the sweep before it selects each folder; the move
// itself calls confirm_pending_move when its answer did not identify the copy.

#include <cstddef>
#include <string_view>

#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_trash {

using mail_store::Connection;

namespace texts {
inline constexpr BiText kMissingMoveMailbox{"Brak docelowego folderu przeniesienia.",
                                            "Missing destination mailbox for the move."};
inline constexpr BiText kMissingMoveFolder{"Brak rodzaju folderu przeniesienia.",
                                           "Missing destination folder type."};
inline constexpr BiText kCannotVerifyPreviousMove{
    "Nie można potwierdzić poprzedniego przeniesienia.", "Cannot verify the previous move."};
inline constexpr BiText kCannotRedelete{
    "Nie można odtworzyć poprzedniego stanu wiadomości w Koszu.",
    "Cannot restore the previous message state in Trash."};
inline constexpr BiText kCannotAccessDestination{
    "Nie można odczytać docelowego folderu. Lokalna kopia jest zachowana.",
    "Cannot access the destination folder. The local copy has been kept."};
inline constexpr BiText kDestinationWithoutValidity{
    "Brak UIDVALIDITY folderu docelowego.", "Missing UIDVALIDITY for the destination folder."};
inline constexpr BiText kCannotFindMoved{"Nie można odnaleźć przeniesionej wiadomości.",
                                         "Cannot find the moved message."};
inline constexpr BiText kCannotVerifyMoved{"Nie można sprawdzić przeniesionej wiadomości.",
                                           "Cannot verify the moved message."};
}  // namespace texts

// Records examined per folder and pass; candidate UIDs examined per record.
inline constexpr std::size_t kMaxSweptRecords = 100;
inline constexpr std::size_t kMaxMoveCandidates = 5000;

// true: finalised (the copy was found exactly once); false: rolled back, or
// left pending. The record is changed in place and every change is stored.
Result<bool> confirm_pending_move(Connection& db, mail_engine::ImapSession& session,
                                  json::Json& record);

// The sweep for one folder: the account's records (at most 100, newest first)
// whose pending move goes to `mailbox`. Only a failure to read them is an
// error; what happens to each record is not reported. Other mailboxes may be
// selected on the session afterwards.
Status confirm_pending_moves(Connection& db, mail_engine::ImapSession& session,
                             std::string_view account, std::string_view mailbox);

}  // namespace velmora::mail_trash
