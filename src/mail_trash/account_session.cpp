/*
 * Builds the action context from the app's credential store and opens an account's signed-in IMAP
 * session from its stored setup, passing each failure through.
 */
#include "mail_trash/account_session.hpp"

#include "mail_store/store.hpp"

namespace velmora::mail_trash {

ActionContext action_context(core::App& app) {
  ActionContext context;
  // Only the credential store is filled in; the connect options keep their defaults.
  context.credentials = app.services().credentials;
  return context;
}

Result<mail_engine::ImapSession> open_account_session(mail_store::Connection& db,
                                                      std::string_view account,
                                                      const ActionContext& context) {
  auto setup = mail_store::read_account_setup(db, account);
  if (!setup) return setup.failure();
  return mail_engine::connect_with_stored_password(context.credentials, *setup, context.connect);
}

}  // namespace velmora::mail_trash
