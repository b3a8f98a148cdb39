/*
 * Bodies of the mail store commands, each opening its own connection to the database file and
 * closing it before answering. read_real_mail and write_real_mail each make one pass over the
 * store, and read_real_mail_value parses the first one's text. start_read_real_mail picks one of
 * the two by whether pieces are given and runs it on the runtime's blocking pool.
 * import_real_drafts adapts migrate_local_drafts to the command table's JSON answer.
 */
#include "mail_store/commands.hpp"

#include "mail_store/database.hpp"
#include "mail_store/draft_import.hpp"
#include "mail_store/store.hpp"

namespace velmora::mail_store {

Result<std::string> read_real_mail(const std::filesystem::path& db_path) {
  auto db = open_mail_store(db_path);
  if (!db) return db.failure();
  auto text = read_mail_snapshot_text(*db);
  db->close();
  return text;
}

Result<json::OrderedJson> read_real_mail_value(const std::filesystem::path& db_path) {
  auto text = read_real_mail(db_path);
  if (!text) return text.failure();
  // The text is valid JSON by construction; parsing keeps its key order.
  json::OrderedJson value = json::OrderedJson::parse(*text, nullptr, false);
  // A text that fails to parse answers the shared database text, not a parse message.
  if (value.is_discarded()) return mail_store_error();
  return value;
}

Status write_real_mail(const std::filesystem::path& db_path, const SnapshotPieces& pieces) {
  auto db = open_mail_store(db_path);
  if (!db) return db.failure();
  std::string rest;
  Status written = write_mail_snapshot(*db, rest, pieces);
  db->close();
  return written;
}

void start_read_real_mail(Runtime& runtime, const Result<std::filesystem::path>& app_data_dir,
                          std::function<void(Result<std::string>)> done, SnapshotPieces pieces) {
  auto path = mail_database_path(app_data_dir);
  // An unresolved directory is answered at once on the calling thread, and nothing is scheduled.
  if (!path) {
    done(path.failure());
    return;
  }
  runtime.blocking_then(
      [db_path = std::move(path).value(), pieces = std::move(pieces)]() -> Result<std::string> {
        // Empty pieces mean a plain read.
        if (!pieces) return read_real_mail(db_path);
        if (Status written = write_real_mail(db_path, pieces); !written) return written.failure();
        return std::string();
      },
      [done = std::move(done)](std::optional<Result<std::string>> answer) {
        // Blocking work that gives no answer becomes the shared database text.
        if (!answer) {
          done(mail_store_error());
          return;
        }
        done(std::move(*answer));
      });
}

Result<json::Json> import_real_drafts(PoisonMutex& engine_gate,
                                      const std::filesystem::path& db_path,
                                      const std::string& account_id,
                                      const std::vector<json::Json>& messages) {
  Status imported = migrate_local_drafts(db_path, engine_gate, account_id, messages);
  if (!imported) return imported.failure();
  return json::Json(nullptr);
}

}  // namespace velmora::mail_store
