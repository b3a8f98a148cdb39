// The command task of the account connection, on the engine's frame.

#include "mail_engine/engine_gate.hpp"
#include "mail_setup/connection.hpp"
#include "mail_account/credentials.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

void connect_real_account(core::App& app, mail_engine::EngineGate& gate, MailSetup setup,
                          std::string password, core::Reply reply) {
  // The password is wiped when the last copy of the body goes.
  auto secret = std::make_shared<SecretText>(SecretText::take(password));
  if (Status ok = check_connect_arguments(setup, secret->view()); !ok) {
    reply.fail(ok.error());
    return;
  }
  platform::CredentialStore* store = app.services().credentials;
  mail_engine::run_engine_command(
      app, &gate,
      [setup = std::move(setup), secret, store](const std::filesystem::path& db_path) -> Result<json::Json> {
        auto id = connect_mail_account(setup, secret->view(), db_path, store);
        if (!id) return id.failure();
        return json::Json(std::move(id).value());
      },
      std::move(reply));
}

}  // namespace velmora::mail_setup
