/*
 * Settles moves whose record still carries a pendingMove object. When the server never confirmed
 * the move, confirm_pending_move first looks for the message at its source UID and, if it is still
 * there, rolls the record back. Otherwise it selects the destination and narrows the candidate
 * UIDs, using either the COPYUID answer or a UID SEARCH from the stored UIDNEXT, optionally by
 * Message-ID. It then fetches their headers in chunks and finalises only when exactly one header
 * hashes to the stored value. confirm_pending_moves reads one mailbox's pending records for an
 * account, then runs confirm_pending_move on each, leaving whatever mailbox the last step
 * selected.
 */
#include "mail_trash/move_confirmation.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mail_engine/folders.hpp"
#include "mail_engine/header_merge.hpp"
#include "mail_store/record.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "mail_trash/server_move.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_trash {

namespace {

using json::Json;
using mail_engine::ImapSession;
using mail_store::MessageRecord;
using mail_store::PendingMove;
using mail_store::Statement;
using mail_store::TrashOrigin;

Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

// Candidate UIDs per header FETCH, so the 5000-candidate ceiling takes at most 50 commands and no
// command line lists more than 100 UIDs.
constexpr std::size_t kHeaderChunk = 100;

// The account's records whose pending move goes to the mailbox, newest first
// (by date, then time; records without them last; ties in table order), as the
// mailbox lists them. Only rows with a pending move are looked at.
constexpr std::string_view kPendingInto =
    "SELECT payload FROM messages WHERE account=?1 AND "
    "json_extract(payload,'$.pendingMove.mailbox')=?2 ORDER BY json_extract(payload,'$.date') "
    "DESC,json_extract(payload,'$.time') DESC,rowid";

// The search answer arrives as one untagged line, so the per-line cap is raised to 32 MiB and the
// total allowance is one MiB above it.
net::imap::Limits search_limits() {
  net::imap::Limits limits;
  limits.max_line = 32 * 1024 * 1024;  // one "* SEARCH" line lists every UID
  limits.max_total = 33 * 1024 * 1024;
  return limits;
}

// Rolls a move back that never left its source (the server never accepted
// it): the flag it cleared is set again, the origin it replaced comes back.
Status roll_back(Connection& db, ImapSession& session, Json& record, const PendingMove& pending,
                 std::uint32_t uid) {
  // Only a move out of Trash that removed \Deleted puts it back; if the store fails, the record is
  // returned unchanged and still pending.
  if (pending.cleared_deleted == true) {
    if (net::failed(net::imap::uid_store(session.client(), std::to_string(uid),
                                         net::imap::FlagChange::add, "\\Deleted"))) {
      return say(texts::kCannotRedelete);
    }
  }
  MessageRecord typed = MessageRecord::from_json(std::move(record));
  typed.pending_move.reset();
  const std::optional<TrashOrigin>& origin = pending.previous_origin;
  // An origin that reports is_null is treated like no origin, so the rolled-back record then has
  // no trashOrigin at all.
  if (origin && !origin->is_null()) {
    typed.trash_origin = *origin;
  } else {
    typed.trash_origin.reset();
  }
  record = std::move(typed).to_json();
  // The rolled-back record, without pendingMove, replaces the stored one.
  return mail_store::upsert_message(db, record);
}

// The UIDs in the destination that may be the moved copy, or nothing when the
// record does not say enough to narrow them down.
Result<std::optional<std::vector<std::uint32_t>>> candidates(ImapSession& session,
                                                             const PendingMove& pending,
                                                             std::uint32_t validity) {
  // A COPYUID answer given under the destination's current UIDVALIDITY names the copy outright, as
  // the only candidate.
  if (pending.copy_uid && pending.copy_validity && *pending.copy_validity == validity) {
    return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{*pending.copy_uid});
  }
  const std::optional<std::uint32_t>& next = pending.destination_next;
  // Without the pre-move UIDNEXT, or after the destination's UIDVALIDITY changed, no range can be
  // trusted; the empty optional makes the caller leave the record pending.
  if (!next || pending.destination_validity != validity) {
    return std::optional<std::vector<std::uint32_t>>();
  }
  std::optional<net::imap::HeaderKey> header;
  if (pending.message_id && !pending.message_id->empty()) {
    const std::string& id = *pending.message_id;
    // The Message-ID goes through the folder-name check before it is put into the SEARCH command;
    // a rejected id fails the confirmation.
    if (auto checked = mail_engine::check_folder_name(id); !checked) return checked.failure();
    header = net::imap::HeaderKey{"Message-ID", id};
  }
  auto reply = net::imap::uid_search(session.client(), "UID " + std::to_string(*next) + ":*",
                                     header, search_limits());
  if (net::failed(reply)) return say(texts::kCannotFindMoved);
  std::vector<std::uint32_t> found;
  // "n:*" also names the highest UID when that is below n.
  for (std::uint32_t uid : std::get<0>(reply)) {
    // Example: UIDNEXT was 120 and the highest UID is now 118; "120:*" still returns 118, which is
    // dropped here.
    if (uid >= *next) found.push_back(uid);
  }
  // Sorted and deduplicated because each header chunk below is checked with binary_search over its
  // slice.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return std::optional<std::vector<std::uint32_t>>(std::move(found));
}

}  // namespace

Result<bool> confirm_pending_move(Connection& db, ImapSession& session, Json& record) {
  const PendingMove pending = PendingMove::of(record).value_or(PendingMove());
  if (!pending.mailbox) return say(texts::kMissingMoveMailbox);
  if (!pending.folder) return say(texts::kMissingMoveFolder);

  // A missing confirmed flag counts as unconfirmed too.
  if (pending.confirmed != true) {
    // The server may never have accepted the move: look in the source first.
    auto uid = mail_engine::select_message_folder(session, record);
    if (!uid) return uid.failure();
    auto fetched = net::imap::uid_fetch(session.client(), std::to_string(*uid), "(UID FLAGS)");
    if (net::failed(fetched)) return say(texts::kCannotVerifyPreviousMove);
    // Still listed at the source UID means the MOVE never took effect there, so the record is
    // rolled back and false returned.
    if (net::imap::find_uid(std::get<0>(fetched), *uid)) {
      if (Status rolled = roll_back(db, session, record, pending, *uid); !rolled) {
        return rolled.failure();
      }
      return false;
    }
  }

  const std::string& destination = *pending.mailbox;
  auto selected = session.select(destination);
  if (net::failed(selected)) return say(texts::kCannotAccessDestination);
  const auto& validity = std::get<0>(selected).uid_validity;
  // A missing or zero UIDVALIDITY is an error, not a pending result, because no stored UID could
  // be compared against it.
  if (!validity || *validity == 0) return say(texts::kDestinationWithoutValidity);

  // Without a stored header hash nothing can be matched, so the record stays pending.
  if (!pending.header_hash || pending.header_hash->empty()) return false;
  const std::string& wanted = *pending.header_hash;

  auto found = candidates(session, pending, *validity);
  if (!found) return found.failure();
  // No candidates, an unnarrowable range, or more than kMaxMoveCandidates all leave the record
  // pending rather than fetch unboundedly.
  if (!*found || (*found)->empty() || (*found)->size() > kMaxMoveCandidates) return false;
  const std::vector<std::uint32_t>& uids = **found;

  std::set<std::uint32_t> matches;
  net::imap::Limits limits;
  limits.max_literal = net::imap::kHeaderLiteralLimit;
  for (std::size_t start = 0; start < uids.size(); start += kHeaderChunk) {
    const std::size_t end = std::min(uids.size(), start + kHeaderChunk);
    std::string set;
    for (std::size_t i = start; i < end; ++i) {
      if (!set.empty()) set += ',';
      set += std::to_string(uids[i]);
    }
    auto fetched =
        net::imap::uid_fetch(session.client(), set, mail_engine::header_fetch_items("UID"), limits);
    if (net::failed(fetched)) return say(texts::kCannotVerifyMoved);
    for (const net::imap::FetchData& data : std::get<0>(fetched)) {
      auto uid = data.uid();
      // FETCH answers for UIDs outside this chunk, such as unsolicited ones, are ignored.
      if (!uid || !std::binary_search(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                      uids.begin() + static_cast<std::ptrdiff_t>(end), *uid)) {
        continue;
      }
      auto header = mail_engine::fetched_header(data);
      if (header && crypto::sha256_hex(*header) == wanted) matches.insert(*uid);
    }
  }
  // Zero matches, or several such as two identical copies in the destination, leave the record
  // pending.
  if (matches.size() != 1) return false;
  if (Status done =
          finalize_move(db, record, *pending.folder, destination, *matches.begin(), *validity);
      !done) {
    return done.failure();
  }
  return true;
}

Status confirm_pending_moves(Connection& db, ImapSession& session, std::string_view account,
                             std::string_view mailbox) {
  std::vector<Json> records;
  {
    auto stmt = Statement::prepare(db, kPendingInto);
    if (!stmt) return mail_store::mail_store_error();
    stmt->bind_text(1, account).bind_text(2, mailbox);
    for (;;) {
      Statement::Step step = stmt->step();
      if (step == Statement::Step::done) break;
      if (step == Statement::Step::error) return mail_store::mail_store_error();
      auto text = stmt->column_text(0);
      if (!text) return mail_store::mail_store_error();
      // Parsing without exceptions; one unparseable row fails the whole sweep before any record is
      // examined.
      Json record = Json::parse(*text, nullptr, false);
      if (record.is_discarded())
        return mail_store::failure(mail_store::texts::invalid_message_data);
      // The record's own account and destination decide, compared exactly.
      const MessageRecord typed = MessageRecord::from_json(std::move(record));
      if (typed.account != account || !typed.has_pending_move() ||
          typed.pending_move->mailbox != mailbox) {
        continue;
      }
      records.push_back(std::move(typed).to_json());
      // At most kMaxSweptRecords per pass; the older rest wait for later passes.
      if (records.size() == kMaxSweptRecords) break;
    }
  }
  for (Json& record : records) {
    // A record that is not settled now is examined again at the next pass.
    (void)confirm_pending_move(db, session, record);
  }
  return {};
}

}  // namespace velmora::mail_trash
