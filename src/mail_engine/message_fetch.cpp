#include "mail_engine/message_fetch.hpp"

#include "mail_engine/folders.hpp"
#include "mail_engine/header_merge.hpp"
#include "mail_mime/body.hpp"
#include "mail_mime/texts.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "net/imap.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {

namespace {

using json::Json;

Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

// A JSON integer (never a float, never a string) equal to `value`.
bool integer_is(const Json* member, std::int64_t value) {
  if (member == nullptr || !member->is_number_integer()) return false;
  return json::as_i64(*member) == value;
}

const Json* remote_member(const Json& record, std::string_view key) {
  const Json* remote = json::member(record, "remote");
  return remote ? json::member(*remote, key) : nullptr;
}

// The last step of every answer: the sending code may replace the record by
// the local sent message merged into it.
Result<Json> reconciled(mail_store::Connection& db, Json record, const FetchContext& context) {
  if (!context.neighbours.reconcile_sent_copy) return record;
  auto merged = context.neighbours.reconcile_sent_copy(db, record);
  if (!merged) return merged.failure();
  if (*merged) return std::move(**merged);
  return record;
}

}  // namespace

FetchContext fetch_context(core::App& app) {
  FetchContext context;
  context.credentials = app.services().credentials;
  if (FetchNeighbours* neighbours = app.try_state<FetchNeighbours>()) {
    context.neighbours = *neighbours;
  }
  return context;
}

bool is_complete_record(const Json& record) {
  const Json* loaded = remote_member(record, "loaded");
  return loaded != nullptr && loaded->is_boolean() && loaded->get<bool>() &&
         integer_is(remote_member(record, "renderVersion"), kRenderVersion);
}

Status fetch_full_message(ImapSession& session, Json& record) {
  // A size known to be too large costs no transfer.
  if (const Json* size = remote_member(record, "size"); size && size->is_number_integer()) {
    auto bytes = json::as_u64(*size);
    if (bytes && *bytes > kMaxFetchedMessageBytes) return say(texts::kMessageOverLimit);
  }
  auto uid = select_message_folder(session, record);
  if (!uid) return uid.failure();

  // Whatever size the server declares, no more than 25 MiB is ever read.
  net::imap::Limits limits;
  limits.max_literal = net::imap::kMessageLiteralLimit;
  auto reply = net::imap::uid_fetch(session.client(), std::to_string(*uid),
                                    "(UID INTERNALDATE RFC822.SIZE BODY.PEEK[])", limits);
  if (net::failed(reply)) {
    if (net::error_of(reply).kind == net::NetErrorKind::too_long) {
      return say(mail_mime::texts::kMessageTooLarge);
    }
    return say(texts::kMessageBody);
  }
  if (const net::imap::FetchData* data = net::imap::find_uid(std::get<0>(reply), *uid)) {
    const net::imap::Value* body = data->find("BODY[]");
    std::optional<std::string_view> bytes = body ? body->string() : std::nullopt;
    if (!bytes) return say(texts::kNoMessageBody);
    std::optional<mail_mime::MessageTime> time;
    if (const net::imap::Value* date = data->find("INTERNALDATE")) {
      if (auto text = date->string()) time = parse_internal_date(*text);
    }
    if (Status rendered = mail_mime::render_message_body(record, *bytes, time); !rendered) {
      return rendered;
    }
    Json& remote = record["remote"];
    if (remote.is_object()) remote["size"] = static_cast<std::uint64_t>(bytes->size());
    return {};
  }
  return say(texts::kMovedOrDeleted);
}

Result<Json> run_message_fetch(const std::filesystem::path& db_path, const std::string& id,
                               const FetchContext& context) {
  auto db = mail_store::open_mail_store(db_path);
  if (!db) return db.failure();
  auto stored = mail_store::read_message_payload(*db, id);
  if (!stored) return stored.failure();
  Json record = std::move(stored).value();

  const bool complete = is_complete_record(record);
  const Json* remote = json::member(record, "remote");
  if (remote == nullptr || remote->is_null()) return record;  // a local message
  if (complete && integer_is(json::member(*remote, "threadVersion"), kThreadVersion)) {
    return reconciled(*db, std::move(record), context);
  }

  const Json* account = json::member(record, "account");
  if (account == nullptr || !account->is_string()) {
    return mail_store::failure(mail_store::texts::missing_message_account);
  }
  auto setup = mail_store::read_account_setup(*db, account->get_ref<const std::string&>());
  if (!setup) return setup.failure();
  // The password is read before the account's protocol is checked (by the
  // connection), so an account without one is told that first.
  auto session = connect_with_stored_password(context.credentials, *setup, context.connect);
  if (!session) return session.failure();

  // On failure the session is dropped without LOGOUT and nothing is stored.
  Status fetched =
      complete ? refetch_thread_headers(*session, record) : fetch_full_message(*session, record);
  if (!fetched) return fetched.failure();
  session->logout();

  if (Status stored_record = mail_store::upsert_message(*db, record); !stored_record) {
    return stored_record.failure();
  }
  return reconciled(*db, std::move(record), context);
}

}  // namespace velmora::mail_engine
