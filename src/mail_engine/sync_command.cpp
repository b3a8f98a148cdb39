/*
 * Runs one account's sync pass as an engine task under the gate and announces its result to the
 * windows. start_sync_task resolves the database path and passes run_account_sync to
 * run_engine_task (open, relaxed durability, sync, close). On success the completion emits a
 * mail-changed notice and then a mail-sync event, and it calls done whether the pass succeeded or
 * failed. run_background_sync wraps the same task in a promise so a plain thread can block until
 * it ends.
 */
#include "mail_engine/sync_command.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "mail_store/database.hpp"

namespace velmora::mail_engine {

using json::Json;
using json::OrderedJson;

Result<OrderedJson> run_account_sync(const std::filesystem::path& db_path,
                                     const SyncContext& context, const std::string& account,
                                     const std::optional<std::string>& folder,
                                     std::optional<std::uint32_t> limit) {
  auto db = mail_store::open_mail_store(db_path);
  if (!db) return db.failure();
  // Everything a pass writes is rebuilt from the server by the next pass, so
  // its many small commits need not each wait for the disk: with the
  // write-ahead log the file stays consistent, and a power cut can only undo
  // the last of them.
  (void)mail_store::execute(*db, "PRAGMA synchronous=NORMAL");
  auto result = sync_account_mail(*db, account, folder, limit, context);
  // The database is closed whether or not the pass succeeded, and the pass's result is returned
  // unchanged.
  db->close();
  return result;
}

OrderedJson mail_sync_event(const std::string& account, const OrderedJson& result, bool full,
                            std::int64_t epoch_ms) {
  // Copies a result member, or null when it is absent, so the event always has both keys. For
  // example, a result without warnings gives "warnings": null.
  auto copy = [&](const char* key) {
    auto it = result.find(key);
    return it == result.end() ? OrderedJson(nullptr) : *it;
  };
  OrderedJson event = OrderedJson::object();
  event["accountId"] = account;
  event["folders"] = copy("folders");
  event["warnings"] = copy("warnings");
  event["full"] = full;
  event["epoch"] = epoch_ms;
  return event;
}

void start_sync_task(core::App& app, const EngineGate& gate, std::string account,
                     std::optional<std::string> folder, std::optional<std::uint32_t> limit,
                     UniqueFunction<void(Result<OrderedJson>)> done) {
  auto path = engine_database_path(app);
  // Without a database path the failure goes straight to done, and no task is started.
  if (!path) {
    done(path.failure());
    return;
  }
  // A sync without a folder counts as full. This is read before folder is moved into the task
  // capture.
  const bool full = !folder.has_value();
  run_engine_task<OrderedJson>(
      app.runtime(), gate,
      [context = sync_context(app), path = std::move(path).value(), account,
       folder = std::move(folder),
       limit]() { return run_account_sync(path, context, account, folder, limit); },
      [&app, account, full, done = std::move(done)](Result<OrderedJson> result) mutable {
        // A failed pass emits nothing, but done still receives the failure.
        if (result) {
          // Both after the gate was released, in this order.
          emit_mail_changed(app);
          if (platform::Host* host = app.services().host) {
            auto epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            // An exception thrown by the host while emitting is swallowed so that done is still
            // reached.
            try {
              host->emit_all(std::string(kMailSyncEvent),
                             Json(mail_sync_event(account, *result, full, epoch.count())));
            } catch (...) {
            }
          }
        }
        done(std::move(result));
      });
}

Result<OrderedJson> run_background_sync(core::App& app, const EngineGate& gate,
                                        const std::string& account) {
  // Held by shared_ptr so the completion callback keeps the promise alive, however long it is
  // stored, independent of this frame.
  auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto future = promise->get_future();
  start_sync_task(app, gate, account, std::nullopt, std::nullopt,
                  [promise](Result<OrderedJson> result) { promise->set_value(std::move(result)); });
  try {
    // If the promise is destroyed without a value, get throws a broken-promise error, and the
    // catch turns that into interrupted().
    return future.get();
  } catch (...) {
    return interrupted();  // the task was dropped unanswered
  }
}

}  // namespace velmora::mail_engine
