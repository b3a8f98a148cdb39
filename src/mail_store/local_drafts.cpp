/*
 * Keeps local drafts valid by checking whether a record is an editable draft or a trashed local
 * draft, answering existence queries, and creating or overwriting drafts. save_local_draft runs
 * save_within in its own transaction or the caller's. save_within checks the record, calls
 * ensure_draft_changeable, and then compares it with any stored row of the id. upsert_message
 * writes the draft last, without trash origin or pending move.
 */
#include "mail_store/local_drafts.hpp"

#include <variant>

#include "mail_store/payload.hpp"
#include "mail_store/record.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"

namespace velmora::mail_store {

namespace {

using json::Json;

constexpr std::string_view kTombstoned =
    "SELECT EXISTS(SELECT 1 FROM local_draft_tombstones WHERE id=?1)";
// These are the outbox states in which a draft cannot change; kOutboxAny, matching any state,
// blocks recreating an id that has any outbox row.
constexpr std::string_view kOutboxBusy =
    "SELECT EXISTS(SELECT 1 FROM outbox WHERE id=?1 AND status IN "
    "('sending','unknown','accepted'))";
constexpr std::string_view kOutboxAny = "SELECT EXISTS(SELECT 1 FROM outbox WHERE id=?1)";
constexpr std::string_view kStoredPayload = "SELECT payload FROM messages WHERE id=?1";

bool editable(const MessageRecord& record) {
  return record.folder == "drafts" && record.is_local() && !record.has_pending_move();
}

bool in_trash(const MessageRecord& record) {
  if (record.folder != "trash" || !record.is_local() || record.has_pending_move()) return false;
  const std::optional<TrashOrigin>& origin = record.trash_origin;
  // The origin must be an object naming drafts, with local_draft exactly true and no mailbox key;
  // the same origin carrying a mailbox gives false.
  return origin && origin->is_object() && origin->folder == "drafts" &&
         origin->local_draft == true && origin->lacks("mailbox");
}

// Prepares a fresh statement on each call; the EXISTS query yields one integer row, so a done step
// or a non-integer value answers the database text.
Result<bool> exists(Connection& db, std::string_view sql, std::string_view id) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return mail_store_error();
  stmt->bind_text(1, id);
  if (stmt->step() != Statement::Step::row) return mail_store_error();
  auto value = stmt->column_int(0);
  if (!value) return mail_store_error();
  return *value != 0;
}

Status save_within(Connection& db, std::string_view id, const Json& draft) {
  MessageRecord typed = MessageRecord::from_json(draft);
  // The record must be an object whose own id equals the given id and that is editable.
  if (!draft.is_object() || typed.id != id || !editable(typed)) {
    return failure(texts::invalid_local_draft);
  }
  if (Status ok = ensure_draft_changeable(db, draft); !ok) return ok;

  auto stmt = Statement::prepare(db, kStoredPayload);
  if (!stmt) return mail_store_error();
  stmt->bind_text(1, id);
  Statement::Step step = stmt->step();
  if (step == Statement::Step::error) return mail_store_error();
  // An existing row must itself still be an editable draft; a local draft in Trash gets its own
  // text.
  if (step == Statement::Step::row) {
    auto text = stmt->column_text(0);
    if (!text) return mail_store_error();
    auto stored = parse_payload(*text);
    if (auto* error = std::get_if<PayloadError>(&stored)) {
      // Stored text that is not UTF-8 counts as a database failure, and any other unreadable
      // payload as a bad saved draft.
      if (*error == PayloadError::not_utf8) return mail_store_error();
      return failure(texts::invalid_saved_draft);
    }
    const MessageRecord record = MessageRecord::from_json(std::get<Json>(std::move(stored)));
    if (in_trash(record)) return failure(texts::draft_in_trash);
    if (!editable(record)) return failure(texts::not_editable_draft);
  } else {
    // A synchronised message's id, an id that went through the outbox, or a
    // record that was in Trash can never come back as a new draft.
    if (id.starts_with("remote:")) return failure(texts::cannot_recreate_draft);
    auto in_outbox = exists(db, kOutboxAny, id);
    if (!in_outbox) return in_outbox.failure();
    if (*in_outbox || (typed.trash_origin && !typed.trash_origin->is_null())) {
      return failure(texts::cannot_recreate_draft);
    }
  }
  // Destroys the statement so its read ends before the write.
  stmt.reset();

  typed.trash_origin.reset();
  typed.pending_move.reset();
  return upsert_message(db, std::move(typed).to_json());
}

}  // namespace

bool is_editable_local_draft(const Json& record) {
  return editable(MessageRecord::from_json(record));
}

bool is_local_draft_in_trash(const Json& record) {
  return in_trash(MessageRecord::from_json(record));
}

Result<bool> is_draft_tombstoned(Connection& db, std::string_view id) {
  return exists(db, kTombstoned, id);
}

// Each check answers at its first failure; an account without a stored setup answers
// read_account_setup's own text.
Status ensure_draft_changeable(Connection& db, const Json& record) {
  const Json* id = json::member(record, "id");
  if (!id || !id->is_string()) return failure(texts::missing_draft_id);
  const std::string& id_text = id->get_ref<const std::string&>();
  auto tombstoned = is_draft_tombstoned(db, id_text);
  if (!tombstoned) return tombstoned.failure();
  if (*tombstoned) return failure(texts::draft_deleted);
  const Json* account = json::member(record, "account");
  if (!account || !account->is_string()) return failure(texts::missing_draft_account);
  auto setup = read_account_setup(db, account->get_ref<const std::string&>());
  if (!setup) return setup.failure();
  auto busy = exists(db, kOutboxBusy, id_text);
  if (!busy) return busy.failure();
  if (*busy) return failure(texts::draft_being_sent);
  return {};
}

Status save_local_draft(Connection& db, std::string_view id, const Json& draft) {
  return in_own_or_caller_transaction(db, [&]() { return save_within(db, id, draft); });
}

}  // namespace velmora::mail_store
