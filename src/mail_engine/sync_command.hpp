#pragma once
// The sync task: one account synchronised under EngineGate, then the windows
// told ("quon:real-mail-changed", then "velmra:mail-sync"). Two callers:
//
// - the command sync_real_mail (app, gate, `accountId`, `folder`, `limit`) in
//   mail_engine/commands.hpp, which also hands the pass's new mail to the
//   notifier and answers the MailSyncResult;
// - the background mail check, which calls run_background_sync for each
//   account in turn on its own plain thread (never a runtime thread) and
//   gathers the new mail of a whole cycle itself:
//
//     for (const std::string& id : account_ids) {
//       auto result = mail_engine::run_background_sync(app, gate, id);  // blocks
//       if (!result) { emit "velmra:sync-error" with result.error(); continue; }
//       merge_popup_messages(cycle, take_new_mail_summary(Json(*result)));
//     }
//     notify_new_mail(app, std::move(cycle));

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "mail_engine/account_sync.hpp"
#include "mail_engine/engine_gate.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace velmora::mail_engine {

inline constexpr std::string_view kMailSyncEvent = "velmra:mail-sync";

// The blocking part: opens the database, runs the pass, closes it. The caller
// holds EngineGate.
Result<json::OrderedJson> run_account_sync(const std::filesystem::path& db_path,
                                           const SyncContext& context, const std::string& account,
                                           const std::optional<std::string>& folder,
                                           std::optional<std::uint32_t> limit);

// The payload of "velmra:mail-sync": accountId, folders, warnings, full, epoch.
json::OrderedJson mail_sync_event(const std::string& account, const json::OrderedJson& result,
                                  bool full, std::int64_t epoch_ms);

// The task body shared by both callers; `done` runs on a runtime thread.
void start_sync_task(core::App& app, const EngineGate& gate, std::string account,
                     std::optional<std::string> folder, std::optional<std::uint32_t> limit,
                     UniqueFunction<void(Result<json::OrderedJson>)> done);

// The background sync of one account (no folder, no limit): blocks the
// calling thread until the task has ended. Must not run on a runtime thread.
Result<json::OrderedJson> run_background_sync(core::App& app, const EngineGate& gate,
                                              const std::string& account);

}  // namespace velmora::mail_engine
