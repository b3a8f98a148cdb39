/*
 * Files the submitted bytes of an accepted message into the account's Sent folder over IMAP, and
 * keeps a delivery-warning pair of keys on the sent record both in memory and in the store.
 * append_sent_copy opens its own session, finds the Sent mailbox among the discovered folders and
 * appends only when a Message-ID search there comes back empty. The store and clear functions both
 * go through rewrite_stored, which rereads the stored record by id inside an immediate
 * transaction. Keys written by others meanwhile are therefore kept, and the caller's in-memory
 * record is replaced by what ends up stored.
 */
#include "mail_sent/sent_copy.hpp"

#include "mail_engine/folders.hpp"
#include "mail_store/store.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_sent {

namespace {

using json::Json;

Failure text(BiText pair) { return fail(ui_language::text(pair)); }

// A record without a string id yields the store's generic error, so rewrite_stored stops before
// any transaction is opened.
Result<std::string> record_id(const Json& record) {
  const Json* id = json::member(record, "id");
  if (!id || !id->is_string()) return mail_store::mail_store_error();
  return id->get<std::string>();
}

// Reads the stored record of the in-memory record's id, lets `change` edit it
// and writes it back, all in one immediate transaction.
template <class Change>
Status rewrite_stored(mail_store::Connection& db, Json& record, Change change) {
  auto id = record_id(record);
  if (!id) return id.failure();
  auto stored = mail_store::in_immediate_transaction(db, [&]() -> Result<Json> {
    auto current = mail_store::read_message_payload(db, *id);
    if (!current) return current.failure();
    Json updated = std::move(current).value();
    if (!updated.is_object()) return mail_store::mail_store_error();
    // Even when `change` reports false, the stored record is returned, so the caller's in-memory
    // record still becomes the stored one without a write.
    if (!change(updated)) return updated;  // nothing to write
    if (auto ok = mail_store::upsert_message(db, updated); !ok) return ok.failure();
    return updated;
  });
  if (!stored) return stored.failure();
  record = std::move(stored).value();
  return {};
}

}  // namespace

void set_delivery_warning(Json& record) {
  if (!record.is_object()) return;
  record["deliveryWarning"] = std::string(kDeliveryWarningText);
  record["deliveryWarningCode"] = std::string(kDeliveryWarningCode);
}

Status append_sent_copy(const mail_account::MailSetup& setup, std::string_view password,
                        std::string_view message_id, std::string_view message,
                        const mail_engine::ConnectOptions& options) {
  auto session = mail_engine::connect_imap_session(setup, password, options);
  if (!session) return session.failure();

  auto folders = mail_engine::discover_account_folders(*session);
  if (!folders) return folders.failure();
  auto sent = folders->find(mail_engine::kSent);
  // Without a folder of the Sent role nothing is appended, and the failure text comes in the
  // interface language.
  if (sent == folders->end()) return text(texts::kMissingSentFolder);
  const std::string& mailbox = sent->second;

  if (net::failed(session->select(mailbox))) return text(texts::kCannotCheckSentCopy);
  if (!mail_engine::check_folder_name(message_id)) return text(texts::kCannotCheckSentCopy);
  auto found =
      net::imap::uid_search(session->client(), "", net::imap::HeaderKey{"Message-ID", message_id});
  if (net::failed(found)) return text(texts::kCannotCheckSentCopy);

  // An empty UID list means no message with this Message-ID is in Sent yet. A hit, from a provider
  // that files by itself or from an earlier attempt, skips the append, so a retry does not leave a
  // second copy.
  if (std::get<0>(found).empty()) {
    // The same bytes that went over SMTP; no internal date, so the server
    // gives the copy its own arrival time.
    if (net::failed(net::imap::append(session->client(), mailbox, "(\\Seen)", message))) {
      return text(texts::kCannotSaveSentCopy);
    }
  }
  session->logout();
  return {};
}

Status store_delivery_warning(mail_store::Connection& db, Json& sent_record) {
  // The in-memory record gets the warning first; rewrite_stored then replaces it with the stored
  // record, which carries the same two keys.
  set_delivery_warning(sent_record);
  return rewrite_stored(db, sent_record, [](Json& stored) {
    stored["deliveryWarning"] = std::string(kDeliveryWarningText);
    stored["deliveryWarningCode"] = std::string(kDeliveryWarningCode);
    return true;
  });
}

Status clear_delivery_warning(mail_store::Connection& db, Json& sent_record) {
  return rewrite_stored(db, sent_record, [](Json& stored) {
    // Only a warning of this exact code is removed. No code, a non-string code or another code
    // makes the lambda return false, and nothing is written.
    const Json* code = json::member(stored, "deliveryWarningCode");
    if (!code || !code->is_string() ||
        code->get_ref<const std::string&>() != kDeliveryWarningCode) {
      return false;
    }
    stored.erase("deliveryWarning");
    stored.erase("deliveryWarningCode");
    return true;
  });
}

}  // namespace velmora::mail_sent
