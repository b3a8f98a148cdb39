/*
 * Turns an account's mail setup into a signed-in IMAP session or into SMTP transport settings, and
 * reduces each failure built here to one localized text. check_imap_protocol is the gate.
 * connect_imap_session runs it again, then resolves, connects, starts TLS, reads the greeting and
 * signs in, so a session only exists for a valid single-IMAP account with password sign-in. The
 * password comes from the credential store through load_account_credentials.
 * connect_with_stored_password clears it once the connection attempt returns. ImapSession forwards
 * commands to the client it owns.
 */
#include "mail_engine/imap_session.hpp"

#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {

namespace {

// Looks the pair up in the current UI language and wraps it as a failure, so failures made here
// carry only that text and no detail of the underlying error.
Failure text(BiText pair) { return fail(ui_language::text(pair)); }

}  // namespace

Status check_imap_protocol(const MailSetup& setup) {
  auto valid = mail_account::validate_mail_setup(setup);
  if (!valid) return valid.failure();
  // Exactly one incoming server is accepted, so an empty list or a second server is refused the
  // same way as a non-IMAP protocol. The size test comes first, which keeps front() from being
  // reached on an empty list.
  if (setup.incoming.size() != 1 || setup.incoming.front().protocol != "imap") {
    return text(texts::kImapOnly);
  }
  // Both the incoming and the outgoing server must use password sign-in on a host that needs no
  // OAuth provider. The first server that fails ends the check.
  for (const mail_account::MailServer* server : {&setup.incoming.front(), &setup.outgoing}) {
    if (server->authentication != "password" ||
        mail_account::requires_oauth_provider(server->hostname)) {
      return text(texts::kOAuthRequired);
    }
  }
  return {};
}

Result<std::string> read_account_settings(const MailSetup& setup) {
  return mail_account::credential_entry_name(setup);
}

Result<SecretText> load_account_credentials(platform::CredentialStore* store,
                                            const MailSetup& setup) {
  // The credential entry name is the lookup key, so a setup whose name cannot be formed fails
  // before the store is touched.
  auto key = read_account_settings(setup);
  if (!key) return key.failure();
  return mail_account::read_account_password(store, *key);
}

// ---------------------------------------------------------------- session

net::NetResult<net::imap::Reply> ImapSession::run(const net::imap::Command& command,
                                                  const net::imap::Limits& limits) {
  return client_.run(command, limits);
}

net::NetResult<net::imap::Reply> ImapSession::run_ok(const net::imap::Command& command,
                                                     const net::imap::Limits& limits) {
  // Same call as run; require_ok decides which completions become errors.
  return net::imap::require_ok(client_.run(command, limits));
}

net::NetResult<MailboxStatus> ImapSession::select(std::string_view mailbox) {
  return net::imap::select(client_, mailbox);
}

net::NetResult<MailboxStatus> ImapSession::examine(std::string_view mailbox) {
  return net::imap::examine(client_, mailbox);
}

void ImapSession::logout() {
  // LOGOUT is attempted only while the connection still works, and its result is discarded. close
  // runs in either case.
  if (!client_.broken()) (void)net::imap::logout(client_);
  client_.close();
}

// ---------------------------------------------------------------- connecting

Result<std::unique_ptr<net::TlsStream>> start_mail_tls(const std::string& host, net::Socket socket,
                                                       const net::TlsOptions& options) {
  auto stream = net::TlsStream::start(host, std::move(socket), options);
  if (net::failed(stream)) {
    // Only a setup-kind error reads as TLS not starting. Every other handshake failure is reported
    // as a certificate or encryption problem.
    if (net::error_of(stream).kind == net::NetErrorKind::setup) return text(texts::kCannotStartTls);
    return text(texts::kCannotVerifyTls);
  }
  // The first alternative of the result is known to hold the stream here, so it is moved out.
  return std::move(std::get<0>(stream));
}

// The client is taken by value, so the caller gives up ownership, and the connection is closed
// before the text is returned.
Failure imap_login_error(net::imap::Client client) {
  client.close();
  return text(texts::kSignInRejected);
}

Result<ImapSession> connect_imap_session(const MailSetup& setup, std::string_view password,
                                         const ConnectOptions& options) {
  // Checked here as well, so a caller that read the password first still cannot connect to an
  // account that cannot be served.
  auto serviceable = check_imap_protocol(setup);
  if (!serviceable) return serviceable.failure();
  const mail_account::MailServer& server = setup.incoming.front();

  // A resolver set in the options replaces the system one; an empty function falls back to
  // net::resolve.
  auto endpoints = options.resolver ? options.resolver(server.hostname, server.port)
                                    : net::resolve(server.hostname, server.port);
  if (net::failed(endpoints)) return text(texts::kCannotFindServer);

  auto socket = net::connect_first(std::get<0>(endpoints), options.tls);
  if (net::failed(socket)) return text(texts::kNotResponding);

  // Every read and write waits at most io_timeout; a zero or negative value
  // cannot be a time-out at all.
  if (options.tls.io_timeout.count() <= 0) return text(texts::kCannotSetTimeout);

  auto stream = start_mail_tls(server.hostname, std::move(std::get<0>(socket)), options.tls);
  if (!stream) return stream.failure();

  // From here the client owns the TLS stream, and any later return drops it.
  net::imap::Client client(std::move(*stream));
  auto greeting = client.read_greeting();
  if (net::failed(greeting)) return text(texts::kBadGreeting);

  if (net::failed(net::imap::login(client, server.username, password))) {
    return imap_login_error(std::move(client));
  }
  return ImapSession(std::move(client));
}

Result<ImapSession> open_imap_session(platform::CredentialStore* store, const MailSetup& setup,
                                      const ConnectOptions& options) {
  // An account this client cannot read says so before its password is looked for.
  if (Status serviceable = check_imap_protocol(setup); !serviceable) return serviceable.failure();
  return connect_with_stored_password(store, setup, options);
}

Result<ImapSession> connect_with_stored_password(platform::CredentialStore* store,
                                                 const MailSetup& setup,
                                                 const ConnectOptions& options) {
  // A failed read returns before there is any password to wipe.
  auto password = load_account_credentials(store, setup);
  if (!password) return password.failure();
  auto session = connect_imap_session(setup, password->view(), options);
  // Runs whether the connection succeeded or failed, so the password never outlives the attempt.
  password->clear();
  return session;
}

// ---------------------------------------------------------------- SMTP

Result<SmtpTransportSettings> open_smtp_transport(const MailSetup& setup,
                                                  std::string_view password) {
  // Checks the outgoing host's TLS parameters without connecting; a failure becomes the SMTP TLS
  // text.
  auto tls = net::check_tls_parameters(setup.outgoing.hostname);
  if (net::failed(tls)) return text(texts::kCannotStartSmtpTls);
  SmtpTransportSettings s;
  s.host = setup.outgoing.hostname;
  s.port = setup.outgoing.port;
  s.username = setup.outgoing.username;
  s.password = SecretText(password);
  // One constant sets the overall, connect and read/write time-outs, 25000 ms each.
  s.timeout = kSmtpTimeout;
  s.tls.connect_timeout = kSmtpTimeout;
  s.tls.io_timeout = kSmtpTimeout;
  return s;
}

Failure read_saved_message() { return text(texts::kInvalidSavedMessage); }

}  // namespace velmora::mail_engine
