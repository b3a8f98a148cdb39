#include "mail_engine/engine_tasks.hpp"

#include "mail_store/commands.hpp"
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

void save_real_draft(core::App& app, Json mail, core::Reply reply) {
  run_engine_command(
      app, nullptr,
      [mail = std::move(mail)](const std::filesystem::path& path) -> Result<Json> {
        Status saved = run_draft_save(path, mail);
        if (!saved) return saved.failure();
        return Json(nullptr);
      },
      std::move(reply));
}

void import_real_drafts(core::App& app, EngineGate& gate, std::string account_id,
                        std::vector<Json> messages, core::Reply reply) {
  // Not run_engine_task: the import takes the gate itself, first thing, and
  // taking it twice would wait forever.
  run_engine_command(
      app, nullptr,
      [lock = gate.handle(), account_id = std::move(account_id),
       messages = std::move(messages)](const std::filesystem::path& path) {
        return mail_store::import_real_drafts(*lock, path, account_id, messages);
      },
      std::move(reply));
}

void read_real_mail(core::App& app, core::Reply reply) {
  mail_store::start_read_real_mail(app.runtime(), app.app_data_dir(),
                                   [reply](Result<std::string> text) {
                                     if (!text) {
                                       reply.fail(text.error());
                                       return;
                                     }
                                     reply(core::RawJson{std::move(text).value()});
                                   });
}

}  // namespace velmora::mail_engine
