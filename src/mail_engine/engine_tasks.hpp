#pragma once
// The blocking body of the draft save. The command tasks of the engine (the
// send task, draft saving, the draft import and the mailbox read) are in
// mail_engine/commands.hpp.

#include <filesystem>

#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_engine {

using json::Json;

// The blocking body of the draft save: opens the database, requires a text
// `id` and stores the draft with save_local_draft.
Status run_draft_save(const std::filesystem::path& db_path, const Json& draft);

}  // namespace velmora::mail_engine
