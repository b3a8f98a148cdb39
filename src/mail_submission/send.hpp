#pragma once
// The send pipeline: one composed message through the SMTP server of its
// account, at most once per message id.
//
// Order of one send: the account and the message are checked and the message is
// built; the outbox is checked; the row is committed as "sending" (the outbox
// checked again inside that transaction) before the first byte goes to the
// SMTP server; the outcome is then "accepted" (committed together with the
// sent record, which replaces the draft), "failed" (nothing can have been
// delivered: every failure before the final "." of the message was written,
// and every refusal code), or "unknown" (the final "." went out and no reply
// came back). "unknown" blocks the id for good; nothing is retried on its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mail_engine/imap_session.hpp"
#include "mail_mime/outgoing.hpp"
#include "mail_store/database.hpp"
#include "net/smtp.hpp"
#include "platform/services.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_submission {

using json::Json;

// What a send reaches beyond the database. The product uses the defaults;
// tests shorten time-outs or replace the resolvers.
struct SendOptions {
  mail_engine::ConnectOptions imap;         // the Sent copy's session
  std::optional<net::TlsOptions> smtp_tls;  // none: the transport's 25 s settings
  net::smtp::Resolver smtp_resolver;        // empty: the system resolver
  std::string smtp_client_name;             // empty: the SMTP client's default
};

// The outcome of one SMTP submission.
struct SmtpOutcome {
  enum class Kind { accepted, failed, unknown };
  Kind kind = Kind::accepted;
  std::string text;  // the user's text for failed and unknown
};

// Connects, signs in and submits the built message; classifies the result.
SmtpOutcome smtp_send(const mail_engine::SmtpTransportSettings& transport,
                      const mail_mime::BuiltMessage& message, const SendOptions& options = {});

// The record that replaces the draft once the server accepted the message.
Json build_sent_record(const Json& mail, const mail_mime::BuiltMessage& message);

// The outbox step with the submission: true = sent now; false = the id was
// already accepted with this content before (nothing sent).
Result<bool> send_with_outbox(mail_store::Connection& db, std::string_view account_id,
                              std::string_view id, std::string_view fingerprint,
                              const Json& sent_record,
                              const mail_engine::SmtpTransportSettings& transport,
                              const mail_mime::BuiltMessage& message,
                              const SendOptions& options = {});

// The blocking body of send_real_message: the stored sent record (or, for an
// id already accepted with this content, the record stored then), or a text.
Result<Json> submit_message(platform::CredentialStore* credentials,
                            const std::filesystem::path& database, std::string_view account_id,
                            const Json& mail, const SendOptions& options = {});

}  // namespace velmora::mail_submission
