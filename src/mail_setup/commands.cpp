/*
 * Runs the three account-setup commands by queuing blocking work on the runtime and answering
 * through the Reply once that work ends. Discovery and the server test use blocking_then, whose
 * second callback gets an empty optional when the work produced no result, and both turn that into
 * an "interrupted" text. The connection command checks its arguments on the calling thread and
 * then runs connect_mail_account through run_engine_command, which supplies the database path.
 * Passwords are taken into SecretText before any work is queued, and the workers see only views of
 * them.
 */
#include "mail_setup/commands.hpp"

#include <memory>

#include "mail_account/credentials.hpp"
#include "mail_engine/commands.hpp"
#include "mail_setup/connection.hpp"
#include "mail_setup/discovery.hpp"
#include "mail_setup/probe.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {

void discover_mail_account(core::App& app, std::string email, core::Reply reply) {
  app.runtime().blocking_then(
      [email = std::move(email)]() { return discover_account_settings(email); },
      [reply](std::optional<Result<MailSetup>> out) {
        // An empty optional means the blocking work never gave a result; it gets the same text as
        // a setup that cannot be turned into a value below.
        if (!out) return reply.fail(ui_language::text(texts::kDiscoveryInterrupted));
        if (!out->ok()) return reply.fail(out->error());
        // mail_setup_value builds the reply's JSON form of the setup; when it gives nothing, the
        // reply is the interrupted text.
        auto value = mail_setup_value(out->value());
        if (!value) return reply.fail(ui_language::text(texts::kDiscoveryInterrupted));
        reply.ok(std::move(*value));
      });
}

void test_mail_account(Runtime& runtime, MailSetup setup, std::optional<std::string> password,
                       core::Reply reply) {
  // The checks run before anything is queued; on refusal the plain password is wiped here, because
  // it is never taken into a SecretText.
  if (Status ok = check_test_arguments(setup, password); !ok) {
    if (password) crypto::wipe(*password);
    return reply.fail(ok.error());
  }
  std::optional<SecretText> secret;
  // From here on the password is held only by the SecretText, which the worker lambda owns.
  if (password) secret.emplace(SecretText::take(*password));
  runtime.blocking_then(
      [setup = std::move(setup), secret = std::move(secret)]() {
        std::optional<std::string_view> pass;
        // With no password, pass stays nullopt, so run_connection_test gets no value rather than
        // an empty view.
        if (secret) pass = secret->view();
        return run_connection_test(setup, pass);
      },
      [reply](std::optional<MailSetupCheck> out) {
        if (!out) return reply.fail(ui_language::text(texts::kTestInterrupted));
        reply.ok(setup_check_value(*out));
      });
}

void connect_real_account(core::App& app, mail_engine::EngineGate& gate, MailSetup setup,
                          std::string password, core::Reply reply) {
  // The password is wiped when the last copy of the body goes.
  auto secret = std::make_shared<SecretText>(SecretText::take(password));
  // The checks read the password through the secret, after it has already been taken from the
  // argument.
  if (Status ok = check_connect_arguments(setup, secret->view()); !ok) {
    reply.fail(ok.error());
    return;
  }
  // The store pointer is copied into the body, which runs later on the engine's frame with the
  // database path that frame passes in.
  platform::CredentialStore* store = app.services().credentials;
  mail_engine::run_engine_command(
      app, &gate,
      [setup = std::move(setup), secret,
       store](const std::filesystem::path& db_path) -> Result<json::Json> {
        auto id = connect_mail_account(setup, secret->view(), db_path, store);
        if (!id) return id.failure();
        return json::Json(std::move(id).value());
      },
      std::move(reply));
}

}  // namespace velmora::mail_setup
