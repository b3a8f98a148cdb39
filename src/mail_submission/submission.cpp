/*
 * Tracks which message ids are being sent right now and reads what the outbox says about an id.
 * active_submission_map keeps a locked count per id. track_active_submission raises the count and
 * returns an ActiveSubmission that lowers it on release, while the recovery and state readers look
 * the id up in the same map. check_outbox_entry decides whether a send may go ahead, and
 * read_submission_row folds the outbox row, the stored-draft test and the active flag into a
 * SubmissionState.
 */
#include "mail_submission/submission.hpp"

#include <limits>
#include <utility>

#include "mail_store/store.hpp"
#include "mail_submission/fingerprint.hpp"
#include "mail_submission/texts.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_submission {

namespace {

Failure text(BiText pair) { return fail(ui_language::text(pair)); }

constexpr int kSqlNull = 5;  // SQLite's type code of a NULL column value

constexpr std::string_view kOutboxEntry = "SELECT status,fingerprint FROM outbox WHERE id=?1";

// The seed row makes the query return exactly one row even when no outbox row exists; status and
// fingerprint are then NULL. The EXISTS column is 1 only for a local, unmoved, undeleted draft
// whose payload agrees with the row's id and account.
constexpr std::string_view kSubmissionRow =
    "SELECT o.status,o.fingerprint,EXISTS(\n"
    "            SELECT 1 FROM messages m JOIN accounts a ON a.id=m.account\n"
    "            WHERE m.id=?1 AND json_extract(m.payload,'$.id')=m.id\n"
    "              AND json_extract(m.payload,'$.account')=m.account\n"
    "              AND json_extract(m.payload,'$.folder')='drafts'\n"
    "              AND COALESCE(json_type(m.payload,'$.remote'),'null')='null'\n"
    "              AND COALESCE(json_type(m.payload,'$.pendingMove'),'')<>'object'\n"
    "              AND NOT EXISTS(SELECT 1 FROM local_draft_tombstones t WHERE t.id=m.id))\n"
    "         FROM (SELECT 1) seed LEFT JOIN outbox o ON o.id=?1";

}  // namespace

// ---------------------------------------------------------------- active submissions

SubmissionMap& active_submission_map() {
  static SubmissionMap map;
  return map;
}

// Releases the count this object already holds before taking over the other's. The source is left
// not live, so its release does nothing.
ActiveSubmission& ActiveSubmission::operator=(ActiveSubmission&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

void ActiveSubmission::release() {
  // The live flag means a second call, or a call on a moved-from object, never lowers the count
  // again.
  if (!live_) return;
  live_ = false;
  release_active_submission(id_);
}

Result<ActiveSubmission> track_active_submission(std::string_view id) {
  auto guard = active_submission_map().lock();
  if (guard.poisoned()) return text(texts::kCannotCheckSubmission);
  auto it = guard->find(id);
  // At its maximum the counter is refused instead of wrapping to zero, which would drop the id
  // from the map while sends still run.
  if (it != guard->end() && it->second == std::numeric_limits<std::uint64_t>::max()) {
    return text(texts::kTooManyAttempts);
  }
  if (it == guard->end()) it = guard->emplace(std::string(id), 0).first;
  ++it->second;
  return ActiveSubmission(std::string(id));
}

void release_active_submission(std::string_view id) {
  auto guard = active_submission_map().lock();
  if (guard.poisoned()) return;
  auto it = guard->find(id);
  if (it == guard->end()) return;
  // Concurrent sends of one id each add one, so the id stays active until the last of them
  // releases.
  if (--it->second == 0) guard->erase(it);
}

// ---------------------------------------------------------------- guards

Status check_message_id(std::string_view id) {
  if (id.empty() || id.size() > 512) return text(texts::kInvalidMessageId);
  // Rejects C0 controls and DEL byte by byte, and C1 controls by their two-byte UTF-8 form. All
  // other bytes pass.
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return text(texts::kInvalidMessageId);
    // U+0080..U+009F are written C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < id.size()) {
      auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return text(texts::kInvalidMessageId);
    }
  }
  return {};
}

// Returns the record's account on success. A record that is not an object, or whose id differs,
// fails before the account is looked at.
Result<std::string> check_compared_message(std::string_view id, const Json& record) {
  const Json* record_id = json::member(record, "id");
  if (!record.is_object() || !record_id || !record_id->is_string() ||
      record_id->get_ref<const std::string&>() != id) {
    return text(texts::kComparedOtherMessage);
  }
  const Json* account = json::member(record, "account");
  if (!account || !account->is_string() || account->get_ref<const std::string&>().empty()) {
    return text(texts::kComparedNoAccount);
  }
  return account->get<std::string>();
}

// ---------------------------------------------------------------- outbox

Result<std::optional<Json>> check_outbox_entry(Connection& db, std::string_view id,
                                               std::string_view fingerprint) {
  std::string status;
  std::string stored_fingerprint;
  {
    auto stmt = mail_store::Statement::prepare(db, kOutboxEntry);
    if (!stmt) return mail_store::mail_store_error();
    stmt->bind_text(1, id);
    auto step = stmt->step();
    if (step == mail_store::Statement::Step::error) return mail_store::mail_store_error();
    // No row means the id was never submitted, so a send may go ahead.
    if (step == mail_store::Statement::Step::done) return std::optional<Json>();
    auto s = stmt->column_text(0);
    auto f = stmt->column_text(1);
    if (!s || !f) return mail_store::mail_store_error();
    status = *s;
    stored_fingerprint = *f;
  }
  // Both statuses block the id, since either may mean the server received the message.
  if (status == kSending || status == kUnknown) return text(texts::kPreviousResultUnknown);
  if (status == kAccepted) {
    // The same fingerprint returns the stored record so the caller can answer without sending;
    // other content is refused.
    if (stored_fingerprint != fingerprint) return text(texts::kSentWithOtherContent);
    auto record = mail_store::read_message_payload(db, id);
    if (!record) return record.failure();
    return std::optional<Json>(std::move(record).value());
  }
  // Any other status, such as failed, lets the send proceed.
  return std::optional<Json>();
}

OrderedJson SubmissionState::to_json() const {
  // OrderedJson keeps insertion order, so the copy lists state, active, draftStored and
  // matchesContent in that order.
  OrderedJson out = OrderedJson::object();
  out["state"] = state;
  out["active"] = active;
  out["draftStored"] = draft_stored;
  out["matchesContent"] = matches_content ? OrderedJson(*matches_content) : OrderedJson(nullptr);
  return out;
}

Result<SubmissionState> read_submission_row(Connection& db, std::string_view id,
                                            const std::optional<std::string>& fingerprint,
                                            bool active) {
  auto stmt = mail_store::Statement::prepare(db, kSubmissionRow);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, id);
  if (stmt->step() != mail_store::Statement::Step::row) return mail_store::mail_store_error();

  // A NULL status means there is no outbox row.
  const bool has_row = stmt->column_type(0) != kSqlNull;
  std::optional<std::string> status;
  std::optional<std::string> stored_fingerprint;
  if (has_row) {
    auto s = stmt->column_text(0);
    if (!s) return mail_store::mail_store_error();
    status = std::string(*s);
    if (stmt->column_type(1) != kSqlNull) {
      auto f = stmt->column_text(1);
      if (!f) return mail_store::mail_store_error();
      stored_fingerprint = std::string(*f);
    }
  }
  auto draft = stmt->column_int(2);
  if (!draft) return mail_store::mail_store_error();

  SubmissionState state;
  state.active = active;
  state.draft_stored = *draft != 0;
  // No row or failed reads as sending while active, and otherwise as none or failed. Accepted
  // stays accepted. Any other status reads as sending while active, and otherwise as unknown. E.g.
  // a failed row with a retry running reads as sending.
  if (!status) {
    state.state = active ? "sending" : "none";
  } else if (*status == kFailed) {
    state.state = active ? "sending" : "failed";
  } else if (*status == kAccepted) {
    state.state = "accepted";
  } else {
    // A row left in "sending" by a send that no longer runs reads as unknown.
    state.state = active ? "sending" : "unknown";
  }
  // matchesContent stays null without a fingerprint or without a row. A row with a NULL
  // fingerprint gives false.
  if (fingerprint && status) {
    state.matches_content = stored_fingerprint && *stored_fingerprint == *fingerprint;
  }
  return state;
}

Result<SubmissionState> read_submission_state(const std::filesystem::path& database,
                                              std::string_view id,
                                              const std::optional<std::string>& fingerprint) {
  auto db = mail_store::open_mail_store_read_only(database);
  if (!db) return db.failure();
  // The lock is held through the query, so no send of the id can register or release while the row
  // is read.
  auto guard = active_submission_map().lock();
  if (guard.poisoned()) return text(texts::kCannotCheckSubmission);
  const bool active = guard->find(id) != guard->end();
  return read_submission_row(*db, id, fingerprint, active);
}

}  // namespace velmora::mail_submission
