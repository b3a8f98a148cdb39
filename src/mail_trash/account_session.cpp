#include "mail_trash/account_session.hpp"

#include "mail_setup/credentials.hpp"
#include "mail_store/store.hpp"

namespace velmora::mail_trash {

ActionContext action_context(lib::App& app) {
  ActionContext context;
  context.credentials = app.services().credentials;
  return context;
}

Result<mail_engine::ImapSession> open_account_session(mail_store::Connection& db,
                                                      std::string_view account,
                                                      const ActionContext& context) {
  auto setup = mail_store::read_account_setup(db, account);
  if (!setup) return setup.failure();
  auto key = mail_setup::credential_entry_name(*setup);
  if (!key) return key.failure();
  auto password = mail_setup::read_account_password(context.credentials, *key);
  if (!password) return password.failure();
  auto session = mail_engine::connect_imap_session(*setup, password->view(), context.connect);
  password->clear();
  return session;
}

}  // namespace velmora::mail_trash
