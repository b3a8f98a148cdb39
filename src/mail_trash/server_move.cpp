/*
 * Moves messages between folders. move_message_on_server examines the destination for UIDVALIDITY
 * and UIDNEXT, then selects the source and fetches the message's flags, plus its header when no
 * valid hash is stored. It stores the record with a pendingMove, removes \Deleted when leaving
 * Trash, issues UID MOVE and stores the record again with the move marked confirmed. When the
 * MOVE's COPYUID names the new UID under the examined UIDVALIDITY, finalize_move rewrites the
 * record and deletes other rows holding that place in one transaction; otherwise
 * confirm_pending_move searches the destination. move_local_message handles local drafts between
 * Drafts and Trash in memory only.
 */
#include "mail_trash/server_move.hpp"

#include "mail_engine/folders.hpp"
#include "mail_engine/header_merge.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_store/record.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "mail_trash/local_drafts.hpp"
#include "mail_trash/move_confirmation.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_trash {

namespace {

using json::Json;
using mail_engine::ImapSession;
using mail_store::MessageRecord;
using mail_store::PendingMove;
using mail_store::RemoteRef;
using mail_store::Statement;
using mail_store::TrashOrigin;

Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

// Rows of the same account that already point at the new server place, excluding the moved
// record's own id; UIDVALIDITY and UID are bound as integers to match the extracted JSON numbers.
constexpr std::string_view kDeleteOtherHolders =
    "DELETE FROM messages WHERE id<>?1 AND account=?2 AND "
    "json_extract(payload,'$.remote.mailbox')=?3 AND "
    "json_extract(payload,'$.remote.uidValidity')=?4 AND json_extract(payload,'$.remote.uid')=?5";

// A missing FLAGS item or one that is not a list counts as no flag.
bool has_flag(const net::imap::Value* flags, std::string_view flag) {
  if (!flags || !flags->is_list()) return false;
  for (const net::imap::Value& v : flags->items) {
    if (v.atom_is(flag)) return true;
  }
  return false;
}

}  // namespace

bool is_server_folder(std::string_view role) {
  return role == mail_engine::kInbox || role == mail_engine::kSent ||
         role == mail_engine::kArchive || role == mail_engine::kTrash || role == mail_engine::kSpam;
}

bool is_header_hash(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // 64 hex digits is the length of a hex-encoded SHA-256 digest.
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> header_hash(const std::optional<std::string>& stored,
                                       std::optional<std::string_view> fetched_header) {
  // A valid stored hash wins even when a header was fetched; an invalid one is ignored and the
  // fetched header is hashed.
  if (stored && is_header_hash(Json(*stored))) return stored;
  if (!fetched_header) return std::nullopt;
  return crypto::sha256_hex(*fetched_header);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_copyuid(
    const std::optional<net::imap::CopyUid>& copy, std::uint32_t moved_uid) {
  if (!copy) return std::nullopt;
  // One UID was moved: the answer must name it alone and one destination UID.
  auto source = net::imap::expand_uid_set(copy->source, 1);
  auto destination = net::imap::expand_uid_set(copy->destination, 1);
  // Example: source "42" and destination "1007" for moved UID 42 give (validity, 1007); "42:43",
  // or even "42:42", is refused because it contains a colon, as is a source other than the moved
  // UID.
  if (!source || !destination || copy->source.find(':') != std::string::npos ||
      copy->destination.find(':') != std::string::npos || source->front() != moved_uid) {
    return std::nullopt;
  }
  return std::make_pair(copy->uid_validity, destination->front());
}

Status finalize_move(Connection& db, Json& record, std::string_view role, std::string_view mailbox,
                     std::uint32_t uid, std::uint32_t uid_validity) {
  if (!record.is_object()) return mail_store::failure(mail_store::texts::invalid_message_data);
  MessageRecord typed = MessageRecord::from_json(std::move(record));
  typed.folder = std::string(role);
  // A missing or non-object remote is replaced by an empty one before the new place is written
  // into it.
  if (!typed.remote || !typed.remote->is_object()) typed.remote = RemoteRef();
  RemoteRef& remote = *typed.remote;
  remote.mailbox = std::string(mailbox);
  remote.uid_validity = uid_validity;
  remote.uid = uid;
  typed.pending_move.reset();
  // trashOrigin survives only when the destination is Trash, where a later restore reads it.
  if (role != mail_engine::kTrash) typed.trash_origin.reset();
  if (role == mail_engine::kInbox) {
    // A new object: the place alone, nothing an earlier move left there.
    RemoteRef& moved = typed.local_move.emplace();
    moved.mailbox = remote.mailbox;
    moved.uid_validity = uid_validity;
    moved.uid = uid;
  } else {
    typed.local_move.reset();
  }
  // id and account are copied out before typed is moved into the JSON record.
  const std::optional<std::string> id = typed.id;
  const std::optional<std::string> account = typed.account;
  record = std::move(typed).to_json();

  // The one place where a deferred transaction is enough: the DELETE takes the
  // write lock before anything is read for the change.
  if (!mail_store::execute(db, "BEGIN")) return mail_store::mail_store_error();
  // Every failure after BEGIN rolls back first; the in-memory record already holds the rewritten
  // values and keeps them.
  auto rollback = [&db](Failure f) -> Status {
    mail_store::rollback_if_open(db);
    return f;
  };
  auto remove = Statement::prepare(db, kDeleteOtherHolders);
  if (!remove) return rollback(mail_store::mail_store_error());
  // An id or account that is not a text matches no row by SQL equality.
  if (id) {
    remove->bind_text(1, *id);
  } else {
    remove->bind_null(1);
  }
  if (account) {
    remove->bind_text(2, *account);
  } else {
    remove->bind_null(2);
  }
  // The other holders are removed in the same transaction as the upsert, so after the commit only
  // the moved record points at this place.
  remove->bind_text(3, mailbox).bind_int(4, uid_validity).bind_int(5, uid);
  if (!remove->run()) return rollback(mail_store::mail_store_error());
  if (Status written = mail_store::upsert_message(db, record); !written) {
    return rollback(written.failure());
  }
  if (Status done = mail_store::commit(db); !done) return rollback(done.failure());
  return {};
}

Status move_message_on_server(Connection& db, ImapSession& session, Json& record,
                              std::string_view role, std::string_view mailbox) {
  // Only the five server folder kinds are accepted as targets.
  if (!is_server_folder(role)) return say(texts::kCannotMoveThere);
  // A record with an unsettled move refuses another until the confirmation clears it.
  if (mail_store::has_pending_move(record)) return say(texts::kMovePending);
  auto source = mail_engine::read_remote_reference(record);
  if (!source) return source.failure();
  if (source->mailbox == mailbox) return say(texts::kSameFolder);

  // Read-only, so that nothing in the destination changes or gets marked.
  auto destination = session.examine(mailbox);
  if (net::failed(destination)) return say(texts::kDestinationUnavailable);
  const mail_engine::MailboxStatus& status = std::get<0>(destination);
  // Checked before anything is written, so a bad destination leaves the record untouched.
  if (!status.uid_validity || *status.uid_validity == 0) return say(texts::kDestinationValidity);
  const std::uint32_t destination_validity = *status.uid_validity;

  // Selecting the source after examining the destination leaves the source selected for the FETCH,
  // STORE and MOVE that follow.
  auto uid = mail_engine::select_message_folder(session, record);
  if (!uid) return uid.failure();

  // A copy: record keeps its old contents until the pending state is written.
  MessageRecord typed = MessageRecord::from_json(record);
  // read_remote_reference has found the server reference an object.
  RemoteRef& remote = *typed.remote;
  std::optional<std::string> stored_hash;
  if (remote.header_hash && is_header_hash(Json(*remote.header_hash))) {
    stored_hash = remote.header_hash;
  }
  net::imap::Limits limits;
  limits.max_literal = net::imap::kHeaderLiteralLimit;
  // The header is fetched only when no valid hash is stored yet.
  auto fetched = net::imap::uid_fetch(
      session.client(), std::to_string(*uid),
      stored_hash ? std::string("(UID FLAGS)") : mail_engine::header_fetch_items("UID FLAGS"),
      limits);
  if (net::failed(fetched)) return say(texts::kCannotVerifyBeforeMove);
  const net::imap::FetchData* item = net::imap::find_uid(std::get<0>(fetched), *uid);
  // An OK answer that does not list the UID means the message is no longer in the source.
  if (!item) return say(texts::kGoneFromServer);

  // Set only when leaving Trash for another kind and the message carries \Deleted; the flag has to
  // go before the move and is restored by a rollback.
  const bool cleared_deleted = typed.folder == mail_engine::kTrash && role != mail_engine::kTrash &&
                               has_flag(item->find("FLAGS"), "\\Deleted");

  const std::optional<std::string_view> header = mail_engine::fetched_header(*item);
  auto hash = header_hash(stored_hash, header);
  if (!hash) return say(texts::kNoHeaderForHash);

  // Everything the confirmation needs, stored before the server changes.
  remote.header_hash = *hash;
  // The origin before this move is kept in pendingMove so a rollback can put it back.
  const std::optional<TrashOrigin> previous_origin = typed.trash_origin;
  // Entering Trash from elsewhere records where the message came from, for restore_destination.
  if (role == mail_engine::kTrash && typed.folder != mail_engine::kTrash) {
    typed.trash_origin = mail_store::trash_origin_of(typed);
  }
  PendingMove& pending = typed.pending_move.emplace(PendingMove::starting(remote, previous_origin));
  pending.folder = std::string(role);
  pending.mailbox = std::string(mailbox);
  pending.header_hash = *hash;
  pending.destination_validity = destination_validity;
  // UIDNEXT may be absent; the confirmation then cannot narrow the search by range.
  pending.destination_next = status.uid_next;
  // Unconfirmed until MOVE answers OK, so a confirmation after a cut-off first checks the source.
  pending.confirmed = false;
  pending.cleared_deleted = cleared_deleted;
  record = typed.to_json();
  // Stored before the server changes, so an interruption at any later step is visible in the
  // record.
  if (Status written = mail_store::upsert_message(db, record); !written) return written;

  // If this store fails, the record stays pending and unconfirmed; a later confirmation finds the
  // message in the source and rolls back, re-adding \Deleted.
  if (cleared_deleted) {
    if (net::failed(net::imap::uid_store(session.client(), std::to_string(*uid),
                                         net::imap::FlagChange::remove, "\\Deleted"))) {
      return say(texts::kUndeleteRejected);
    }
  }

  if (auto quoted = mail_engine::check_folder_name(mailbox); !quoted) return quoted.failure();
  auto moved = net::imap::uid_move(session.client(), std::to_string(*uid), mailbox);
  if (net::failed(moved)) return say(texts::kMoveFailed);

  // After an OK MOVE, the confirmation skips the source check and searches the destination
  // directly.
  pending.confirmed = true;
  if (auto copy = parse_copyuid(std::get<0>(moved), *uid)) {
    pending.copy_validity = copy->first;
    pending.copy_uid = copy->second;
  }
  const std::optional<std::uint32_t> copy_uid = pending.copy_uid;
  const std::optional<std::uint32_t> copy_validity = pending.copy_validity;
  record = std::move(typed).to_json();
  if (Status written = mail_store::upsert_message(db, record); !written) return written;

  // COPYUID is trusted only under the UIDVALIDITY examined before the move; any mismatch goes
  // through the header search instead.
  if (copy_uid && copy_validity && *copy_validity == destination_validity) {
    return finalize_move(db, record, role, mailbox, *copy_uid, *copy_validity);
  }
  auto confirmed = confirm_pending_move(db, session, record);
  if (!confirmed) return confirmed.failure();
  // With confirmed set a rollback cannot happen, so false here means the record was left pending.
  if (!*confirmed) return say(texts::kMoveAmbiguous);
  return {};
}

Status move_local_message(Connection& db, Json& record, std::string_view role) {
  if (Status changeable = mail_store::ensure_draft_changeable(db, record); !changeable) {
    return changeable;
  }
  // An editable draft may only go to Trash, where trashOrigin records Drafts as its origin for a
  // later restore.
  if (mail_store::is_editable_local_draft(record)) {
    if (role != mail_engine::kTrash) return say(texts::kLocalMoveRefused);
    MessageRecord typed = MessageRecord::from_json(std::move(record));
    TrashOrigin& origin = typed.trash_origin.emplace();
    origin.folder = "drafts";
    origin.local_draft = true;
    typed.folder = "trash";
    record = std::move(typed).to_json();
    return {};
  }
  // A local draft in Trash may only go back to "drafts"; the restored record replaces the one in
  // memory without being written.
  if (mail_store::is_local_draft_in_trash(record)) {
    if (role != "drafts") return say(texts::kLocalMoveRefused);
    auto restored = build_restored_local_draft(db, record);
    if (!restored) return restored.failure();
    record = std::move(restored).value();
    return {};
  }
  // Any other local record is refused whatever the role.
  return say(texts::kLocalMoveRefused);
}

}  // namespace velmora::mail_trash
