#pragma once
// The five folder kinds of an account mapped to the server's mailboxes, the
// quoting of folder names and header values for IMAP commands, and the
// selection of a stored message's mailbox with its UIDVALIDITY check.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mail_engine/imap_session.hpp"
#include "net/imap.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_engine {

namespace texts {
inline constexpr BiText kFoldersUnavailable{"Nie udało się pobrać folderów konta.",
                                            "Could not retrieve the account folders."};
inline constexpr BiText kInvalidFolderName{"Nieprawidłowa nazwa folderu lub nagłówek.",
                                           "Invalid folder name or header."};
inline constexpr BiText kMissingFolder{"Brak folderu wiadomości.", "Missing message folder."};
inline constexpr BiText kMissingUidValidity{"Brak UIDVALIDITY.", "Missing UIDVALIDITY."};
inline constexpr BiText kMissingUid{"Brak UID wiadomości.", "Missing message UID."};
inline constexpr BiText kFolderUnavailable{"Folder wiadomości jest niedostępny.",
                                           "The message folder is unavailable."};
inline constexpr BiText kFolderIdentifiersChanged{
    "Serwer zmienił identyfikatory folderu. Odśwież skrzynkę przed ponowną operacją.",
    "The server changed the folder identifiers. Refresh the mailbox before trying again."};
}  // namespace texts

// Folder kinds.
inline constexpr std::string_view kInbox = "inbox";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kTrash = "trash";
inline constexpr std::string_view kSpam = "spam";
inline constexpr std::string_view kArchive = "archive";

// Kind → the server's mailbox name exactly as LIST spelled it. "inbox" is
// always there and always "INBOX"; a kind without a mailbox is absent.
using FolderMap = std::map<std::string, std::string, std::less<>>;

// The map from a LIST answer: special-use attributes first (compared without
// regard to letter case, the last mailbox carrying one wins), then the last
// part of the name for kinds still empty (the first match wins). Mailboxes
// marked \Noselect are never used.
FolderMap map_account_folders(const std::vector<net::imap::ListEntry>& mailboxes);

// LIST "" "*" and the map; "Could not retrieve the account folders." when
// the command fails.
Result<FolderMap> discover_account_folders(ImapSession& session);

// The IMAP quoted form of a folder name or header value; refuses one over
// 2048 bytes or with a control character.
Result<std::string> check_folder_name(std::string_view name);

struct RemoteReference {
  std::string mailbox;  // as stored, not quoted
  std::uint32_t uid_validity = 0;
  std::uint32_t uid = 0;
};

// The `remote` reference of a stored message record.
Result<RemoteReference> read_remote_reference(const json::Json& record);

// SELECTs the record's mailbox and checks that its UIDVALIDITY is the stored
// one; the record's UID, with the mailbox left selected.
Result<std::uint32_t> select_message_folder(ImapSession& session, const json::Json& record);

}  // namespace velmora::mail_engine
