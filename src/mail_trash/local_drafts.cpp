/*
 * Tombstones, purges and restores local drafts. Discard and purge each read the record in a
 * transaction, check its kind, and call tombstone_local_draft, which checks changeability, records
 * a tombstone row with the id and account, and deletes the message row. Restore rebuilds a Trash
 * draft into the drafts folder without its trash origin and writes it back.
 * ensure_draft_not_deleted refuses any id that has a tombstone.
 */
#include "mail_trash/local_drafts.hpp"

#include "mail_store/local_drafts.hpp"
#include "mail_store/record.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_trash {

namespace {

using json::Json;
using mail_store::Statement;

Failure text(BiText pair) { return fail(ui_language::text(pair)); }

constexpr std::string_view kInsertTombstone =
    "INSERT INTO local_draft_tombstones(id,account) VALUES(?1,?2) ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kDeleteMessage = "DELETE FROM messages WHERE id=?1";

}  // namespace

Status ensure_draft_not_deleted(Connection& db, std::string_view id) {
  auto tombstoned = mail_store::is_draft_tombstoned(db, id);
  if (!tombstoned) return tombstoned.failure();
  if (*tombstoned) return mail_store::failure(mail_store::texts::draft_deleted);
  return {};
}

Status tombstone_local_draft(Connection& db, const Json& record) {
  // This check is a precondition for reading `id` and `account` as texts below.
  if (auto ok = mail_store::ensure_draft_changeable(db, record); !ok) return ok;
  // ensure_draft_changeable has made sure both are texts.
  const std::string& id = record["id"].get_ref<const std::string&>();
  const std::string& account = record["account"].get_ref<const std::string&>();
  // The tombstone is inserted before the message row is deleted; inside the callers' transaction a
  // failure of either step leaves both unchanged.
  auto insert = Statement::prepare(db, kInsertTombstone);
  if (!insert) return mail_store::mail_store_error();
  insert->bind_text(1, id).bind_text(2, account);
  if (!insert->run()) return mail_store::mail_store_error();
  auto remove = Statement::prepare(db, kDeleteMessage);
  if (!remove) return mail_store::mail_store_error();
  remove->bind_text(1, id);
  if (!remove->run()) return mail_store::mail_store_error();
  return {};
}

Status discard_local_draft(Connection& db, std::string_view id) {
  return mail_store::in_own_or_caller_transaction(db, [&]() -> Status {
    auto record = mail_store::read_message_payload(db, id);
    if (!record) return record.failure();
    // Only editable drafts may be discarded; drafts in Trash are handled by purge_local_draft.
    if (!mail_store::is_editable_local_draft(*record)) return text(texts::kNotDiscardable);
    return tombstone_local_draft(db, *record);
  });
}

Status purge_local_draft(Connection& db, std::string_view id) {
  return mail_store::in_own_or_caller_transaction(db, [&]() -> Status {
    auto record = mail_store::read_message_payload(db, id);
    if (!record) return record.failure();
    // Only drafts already in Trash can be purged.
    if (!mail_store::is_local_draft_in_trash(*record)) return text(texts::kOnlyTrashDraftPurged);
    return tombstone_local_draft(db, *record);
  });
}

Result<Json> build_restored_local_draft(Connection& db, const Json& record) {
  if (!mail_store::is_local_draft_in_trash(record)) return text(texts::kNotDraftInTrash);
  // A draft that fails this check is refused before any record is built.
  if (auto ok = mail_store::ensure_draft_changeable(db, record); !ok) return ok.failure();
  mail_store::MessageRecord restored = mail_store::MessageRecord::from_json(record);
  restored.folder = "drafts";
  // Clearing the trash origin makes the rebuilt record an ordinary draft again.
  restored.trash_origin.reset();
  return std::move(restored).to_json();
}

Result<json::OrderedJson> restore_local_draft(Connection& db, std::string_view id) {
  return mail_store::in_own_or_caller_transaction(db, [&]() -> Result<json::OrderedJson> {
    auto record = mail_store::read_message_payload(db, id);
    if (!record) return record.failure();
    auto restored = build_restored_local_draft(db, *record);
    if (!restored) return restored.failure();
    if (auto ok = mail_store::upsert_message(db, *restored); !ok) return ok.failure();
    json::OrderedJson answer = json::OrderedJson::object();
    answer["folder"] = "drafts";
    // The answer always names "drafts", with fallback false.
    answer["fallback"] = false;
    return answer;
  });
}

}  // namespace velmora::mail_trash
