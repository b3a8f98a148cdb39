#pragma once
// One synchronisation pass of an account: sign in, walk the folders by kind,
// learn from the server which messages exist and which are unread or flagged,
// fetch the headers the mailbox should show, merge them, update the flags of
// stored messages, delete what vanished, record the folder counters and find
// the Inbox's new mail.
//
// The pass runs on one blocking worker while its caller holds EngineGate,
// with one database connection in autocommit mode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail_engine/header_merge.hpp"
#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "platform/services.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::core {
class App;
}

namespace velmora::mail_engine {

namespace texts {
inline constexpr BiText kCannotOpenFolder{"Nie można otworzyć folderu", "Cannot open folder"};
inline constexpr BiText kNoUidValidity{"Serwer nie zwrócił UIDVALIDITY folderu.",
                                       "The server did not return the folder UIDVALIDITY."};
inline constexpr BiText kMessageList{"Nie udało się pobrać listy wiadomości.",
                                     "Could not retrieve the message list."};
inline constexpr BiText kReadStatus{"Nie udało się pobrać stanu przeczytania.",
                                    "Could not retrieve the read status."};
inline constexpr BiText kMessageFlags{"Nie udało się pobrać oznaczeń wiadomości.",
                                      "Could not retrieve the message flags."};
inline constexpr BiText kMessageHeaders{"Nie udało się pobrać nagłówków wiadomości.",
                                        "Could not retrieve the message headers."};
inline constexpr BiText kUnreadCount{"Nie można odczytać liczby nieprzeczytanych wiadomości.",
                                     "Cannot read the unread message count."};
}  // namespace texts

// What the message actions and the sending code do inside a pass. They live
// in modules built on this one, so they plug in here (as a shared state of the
// App, registered at start-up); a missing one does nothing and succeeds.
struct SyncNeighbours {
  // Before a folder is selected: settle the moves still pending into it.
  std::function<Status(mail_store::Connection&, ImapSession&, std::string_view account,
                       std::string_view mailbox)>
      confirm_pending_moves;
  // In the Sent folder, after its headers are merged: match the server's
  // copies with the local sent records.
  std::function<Status(mail_store::Connection&, ImapSession&, std::string_view account,
                       std::string_view mailbox, std::uint32_t uid_validity)>
      reconcile_sent_folder;
};

// What a pass needs besides the database.
struct SyncContext {
  platform::CredentialStore* credentials = nullptr;
  ConnectOptions connect;
  SyncNeighbours neighbours;
};

// The context of the running program.
SyncContext sync_context(core::App& app);

// 50 without a limit, else the limit kept within 25..2000.
std::uint32_t effective_limit(std::optional<std::uint32_t> limit);

// The UIDs whose headers a folder fetches before the stored rows are
// visited: the newest `limit`, and (unless the kind is "spam" or "trash")
// every unread and flagged one. All lists sorted ascending without repeats;
// so is the answer.
std::vector<std::uint32_t> plan_header_fetch(std::string_view kind,
                                             const std::vector<std::uint32_t>& all,
                                             const std::vector<std::uint32_t>& unseen,
                                             const std::vector<std::uint32_t>& flagged,
                                             std::uint32_t limit);

// The flags that a (UID FLAGS) answer gives for the asked UIDs (sorted). A
// server may answer in any order, repeat a message, add items of its own
// (MODSEQ) or send unsolicited FETCH responses: the last FLAGS of each asked
// UID counts; responses without UID or FLAGS, and UIDs not asked, are passed
// over.
std::unordered_map<std::uint32_t, ServerFlags> answered_flags(
    const std::vector<net::imap::FetchData>& answer, const std::vector<std::uint32_t>& asked);

// The UID sets of the FETCH commands: at most 100 UIDs each, "3,7,12".
std::vector<std::string> header_fetch_sets(const std::vector<std::uint32_t>& uids);

// The pass. Answers the MailSyncResult {warnings, folders, newCount,
// newMessage, newMessages} or one failure text.
Result<json::OrderedJson> sync_account_mail(mail_store::Connection& db, const std::string& account,
                                            const std::optional<std::string>& folder,
                                            std::optional<std::uint32_t> limit,
                                            const SyncContext& context);

// Unread messages of every account outside Trash, Drafts, Sent and Spam.
Result<std::uint64_t> count_unread_messages(mail_store::Connection& db);

}  // namespace velmora::mail_engine
