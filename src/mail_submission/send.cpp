/*
 * Sends one composed message over SMTP at most once per id and files the sent record.
 * submit_message checks the account and the record, builds the message, stops early when the
 * outbox already holds an accepted send of the same content, loads credentials and hands over to
 * send_with_outbox. That function commits the outbox row as sending in an immediate transaction
 * that rechecks trash, outbox and stored draft, then calls smtp_send, which classifies the
 * server's answer. A rejection or uncertain ending is written to the outbox and returned as a
 * text, while acceptance commits the accepted status together with the sent record.
 */
#include "mail_submission/send.hpp"

#include <chrono>
#include <ctime>
#include <variant>

#include <fmt/format.h>

#include "mail_mime/summary.hpp"
#include "mail_sent/sent_copy.hpp"
#include "mail_store/local_drafts.hpp"
#include "mail_store/payload.hpp"
#include "mail_store/store.hpp"
#include "mail_submission/fingerprint.hpp"
#include "mail_submission/submission.hpp"
#include "mail_submission/texts.hpp"
#include "mail_trash/local_drafts.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_submission {

namespace {

using mail_store::Statement;

Failure text(BiText pair) { return fail(ui_language::text(pair)); }

// check_stored_draft parses only this payload to see whether the row is still an editable draft of
// the account.
constexpr std::string_view kStoredPayload = "SELECT payload FROM messages WHERE id=?1";
// Inserts or overwrites the row, so a resend after a failed attempt reuses the row with the new
// fingerprint. check_outbox_entry has already stopped sending, unknown and accepted rows before
// this runs.
constexpr std::string_view kMarkSending =
    "INSERT INTO outbox(id,account,fingerprint,status) VALUES(?1,?2,?3,'sending') ON "
    "CONFLICT(id) DO UPDATE SET account=excluded.account,fingerprint=excluded.fingerprint,"
    "status='sending'";
constexpr std::string_view kSetStatus = "UPDATE outbox SET status=?1 WHERE id=?2";
constexpr std::string_view kMarkAccepted = "UPDATE outbox SET status='accepted' WHERE id=?1";

bool is_text(const Json& record, std::string_view key, std::string_view expected) {
  const Json* value = json::member(record, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The instant of the built message's Date header; none when it cannot be read.
std::optional<std::int64_t> date_header_time(std::string_view message) {
  auto end = message.find("\r\n\r\n");
  // The cut keeps the CRLF that ends the last header line and drops the blank line and the body. A
  // message with no blank line is parsed whole.
  std::string_view header = end == std::string_view::npos ? message : message.substr(0, end + 2);
  auto fields = mail_mime::parse_header_block(header);
  if (!fields) return std::nullopt;
  Json scratch = Json::object();
  std::optional<mail_mime::MessageTime> time;
  // The thread fields go into a throwaway object; only the time is kept.
  mail_mime::read_thread_headers(scratch, *fields, time);
  if (!time) return std::nullopt;
  return time->unix_seconds;
}

// The stored row under the id must be this account's editable local draft, or
// absent (a message never saved as a draft).
Status check_stored_draft(mail_store::Connection& db, std::string_view id,
                          std::string_view account_id) {
  auto stmt = Statement::prepare(db, kStoredPayload);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, id);
  auto step = stmt->step();
  if (step == Statement::Step::error) return mail_store::mail_store_error();
  if (step == Statement::Step::done) return {};
  auto payload = stmt->column_text(0);
  if (!payload) return mail_store::mail_store_error();
  auto parsed = mail_store::parse_payload(*payload);
  if (std::holds_alternative<mail_store::PayloadError>(parsed)) {
    return mail_engine::read_saved_message();
  }
  const Json& stored = std::get<Json>(parsed);
  // A row that is not an editable local draft, or that belongs to another account, is refused as
  // moved.
  if (!mail_store::is_editable_local_draft(stored) || !is_text(stored, "account", account_id)) {
    return text(texts::kDraftMoved);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- SMTP

SmtpOutcome smtp_send(const mail_engine::SmtpTransportSettings& transport,
                      const mail_mime::BuiltMessage& message, const SendOptions& options) {
  net::smtp::Options smtp;
  smtp.tls = options.smtp_tls.value_or(transport.tls);
  smtp.resolver = options.smtp_resolver;
  smtp.client_name = options.smtp_client_name;
  net::smtp::Credentials credentials{transport.username, transport.password.view()};
  net::smtp::Envelope envelope{message.envelope_from, message.envelope_to};

  auto reply =
      net::smtp::submit(transport.host, transport.port, credentials, envelope, message.bytes, smtp);
  if (!net::failed(reply)) return {SmtpOutcome::Kind::accepted, {}};
  const net::smtp::Error& error = net::smtp::error_of(reply);
  using net::smtp::ErrorKind;
  using net::smtp::Phase;
  // Only an end of data without a refusal code can have delivered anything.
  if (error.uncertain()) {
    return {SmtpOutcome::Kind::unknown, ui_language::text(texts::kSmtpUncertain)};
  }
  // A refusal while signing in, or no usable sign-in method, is reported as a rejected sign-in
  // rather than a rejected message.
  if (error.phase == Phase::auth &&
      (error.kind == ErrorKind::reply || error.kind == ErrorKind::no_auth_mechanism)) {
    return {SmtpOutcome::Kind::failed, ui_language::text(texts::kSmtpSignInRejected)};
  }
  if (error.kind == ErrorKind::reply) {
    return {SmtpOutcome::Kind::failed, ui_language::text(texts::kSmtpRejected)};
  }
  // Any other certain error without a reply code ends as failed, with the not-handed-over text.
  return {SmtpOutcome::Kind::failed, ui_language::text(texts::kSmtpNotHandedOver)};
}

// ---------------------------------------------------------------- sent record

Json build_sent_record(const Json& mail, const mail_mime::BuiltMessage& message) {
  // Starts from every field of the composed record, so only the fields set below change. A
  // non-object record starts from an empty object.
  Json record = mail.is_object() ? mail : Json::object();
  const Json* email = json::member(mail, "email");
  std::string sender = "Ja → ";
  if (email && email->is_string()) sender += email->get_ref<const std::string&>();

  // The Date header inside the message sets the time, so date, time and sentAt agree with what
  // recipients see. The clock is used only when that header cannot be read.
  std::int64_t sent = date_header_time(message.bytes)
                          .value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  std::string date;
  std::string time;
  // Falls back to UTC when no local date and time can be made for the instant.
  if (auto local = mail_mime::local_date_time(sent)) {
    date = local->date;
    time = local->time;
  } else {
    std::time_t t = static_cast<std::time_t>(sent);
    std::tm utc{};
    gmtime_r(&t, &utc);
    date = fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    time = fmt::format("{:02}:{:02}", utc.tm_hour, utc.tm_min);
  }

  record["folder"] = "sent";
  record["unread"] = false;
  record["sender"] = sender;
  record["outgoingMessageId"] = message.message_id;
  record["remote"] = nullptr;
  record["sentAt"] = mail_mime::format_rfc3339(mail_mime::MessageTime{sent, 0});
  record["date"] = date;
  record["time"] = time;
  return record;
}

// ---------------------------------------------------------------- outbox step

Result<bool> send_with_outbox(mail_store::Connection& db, std::string_view account_id,
                              std::string_view id, std::string_view fingerprint,
                              const Json& sent_record,
                              const mail_engine::SmtpTransportSettings& transport,
                              const mail_mime::BuiltMessage& message, const SendOptions& options) {
  // "sending" is on disk before the first byte goes to the server; the outbox
  // is checked again inside this transaction, so two sends of one id cannot
  // both get past it.
  auto go = mail_store::in_immediate_transaction(db, [&]() -> Result<bool> {
    // Rechecked inside the transaction because the draft may have been deleted since
    // submit_message checked it.
    if (auto ok = mail_trash::ensure_draft_not_deleted(db, id); !ok) return ok.failure();
    auto entry = check_outbox_entry(db, id, fingerprint);
    if (!entry) return entry.failure();
    // An entry means the same content was already accepted, so nothing is sent and the caller
    // reads the stored record.
    if (entry->has_value()) return false;
    if (auto ok = check_stored_draft(db, id, account_id); !ok) return ok.failure();
    auto stmt = Statement::prepare(db, kMarkSending);
    if (!stmt) return mail_store::mail_store_error();
    stmt->bind_text(1, id).bind_text(2, account_id).bind_text(3, fingerprint);
    if (!stmt->run()) return mail_store::mail_store_error();
    return true;
  });
  if (!go) return go.failure();
  if (!*go) return false;

  // Runs outside any transaction, so the sending row stays committed while the server is
  // contacted.
  SmtpOutcome outcome = smtp_send(transport, message, options);

  if (outcome.kind != SmtpOutcome::Kind::accepted) {
    auto stmt = Statement::prepare(db, kSetStatus);
    if (!stmt) return mail_store::mail_store_error();
    // A single update outside a transaction: a failed row may be sent again later, while an
    // unknown row stays blocked by check_outbox_entry.
    stmt->bind_text(1, outcome.kind == SmtpOutcome::Kind::failed ? kFailed : kUnknown)
        .bind_text(2, id);
    if (!stmt->run()) return mail_store::mail_store_error();
    return fail(std::move(outcome.text));
  }

  // The accepted status and the sent record are written in one transaction, so neither is kept
  // without the other.
  auto stored = mail_store::in_immediate_transaction(db, [&]() -> Status {
    auto stmt = Statement::prepare(db, kMarkAccepted);
    if (!stmt) return mail_store::mail_store_error();
    stmt->bind_text(1, id);
    if (!stmt->run()) return mail_store::mail_store_error();
    return mail_store::upsert_message(db, sent_record);
  });
  if (!stored) return stored.failure();
  return true;
}

// ---------------------------------------------------------------- the send

Result<Json> submit_message(platform::CredentialStore* credentials,
                            const std::filesystem::path& database, std::string_view account_id,
                            const Json& mail, const SendOptions& options) {
  auto db = mail_store::open_mail_store(database);
  if (!db) return db.failure();
  auto setup = mail_store::read_account_setup(*db, account_id);
  if (!setup) return setup.failure();
  if (auto ok = mail_engine::check_imap_protocol(*setup); !ok) return ok.failure();
  // The record's account must be the one whose settings and credentials are used.
  if (!is_text(mail, "account", account_id)) return text(texts::kAccountMismatch);

  auto built = mail_mime::build_outgoing_message(mail, setup->email);
  if (!built) return built.failure();
  // The builder has made sure `id` is a text.
  const std::string& id = mail["id"].get_ref<const std::string&>();

  if (auto ok = mail_trash::ensure_draft_not_deleted(*db, id); !ok) return ok.failure();
  auto fingerprint = content_fingerprint(account_id, mail);
  if (!fingerprint) return fingerprint.failure();
  // An early check before credentials are loaded. send_with_outbox repeats it inside its
  // transaction, where the decision is made.
  auto entry = check_outbox_entry(*db, id, *fingerprint);
  if (!entry) return entry.failure();
  // The same id with the same content was already accepted, so the record stored then is returned
  // and nothing is sent.
  if (entry->has_value()) return std::move(**entry);

  auto password = mail_engine::load_account_credentials(credentials, *setup);
  if (!password) return password.failure();
  auto transport = mail_engine::open_smtp_transport(*setup, password->view());
  if (!transport) return transport.failure();

  // Stored with the warning from the moment of acceptance; it goes once the
  // copy is known to be in Sent, so a copy that never got filed is never silent.
  Json sent_record = build_sent_record(mail, *built);
  mail_sent::set_delivery_warning(sent_record);

  auto sent =
      send_with_outbox(*db, account_id, id, *fingerprint, sent_record, *transport, *built, options);
  if (!sent) return sent.failure();
  // Another send of the id was accepted between the two checks, so its stored record is the
  // answer.
  if (!*sent) return mail_store::read_message_payload(*db, id);

  auto copied = mail_sent::append_sent_copy(*setup, password->view(), built->message_id,
                                            built->bytes, options.imap);
  password->clear();
  if (copied) {
    (void)mail_sent::clear_delivery_warning(*db, sent_record);
  } else {
    (void)mail_sent::store_delivery_warning(*db, sent_record);
  }
  auto stored = mail_store::read_message_payload(*db, id);
  // If the stored row cannot be read back, the record built here is returned instead.
  if (!stored) return sent_record;
  return std::move(stored).value();
}

}  // namespace velmora::mail_submission
