/*
 * Command bodies that hand mail work to blocking workers and turn their results into replies.
 * Draft saving runs without EngineGate. Draft import runs ungated as a command, but carries a gate
 * handle so that the import takes the lock itself. Message fetch runs under the gate through
 * run_engine_command. Synchronisation goes through start_sync_task and passes its new-mail summary
 * to the notifier before answering.
 */
#include "mail_engine/commands.hpp"

#include "mail_engine/engine_tasks.hpp"
#include "mail_engine/message_fetch.hpp"
#include "mail_engine/sync_command.hpp"
#include "mail_notifications/new_mail.hpp"
#include "mail_store/commands.hpp"

namespace velmora::mail_engine {

using json::OrderedJson;

// A failure is answered unchanged with no event; only a success emits the change event, and it
// does so before the reply goes out.
void answer_after_change(core::App& app, core::Reply& reply, Result<json::Json> result) {
  if (!result) {
    reply.fail(result.error());
    return;
  }
  emit_mail_changed(app);
  reply.ok(json::OrderedJson(std::move(result).value()));
}

void save_real_draft(core::App& app, Json mail, core::Reply reply) {
  run_engine_command(
      app, nullptr,
      [mail = std::move(mail)](const std::filesystem::path& path) -> Result<Json> {
        // On success the command answers null; a failed save's text passes through unchanged.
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
        // The handle locks the same PoisonMutex that EngineGate holds, so gated commands still
        // wait for the import.
        return mail_store::import_real_drafts(*lock, path, account_id, messages);
      },
      std::move(reply));
}

void read_real_mail(core::App& app, core::Reply reply) {
  mail_store::start_read_real_mail(
      app.runtime(), app.app_data_dir(),
      [reply](Result<std::string> text) {
        if (!text) {
          reply.fail(text.error());
          return;
        }
        // With pieces the text went out through them and this one is empty.
        reply(core::RawJson{std::move(text).value()});
      },
      reply.pieces());
}

void fetch_real_message(core::App& app, EngineGate& gate, std::string id, core::Reply reply) {
  run_engine_command(
      app, &gate,
      [context = fetch_context(app), id = std::move(id)](const std::filesystem::path& path) {
        return run_message_fetch(path, id, context);
      },
      std::move(reply));
}

void sync_real_mail(core::App& app, EngineGate& gate, std::string account,
                    std::optional<std::string> folder, std::optional<std::uint32_t> limit,
                    core::Reply reply) {
  start_sync_task(app, gate, std::move(account), std::move(folder), limit,
                  [&app, reply](Result<OrderedJson> result) {
                    if (!result) {
                      reply.fail(result.error());
                      return;
                    }
                    // The summary is taken from a copy of the result, so the reply below still
                    // carries the whole MailSyncResult.
                    mail_notifications::notify_new_mail(
                        app, mail_notifications::take_new_mail_summary(Json(*result)));
                    reply.ok(std::move(result).value());
                  });
}

}  // namespace velmora::mail_engine
