/*
 * Implements the sending and recovery commands. Each check fails fast and replies with its error
 * text. The send command hands the engine's send task two callbacks: one that tracks the active
 * submission and one that submits the message. The submission-state and recovery commands first
 * check the calling window and the message id, then locate the mail database, and run the database
 * work through blocking_then. blocking_then's second callback receives an empty optional when the
 * work did not finish; that case gets the command's own interrupted text.
 */
#include "mail_submission/commands.hpp"

#include "core/local_origin.hpp"
#include "mail_engine/commands.hpp"
#include "mail_store/database.hpp"
#include "mail_submission/fingerprint.hpp"
#include "mail_submission/recovery.hpp"
#include "mail_submission/send.hpp"
#include "mail_submission/submission.hpp"
#include "mail_submission/texts.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_submission {

void send_real_message(core::App& app, std::string account_id, json::Json mail, core::Reply reply) {
  mail_engine::run_send_task(
      app, std::move(account_id), std::move(mail),
      [](const std::string& id) { return track_active_submission(id); },
      [](core::App& app, const std::filesystem::path& path, const std::string& account,
         const json::Json& mail) {
        // Submits with the app's stored credentials against the database path supplied by the send
        // task.
        return submit_message(app.services().credentials, path, account, mail);
      },
      std::move(reply));
}

// A window with no URL cannot be checked. A non-local origin, or a label other than "main" or
// "compose", is rejected as the wrong window.
Status check_message_window(const core::Window& window) {
  if (!window.url) return fail(ui_language::text(texts::kCannotVerifyWindow));
  if (!core::is_local_origin(*window.url) ||
      (window.label != "main" && window.label != "compose")) {
    return fail(ui_language::text(texts::kWrongWindow));
  }
  return {};
}

void read_message_submission(core::App& app, core::Window window, std::string id,
                             std::optional<Json> mail, core::Reply reply) {
  if (auto ok = check_message_window(window); !ok) return reply.fail(ok.error());
  if (auto ok = check_message_id(id); !ok) return reply.fail(ok.error());
  std::optional<std::string> fingerprint;
  // A fingerprint is computed only when mail is present and not JSON null. Otherwise
  // read_submission_state receives none.
  if (mail && !mail->is_null()) {
    auto account = check_compared_message(id, *mail);
    if (!account) return reply.fail(account.error());
    auto computed = content_fingerprint(*account, *mail);
    if (!computed) return reply.fail(computed.error());
    fingerprint = std::move(computed).value();
  }
  auto path = mail_store::mail_database_path(app.app_data_dir());
  if (!path) return reply.fail(path.error());
  app.runtime().blocking_then(
      [path = std::move(path).value(), id = std::move(id), fingerprint = std::move(fingerprint)]() {
        return read_submission_state(path, id, fingerprint);
      },
      [reply](std::optional<Result<SubmissionState>> out) {
        // An empty optional means the blocking work did not produce a result, which is reported as
        // an interruption.
        if (!out) return reply.fail(ui_language::text(texts::kReadSubmissionInterrupted));
        if (!*out) return reply.fail(out->error());
        reply.ok(out->value().to_json());
      });
}

void save_message_recovery(core::App& app, core::Window window, std::string id, Json mail,
                           core::Reply reply) {
  if (auto ok = check_message_window(window); !ok) return reply.fail(ok.error());
  if (auto ok = check_message_id(id); !ok) return reply.fail(ok.error());
  // The mail must pass check_compared_message against the id before any copy is saved.
  if (auto ok = check_compared_message(id, mail); !ok) return reply.fail(ok.error());
  auto path = mail_store::mail_database_path(app.app_data_dir());
  if (!path) return reply.fail(path.error());
  app.runtime().blocking_then(
      [path = std::move(path).value(), id = std::move(id), mail = std::move(mail)]() {
        return save_recovery_copy(path, id, mail);
      },
      [reply](std::optional<Status> out) {
        if (!out) return reply.fail(ui_language::text(texts::kSaveRecoveryInterrupted));
        if (!*out) return reply.fail(out->error());
        // A successful save replies with null; only failures carry text.
        reply.ok(nullptr);
      });
}

void read_message_recovery(core::App& app, core::Window window, std::string id, core::Reply reply) {
  if (auto ok = check_message_window(window); !ok) return reply.fail(ok.error());
  if (auto ok = check_message_id(id); !ok) return reply.fail(ok.error());
  auto path = mail_store::mail_database_path(app.app_data_dir());
  if (!path) return reply.fail(path.error());
  app.runtime().blocking_then(
      [path = std::move(path).value(), id = std::move(id)]() {
        return load_recovery_copy(path, id);
      },
      [reply](std::optional<Result<std::optional<Json>>> out) {
        if (!out) return reply.fail(ui_language::text(texts::kReadRecoveryInterrupted));
        if (!*out) return reply.fail(out->error());
        // An empty optional means no recovery copy is stored; the command replies with null rather
        // than an error.
        if (!out->value()) return reply.ok(nullptr);
        reply.ok(OrderedJson(*out->value()));
      });
}

}  // namespace velmora::mail_submission
