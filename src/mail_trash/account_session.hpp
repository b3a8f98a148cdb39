#pragma once
// What the message actions need beyond the database: the credential store and
// the connection settings, and the one way they open an account's session.

#include <string_view>

#include "core/app.hpp"
#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "platform/services.hpp"
#include "support/text.hpp"

namespace velmora::mail_trash {

struct ActionContext {
  platform::CredentialStore* credentials = nullptr;
  mail_engine::ConnectOptions connect;  // tests may shorten time-outs or redirect
};

ActionContext action_context(core::App& app);

// The account's setup, its password from the credential store, and a session
// signed in with it; the password is overwritten as soon as the sign-in is
// done. Every step's text passes through.
Result<mail_engine::ImapSession> open_account_session(mail_store::Connection& db,
                                                      std::string_view account,
                                                      const ActionContext& context);

}  // namespace velmora::mail_trash
