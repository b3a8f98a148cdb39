/*
 * Opens the mail store at `db_path`, requires the draft's `id` to be a JSON string, and saves the
 * draft under that id. It then closes the database and returns the save's status.
 */
#include "mail_engine/engine_tasks.hpp"

#include "mail_store/database.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_store/texts.hpp"

namespace velmora::mail_engine {

Status run_draft_save(const std::filesystem::path& db_path, const Json& draft) {
  auto db = mail_store::open_mail_store(db_path);
  if (!db) return db.failure();
  const Json* id = json::member(draft, "id");
  if (!id || !id->is_string()) return mail_store::failure(mail_store::texts::missing_draft_id);
  Status saved = mail_store::save_local_draft(*db, id->get_ref<const std::string&>(), draft);
  db->close();
  return saved;
}

}  // namespace velmora::mail_engine
