/*
 * Connects an account in a fixed order in which every step can stop the rest: open the mail store,
 * sign in to IMAP and examine INBOX, check the SMTP sign-in, save the password under the setup's
 * credential entry, and finally upsert the accounts row. Each failure returns at once as a Failure
 * carrying a UI-language text or the failing call's own failure. check_connect_arguments is the
 * cheap gate that the command runs before any of this work.
 */
#include "mail_setup/connection.hpp"

#include "mail_account/credentials.hpp"
#include "mail_store/database.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace {

// Wraps a bilingual text as a Failure in the current UI language.
Failure text(BiText pair) { return fail(ui_language::text(pair)); }

// Connect, secure, sign in as the transport is configured, NOOP, QUIT.
Status test_smtp_sign_in(const MailSetup& setup, std::string_view password,
                         const ConnectionOptions& options) {
  // open_smtp_transport derives the host, port, TLS mode and sign-in from the setup; its failure
  // is passed on unchanged.
  auto transport = mail_engine::open_smtp_transport(setup, password);
  if (!transport) return transport.failure();
  net::smtp::Options smtp;
  smtp.tls = transport->tls;
  smtp.resolver = options.smtp_resolver;
  auto checked = net::smtp::check_sign_in(transport->host, transport->port,
                                          {transport->username, transport->password.view()}, smtp);
  // A failure in the NOOP phase comes after sign-in has been accepted, so it gets its own text; a
  // failure in any earlier phase counts as a rejection.
  if (net::failed(checked)) {
    if (net::smtp::error_of(checked).phase == net::smtp::Phase::noop) {
      return text(texts::kCouldNotVerifySmtp);
    }
    return text(texts::kSmtpConnectionRejected);
  }
  return {};
}

}  // namespace

std::string account_id(std::string_view email) {
  return "live:" + crypto::sha256_hex(ascii_lower(email));
}

Result<std::string> connect_mail_account(const MailSetup& setup, std::string_view password,
                                         const std::filesystem::path& db_path,
                                         platform::CredentialStore* store,
                                         const ConnectionOptions& options) {
  // The store is opened before any network work, so a database that cannot be opened stops the
  // connection before the servers are contacted.
  auto db = mail_store::open_mail_store(db_path);
  if (!db) return db.failure();

  {
    // The session exists only inside this block, so it is gone before the SMTP check starts.
    auto session = mail_engine::connect_imap_session(setup, password, options.imap);
    if (!session) return session.failure();
    auto inbox = session->examine("INBOX");
    if (net::failed(inbox)) return text(texts::kCannotOpenInbox);
    session->logout();
  }

  // SMTP is checked only after IMAP has opened the Inbox, so no credential or row is written
  // unless both servers accepted the password.
  if (Status smtp = test_smtp_sign_in(setup, password, options); !smtp) return smtp.failure();

  const std::string id = account_id(setup.email);
  auto entry = credential_entry_name(setup);
  if (!entry) return entry.failure();
  if (Status saved = save_account_password(store, *entry, password); !saved) return saved.failure();

  const std::string stored = serialize_mail_setup(setup);
  // The setup is bound as text below, so a serialized form that is not valid UTF-8 is refused
  // before the statement is prepared.
  if (!utf8::valid(stored)) return text(texts::kCannotSaveAccount);

  auto insert =
      mail_store::Statement::prepare(*db,
                                     "INSERT INTO accounts(id,email,setup) VALUES(?1,?2,?3) "
                                     "ON CONFLICT(email) DO UPDATE SET setup=excluded.setup");
  if (!insert) return mail_store::mail_store_error();
  // The email is stored lower-cased, so the ON CONFLICT(email) clause matches the same address in
  // any letter case, and the row keeps its first id while only setup changes.
  insert->bind_text(1, id).bind_text(2, ascii_lower(setup.email)).bind_text(3, stored);
  if (!insert->run()) return mail_store::mail_store_error();
  return id;
}

Status check_connect_arguments(const MailSetup& setup, std::string_view password) {
  // The protocol check comes first, so a setup that is not IMAP is refused with its own text even
  // when the password is also bad.
  if (Status serviceable = mail_engine::check_imap_protocol(setup); !serviceable)
    return serviceable;
  // Example: an empty password, one of 1025 bytes, or one holding a line feed all get the "enter
  // the mailbox password" text.
  if (password.empty() || password.size() > 1024 ||
      password.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return text(texts::kEnterPassword);
  }
  return {};
}

}  // namespace velmora::mail_setup
