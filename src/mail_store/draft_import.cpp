/*
 * Imports drafts kept by the interface as local drafts of one account. migrate_local_drafts holds
 * the engine gate, opens the store, and checks the account and the draft count. It then runs
 * import_all in one immediate transaction, and its saves go through save_local_draft inside that
 * transaction.
 */
#include "mail_store/draft_import.hpp"

#include "mail_store/database.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"

namespace velmora::mail_store {

namespace {

using json::Json;

constexpr std::string_view kMessageExists = "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1)";

// Any failure returns at once, and the transaction rolls back every earlier save: of three drafts
// whose third lacks a text id, none is stored.
Status import_all(Connection& db, const std::string& account_id, const std::vector<Json>& drafts) {
  auto exists = Statement::prepare(db, kMessageExists);
  if (!exists) return mail_store_error();
  for (const Json& entry : drafts) {
    // Only an object (or null, which becomes one) can take the draft's keys.
    if (!entry.is_object() && !entry.is_null()) return failure(texts::invalid_draft);
    // Puts the draft in this account's Drafts folder with no server reference, move or trash
    // origin.
    Json draft = entry.is_null() ? Json::object() : entry;
    draft["account"] = account_id;
    draft["folder"] = "drafts";
    draft["remote"] = nullptr;
    draft["unread"] = false;
    draft.erase("trashOrigin");
    draft.erase("pendingMove");

    const Json* id = json::member(draft, "id");
    if (!id || !id->is_string()) return failure(texts::invalid_draft);
    const std::string& id_text = id->get_ref<const std::string&>();

    // One statement serves every draft, so it is reset before binding, and again after reading so
    // its read ends before the save writes.
    exists->reset();
    exists->bind_text(1, id_text);
    if (exists->step() != Statement::Step::row) return mail_store_error();
    auto stored = exists->column_int(0);
    exists->reset();
    if (!stored) return mail_store_error();
    if (*stored != 0) continue;

    auto tombstoned = is_draft_tombstoned(db, id_text);
    if (!tombstoned) return tombstoned.failure();
    if (*tombstoned) continue;

    if (Status saved = save_local_draft(db, id_text, draft); !saved) return saved;
  }
  return {};
}

}  // namespace

Status migrate_local_drafts(const std::filesystem::path& db_path, PoisonMutex& engine_gate,
                            const std::string& account_id, const std::vector<Json>& drafts) {
  auto gate = engine_gate.lock();
  if (gate.poisoned()) gate.clear_poison();

  // The connection closes before the gate is released (declared after it).
  auto db = open_mail_store(db_path);
  if (!db) return db.failure();
  auto setup = read_account_setup(*db, account_id);
  if (!setup) return setup.failure();
  if (drafts.size() > kMaxImportedDrafts) return failure(texts::too_many_drafts);
  return in_immediate_transaction(*db, [&]() { return import_all(*db, account_id, drafts); });
}

}  // namespace velmora::mail_store
