/*
 * Merges a server copy of a sent message, which arrives as its own record in the Sent folder, into
 * the single local sent record that has the same outgoing Message-ID and matching content.
 * reconcile_sent_folder selects up to eight candidates by SQL. It fetches whole messages for at
 * most kMaxSentFetches unloaded ones within a byte budget, then hands each loaded record to
 * reconcile_sent_copy. That function filters cheaply and runs merge_in_transaction in an immediate
 * transaction, which rechecks the stored copy, writes the merged record under the local id and
 * deletes the copy's row. Copies that do not merge are marked sentCopyChecked, so the candidate
 * query skips them on later passes.
 */
#include "mail_sent/sent_reconcile.hpp"

#include <algorithm>
#include <vector>

#include "mail_engine/message_fetch.hpp"
#include "mail_sent/sent_compare.hpp"
#include "mail_store/record.hpp"
#include "mail_store/sent_copy.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"

namespace velmora::mail_sent {

namespace {

using json::Json;
using mail_store::Connection;
using mail_store::Statement;

// Sent-folder records of this mailbox generation, sent from the account's own
// address, not examined yet, loaded or small enough to fetch, for which a local
// sent record with the same subject and Message-ID exists; loaded ones first,
// then the newest.
constexpr std::string_view kCandidates =
    "SELECT r.payload FROM messages r\n"
    "        WHERE r.account=?1 AND json_extract(r.payload,'$.folder')='sent'\n"
    "        AND json_extract(r.payload,'$.remote.mailbox')=?2 AND "
    "json_extract(r.payload,'$.remote.uidValidity')=?3\n"
    "        AND json_extract(r.payload,'$.email')=(SELECT email FROM accounts WHERE id=?1)\n"
    "        AND json_extract(r.payload,'$.remote.sentCopyChecked') IS NOT 1\n"
    "        AND (json_extract(r.payload,'$.remote.loaded')=1 OR "
    "json_extract(r.payload,'$.remote.size') BETWEEN 1 AND ?4)\n"
    "        AND EXISTS(SELECT 1 FROM messages l WHERE l.account=r.account AND "
    "json_extract(l.payload,'$.folder')='sent'\n"
    "            AND json_extract(l.payload,'$.remote') IS NULL\n"
    "            AND json_extract(l.payload,'$.subject')=json_extract(r.payload,'$.subject')\n"
    "            AND "
    "json_extract(l.payload,'$.outgoingMessageId')=json_extract(r.payload,'$.remote.messageId'))\n"
    "        ORDER BY json_extract(r.payload,'$.remote.loaded') DESC,"
    "json_extract(r.payload,'$.sentAt') DESC LIMIT 8";

constexpr std::string_view kAccountEmail = "SELECT email FROM accounts WHERE id=?1";
// LIMIT 2 is enough to tell one match from several, since the merge goes ahead only with exactly
// one row. `id<>?1` keeps the copy itself out, and a missing `remote` excludes records already
// tied to a server copy.
constexpr std::string_view kLocalSentRecords =
    "SELECT payload FROM messages WHERE id<>?1 AND account=?2 AND "
    "json_extract(payload,'$.folder')='sent' AND json_extract(payload,'$.remote') IS NULL AND "
    "json_extract(payload,'$.outgoingMessageId')=?3 LIMIT 2";
constexpr std::string_view kDeleteCopy = "DELETE FROM messages WHERE id=?1 AND account=?2";

// A Message-ID longer than this is never compared; reconcile_sent_copy returns nothing for it
// before any transaction.
constexpr std::size_t kMaxMessageIdBytes = 998;
constexpr std::size_t kMaxAliasIds = 8;

// What the user wrote and marked stays the local record's.
constexpr std::string_view kLocalValues[] = {
    "id",    "body",         "preview",           "attachments",     "important",
    "label", "snoozedUntil", "outgoingMessageId", "deliveryWarning", "deliveryWarningCode"};
// The message's content is the local record's even where the copy has more.
constexpr std::string_view kLocalContent[] = {"subject", "body",      "attachments", "recipients",
                                              "cc",      "inReplyTo", "references"};

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Null when the record has no object under `remote`, so callers need not check its shape first.
const Json* remote_member(const Json& record, std::string_view key) {
  const Json* remote = json::member(record, "remote");
  return remote && remote->is_object() ? json::member(*remote, key) : nullptr;
}

const std::string* text_member(const Json& record, std::string_view key) {
  const Json* value = json::member(record, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_text(const Json& record, std::string_view key) {
  const std::string* text = text_member(record, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The copy's keys overwrite the local record, and then the local values are put back. Content keys
// the local record lacks are erased, so a subject or cc present only on the copy does not appear.
// Example: local {id:L, body:b} and copy {id:C, subject:s, remote:{…}} give {id:L, body:b,
// remote:{…, aliasIds:[C], sentCopyVerified:true}}.
Json merge_records(const Json& local, const Json& copy) {
  Json merged = local;
  for (const auto& [key, value] : copy.items()) merged[key] = value;
  for (std::string_view key : kLocalValues) {
    if (const Json* value = json::member(local, key)) merged[std::string(key)] = *value;
  }
  for (std::string_view key : kLocalContent) {
    if (const Json* value = json::member(local, key)) {
      merged[std::string(key)] = *value;
    } else {
      merged.erase(std::string(key));
    }
  }
  std::vector<std::string> aliases = mail_store::read_alias_ids(copy);
  const std::string& copy_id = copy["id"].get_ref<const std::string&>();
  if (std::find(aliases.begin(), aliases.end(), copy_id) == aliases.end()) {
    aliases.push_back(copy_id);
  }
  // Keeps only the last kMaxAliasIds ids. With nine ids, the first in the list is erased.
  if (aliases.size() > kMaxAliasIds) {
    aliases.erase(aliases.begin(), aliases.end() - static_cast<std::ptrdiff_t>(kMaxAliasIds));
  }
  // This is the copy's remote object: it was taken over with the copy's keys and appears in
  // neither local list.
  Json& remote = merged["remote"];
  remote["aliasIds"] = aliases;
  remote["sentCopyVerified"] = true;
  return merged;
}

// The first column of every row, read to the end (the store's error on any failure).
Result<std::vector<std::string>> first_column_texts(Statement& stmt) {
  std::vector<std::string> texts;
  for (;;) {
    Statement::Step step = stmt.step();
    if (step == Statement::Step::done) return texts;
    if (step == Statement::Step::error) return mail_store::mail_store_error();
    auto text = stmt.column_text(0);
    if (!text) return mail_store::mail_store_error();
    texts.emplace_back(*text);
  }
}

// The merge inside the caller's immediate transaction: nothing when there is
// nothing to merge.
Result<std::optional<Json>> merge_in_transaction(Connection& db, const Json& record,
                                                 const std::string& id, const std::string& account,
                                                 const std::string& message_id) {
  using Answer = std::optional<Json>;
  auto stored = mail_store::read_message_payload(db, id);
  if (!stored) return stored.failure();
  // The record must be exactly what is stored: nothing changed it meanwhile.
  if (!json::strict_equal(*stored, record)) return Answer();

  auto email = read_account_email(db, account);
  if (!email) return email.failure();
  // A missing account row gives an empty optional, and that equals only a record without a string
  // email. Any other difference leaves the copy unmerged.
  if (optional_text(*stored, "email") != *email) return Answer();

  std::vector<std::string> rows;
  {
    auto stmt = Statement::prepare(db, kLocalSentRecords);
    if (!stmt) return mail_store::mail_store_error();
    stmt->bind_text(1, id).bind_text(2, account).bind_text(3, message_id);
    auto texts = first_column_texts(*stmt);
    if (!texts) return texts.failure();
    rows = std::move(*texts);
  }
  // Zero matches, or two (the most the LIMIT allows), give no merge, so an ambiguous Message-ID is
  // never resolved by guessing.
  if (rows.size() != 1) return Answer();

  // Parsed without exceptions; a malformed row becomes a discarded value and an invalid-data
  // failure, which makes the caller roll back.
  Json local = Json::parse(rows.front(), nullptr, false);
  if (local.is_discarded()) return mail_store::failure(mail_store::texts::invalid_message_data);
  // A local record waiting for a move is left alone, and the copy stays as it is.
  if (mail_store::has_pending_move(local)) return Answer();
  if (!sent_copy_matches(local, *stored)) return Answer();
  const std::string* local_id = text_member(local, "id");
  if (!local_id || local_id->empty()) return Answer();
  if (!stored->is_object()) return mail_store::failure(mail_store::texts::invalid_message_data);

  // The merged record is written under the local id before the copy's row is deleted. Both steps
  // sit in the caller's transaction, so a failure between them is rolled back together.
  Json merged = merge_records(local, *stored);
  if (Status written = mail_store::upsert_message(db, merged); !written) return written.failure();
  auto remove = Statement::prepare(db, kDeleteCopy);
  if (!remove) return mail_store::mail_store_error();
  remove->bind_text(1, id).bind_text(2, account);
  if (!remove->run()) return mail_store::mail_store_error();
  return Answer(std::move(merged));
}

}  // namespace

// Only the first row is read. An unknown account gives an empty optional rather than a failure.
Result<std::optional<std::string>> read_account_email(Connection& db, std::string_view account) {
  auto stmt = Statement::prepare(db, kAccountEmail);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, account);
  Statement::Step step = stmt->step();
  if (step == Statement::Step::done) return std::optional<std::string>();
  if (step == Statement::Step::error) return mail_store::mail_store_error();
  auto text = stmt->column_text(0);
  if (!text) return mail_store::mail_store_error();
  return std::optional<std::string>(std::string(*text));
}

Result<std::optional<Json>> reconcile_sent_copy(Connection& db, const Json& record) {
  using Answer = std::optional<Json>;
  const std::string* folder = text_member(record, "folder");
  const std::string* account = text_member(record, "account");
  const std::string* id = text_member(record, "id");
  const Json* message_id = remote_member(record, "messageId");
  // These checks need no lock; failing any of them returns nothing before a transaction is begun.
  // Only loaded copies with a non-empty, bounded Message-ID go on.
  if (!folder || *folder != "sent" || !is_true(remote_member(record, "loaded")) ||
      mail_store::has_pending_move(record) || !account || !id || !message_id ||
      !message_id->is_string() || message_id->get_ref<const std::string&>().empty() ||
      message_id->get_ref<const std::string&>().size() > kMaxMessageIdBytes) {
    return Answer();
  }

  // The immediate transaction takes the write lock at its start, so a concurrent send cannot
  // change local sent records between the reread and the merge.
  if (Status begun = mail_store::begin_immediate(db); !begun) return begun.failure();
  auto merged =
      merge_in_transaction(db, record, *id, *account, message_id->get_ref<const std::string&>());
  // Both a failure and no merge roll back. On the failure path the merged record may already be
  // written with the delete failed, and the rollback undoes it.
  if (!merged || !*merged) {
    mail_store::rollback_if_open(db);
    return merged;
  }
  if (Status done = mail_store::commit(db); !done) return done.failure();
  return merged;
}

Status reconcile_sent_folder(Connection& db, mail_engine::ImapSession& session,
                             std::string_view account, std::string_view mailbox,
                             std::uint32_t uid_validity) {
  std::vector<std::string> candidates;
  {
    auto stmt = Statement::prepare(db, kCandidates);
    if (!stmt) return mail_store::mail_store_error();
    stmt->bind_text(1, account)
        .bind_text(2, mailbox)
        .bind_int(3, uid_validity)
        .bind_int(4, static_cast<std::int64_t>(kSentFetchBudget));
    auto texts = first_column_texts(*stmt);
    if (!texts) return texts.failure();
    candidates = std::move(*texts);
  }

  // The budget is shared across this pass. Each fetch subtracts the listed size, and more if the
  // fetched message is larger. Example: from 26,214,400 bytes with listed sizes 20,000,000 then
  // 10,000,000, the first is fetched and the second skipped, since 10,000,000 exceeds the
  // 6,214,400 left.
  std::uint64_t budget = kSentFetchBudget;
  int fetches = 0;
  for (const std::string& text : candidates) {
    Json record = Json::parse(text, nullptr, false);
    if (record.is_discarded()) return mail_store::failure(mail_store::texts::invalid_message_data);
    if (mail_store::has_pending_move(record)) continue;
    if (!is_true(remote_member(record, "loaded"))) {
      const Json* size_value = remote_member(record, "size");
      auto size = size_value ? json::as_u64(*size_value) : std::nullopt;
      // An unloaded candidate with no usable size, a size over what remains, or beyond the fetch
      // count is skipped without being marked, so a later pass can try it.
      if (!size || *size < 1 || *size > budget || fetches >= kMaxSentFetches) continue;
      ++fetches;
      budget -= *size;
      // A copy that cannot be fetched now stays a candidate for a later pass.
      if (!mail_engine::fetch_full_message(session, record)) continue;
      const Json* fetched_size = remote_member(record, "size");
      auto fetched = fetched_size ? json::as_u64(*fetched_size) : std::nullopt;
      // std::min stops the unsigned budget from wrapping when the fetched size exceeds what
      // remains; the budget then stops at zero.
      if (fetched && *fetched > *size) budget -= std::min(budget, *fetched - *size);
      // The fetched record is stored before the merge, because merge_in_transaction rereads it and
      // requires the stored payload to equal this record exactly.
      if (Status written = mail_store::upsert_message(db, record); !written) return written;
    }
    auto merged = reconcile_sent_copy(db, record);
    if (!merged) return merged.failure();
    // A merge deleted this row, so it must not be marked and written back.
    if (*merged) continue;
    // Marked as examined, so kCandidates never selects this copy again.
    record["remote"]["sentCopyChecked"] = true;
    if (Status written = mail_store::upsert_message(db, record); !written) return written;
  }
  return {};
}

}  // namespace velmora::mail_sent
