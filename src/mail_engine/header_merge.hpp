#pragma once
// How fetched server data enters the store without destroying what the local
// side owns: the merge of one fetched message (headers, flags, date, size)
// into its stored record, the server's read/flagged state of a stored record,
// the count of a folder generation's rows, and the header-only refresh of a
// record's conversation fields.
//
// The server owns which messages exist, their headers and their flags; the
// local side owns what the user did that the server does not know (labels,
// snoozing, a move in progress, a rendered body, a delivery warning).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail_engine/imap_session.hpp"
#include "mail_mime/summary.hpp"
#include "mail_store/database.hpp"
#include "net/imap.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_engine {

namespace texts {
inline constexpr BiText kConversationHeaders{"Nie udało się pobrać nagłówków rozmowy.",
                                             "Could not retrieve conversation headers."};
inline constexpr BiText kMovedOrDeleted{"Wiadomość została przeniesiona lub usunięta na serwerze.",
                                        "The message was moved or deleted on the server."};
inline constexpr BiText kNoHeaders{"Serwer nie zwrócił nagłówków wiadomości.",
                                   "The server did not return the message headers."};
}  // namespace texts

// The header block is fetched as at most its first 256 KiB, the cap of one
// header literal: a message whose header block is larger (anyone can send one)
// is listed from what fits instead of failing the whole FETCH of its batch on
// every pass, and the whole message comes when it is opened. A
// standards-following server cuts the section itself. Every reader that hashes
// a header block (remote.headerHash, the move confirmation) fetches it this
// way, so the hashes of one message agree.
//
// The item list "(<items> BODY.PEEK[HEADER]<0.262144>)".
std::string header_fetch_items(std::string_view items);
// The header block of one FETCH answer (the section with or without its
// origin octet); nullopt when the server sent none or NIL.
std::optional<std::string_view> fetched_header(const net::imap::FetchData& data);

// The items of header_fetch_items("UID FLAGS INTERNALDATE RFC822.SIZE") for one
// message, as the server sent them.
struct FetchedMessage {
  std::optional<std::uint32_t> uid;
  std::vector<std::string> flags;
  std::optional<std::string> internal_date;
  std::optional<std::uint32_t> size;
  std::optional<std::string> header;  // the BODY[HEADER] section (its first 256 KiB)
};

FetchedMessage read_fetched_message(const net::imap::FetchData& data);

// A message's `unread` (no \Seen) and `starred` (\Flagged) as the merge reads
// them from its FLAGS, letter case aside.
struct ServerFlags {
  bool unread = true;
  bool starred = false;
  friend bool operator==(const ServerFlags&, const ServerFlags&) = default;
};
ServerFlags server_flags(const std::vector<std::string>& flags);

// An IMAP INTERNALDATE ("17-Jul-1996 02:44:25 -0700"); nullopt when unreadable.
std::optional<mail_mime::MessageTime> parse_internal_date(std::string_view text);

// Stores one fetched message as a new record or over the stored record of the
// same server message (account, mailbox, UIDVALIDITY, UID), keeping the locally
// owned keys. false: nothing to store (no UID or no header block). One
// immediate transaction; the summary is built before it begins.
Result<bool> merge_fetched_messages(mail_store::Connection& db, const FetchedMessage& message,
                                    std::string_view account, std::string_view folder_role,
                                    std::string_view mailbox, std::uint32_t uid_validity);

// The messages of one fetched batch, in order, each merged as above inside a
// savepoint of its own within one immediate transaction for the batch: a
// message whose merge fails leaves nothing of itself, stops the batch there,
// and the messages before it stay stored (its text is the answer). The
// summaries are built before the transaction begins.
Status merge_fetched_batch(mail_store::Connection& db, std::span<const FetchedMessage> messages,
                           std::string_view account, std::string_view folder_role,
                           std::string_view mailbox, std::uint32_t uid_validity);

// Writes `unread` and `starred` into the stored record named by the record's
// id, account, mailbox, UIDVALIDITY and UID; a record that no longer matches
// stays untouched. No transaction of its own.
Status store_server_flags(mail_store::Connection& db, const json::Json& record, bool unread,
                          bool starred);

// The same, for a record known by its fields (values that do not qualify as
// in the record form are passed as nullopt and change no row).
struct FlagTarget {
  std::optional<std::string> id;
  std::optional<std::string> account;
  std::optional<std::string> mailbox;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid;
};
Status store_server_flags(mail_store::Connection& db, const FlagTarget& target, bool unread,
                          bool starred);

// The stored rows of one folder generation.
Result<std::uint64_t> count_folder_rows(mail_store::Connection& db, std::string_view account,
                                        std::string_view mailbox, std::uint32_t uid_validity);

// Fetches only the header block of the record's message and rewrites its
// conversation fields in place; the caller stores the record afterwards.
Status refetch_thread_headers(ImapSession& session, json::Json& record);

}  // namespace velmora::mail_engine
