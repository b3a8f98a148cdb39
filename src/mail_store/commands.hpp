#pragma once
// Command bodies of the mail store, for the command table.
//
// read_real_mail: the whole mailbox for the interface. It takes no lock; its
// store work is long for large mailboxes, so callers run it on the blocking pool
// (start_read_real_mail does exactly that).
// import_real_drafts: the blocking body of the draft import; its task resolves
// the path, runs it on a blocking worker and emits "quon:real-mail-changed"
// after a success.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mail_store/store.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace velmora::mail_store {

// The snapshot {"accounts":[...],"messages":[...]} as JSON text, stored records
// copied in unchanged where they are already in the writer's form.
Result<std::string> read_real_mail(const std::filesystem::path& db_path);

// The same answer as a JSON value (for callers that need a value, not text).
Result<json::OrderedJson> read_real_mail_value(const std::filesystem::path& db_path);

// The same text handed to `pieces` as the store is read (see write_mail_snapshot).
Status write_real_mail(const std::filesystem::path& db_path, const SnapshotPieces& pieces);

// Resolves "mail.sqlite3" in `app_data_dir`, runs read_real_mail on the blocking
// pool and calls `done` with its answer (on a runtime thread). With `pieces`,
// the text goes through it instead (write_real_mail) and a success answers an
// empty text. A body that throws answers the database text.
void start_read_real_mail(Runtime& runtime, const Result<std::filesystem::path>& app_data_dir,
                          std::function<void(Result<std::string>)> done,
                          SnapshotPieces pieces = {});

// Answers JSON null on success.
Result<json::Json> import_real_drafts(PoisonMutex& engine_gate,
                                      const std::filesystem::path& db_path,
                                      const std::string& account_id,
                                      const std::vector<json::Json>& messages);

}  // namespace velmora::mail_store
