#pragma once
// Merging a sent message with the server's copy of it.
//
// A send stores a local sent record at once (folder "sent", no server
// reference, the submitted Message-ID in `outgoingMessageId`). The copy that
// later turns up in the server's Sent folder comes in through the folder
// synchronisation as a second record of the same message. When exactly one
// local sent record has the copy's Message-ID and the same content, the local
// record survives: it takes over the copy's server reference and server-side
// fields, keeps its own id and what the user wrote, and the copy's row goes
// (its id is remembered in remote.aliasIds). A copy that matches nothing is
// marked as examined so that it is never fetched and compared again.
//
// Runs inside the synchronisation of the Sent folder and after a whole-message
// fetch, both of which hold EngineGate; the merge itself is one immediate
// transaction, since sending (which does not take the gate) may write local
// sent records at the same time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_sent {

// Per pass: candidates, whole-message fetches, and counted bytes of them.
inline constexpr int kMaxSentCandidates = 8;
inline constexpr int kMaxSentFetches = 2;
inline constexpr std::uint64_t kSentFetchBudget = 26'214'400;

// The account's own address (`email` of its row), or none without a row.
Result<std::optional<std::string>> read_account_email(mail_store::Connection& db,
                                                      std::string_view account);

// The merged record (already stored, the copy's row deleted), nothing (no
// merge; nothing changed), or a text.
Result<std::optional<json::Json>> reconcile_sent_copy(mail_store::Connection& db,
                                                      const json::Json& record);

// One pass over the Sent folder's candidates, after its headers were merged.
Status reconcile_sent_folder(mail_store::Connection& db, mail_engine::ImapSession& session,
                             std::string_view account, std::string_view mailbox,
                             std::uint32_t uid_validity);

}  // namespace velmora::mail_sent
