/*
 * Turns fetched IMAP data into stored message records without losing locally owned keys.
 * read_fetched_message takes UID, flags, date, size and header block from one FETCH answer.
 * prepare_merge builds the summary outside any transaction. apply_merge then finds the row with
 * the same account, mailbox, UIDVALIDITY and UID, carries over local keys, stamps the header hash
 * and writes only on a change. merge_fetched_messages and merge_fetched_batch wrap this in an
 * immediate transaction, the batch with one savepoint per message. Other functions update flags,
 * count a folder generation's rows and refresh conversation headers.
 */
#include "mail_engine/header_merge.hpp"

#include <array>
#include <chrono>
#include <string>

#include "mail_engine/folders.hpp"
#include "mail_store/payload.hpp"
#include "mail_store/record.hpp"
#include "mail_store/sent_copy.hpp"
#include "mail_store/store.hpp"
#include "mail_store/texts.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {

namespace {

using json::Json;

// ?1 is the row id. ?2 and ?3 are the texts "true" or "false", passed through json() so booleans
// are stored. ?4 to ?7 are account, mailbox, UIDVALIDITY and UID. A row whose remote fields no
// longer match is not updated.
constexpr std::string_view kStoreFlags =
    "UPDATE messages SET payload=json_set(payload,'$.unread',json(?2),'$.starred',json(?3)) "
    "WHERE id=?1 AND account=?4 AND json_extract(payload,'$.remote.mailbox')=?5 AND "
    "json_extract(payload,'$.remote.uidValidity')=?6 AND json_extract(payload,'$.remote.uid')=?7";
// The stored record of a server message as find_message_by_remote finds it,
// with its row id and its text as stored.
constexpr std::string_view kFindStored =
    "SELECT id,payload FROM messages WHERE account=?1 AND "
    "json_extract(payload,'$.remote.mailbox')=?2 AND "
    "json_extract(payload,'$.remote.uidValidity')=?3 AND json_extract(payload,'$.remote.uid')=?4";
// Rows of the same mailbox under an older UIDVALIDITY are not counted.
constexpr std::string_view kCountFolderRows =
    "SELECT COUNT(*) FROM messages WHERE account=?1 AND "
    "json_extract(payload,'$.remote.mailbox')=?2 AND "
    "json_extract(payload,'$.remote.uidValidity')=?3";

// Keys the local side owns whenever the stored record has them.
constexpr std::array<std::string_view, 10> kAlwaysKept = {"id",
                                                          "important",
                                                          "label",
                                                          "snoozedUntil",
                                                          "trashOrigin",
                                                          "pendingMove",
                                                          "localMove",
                                                          "outgoingMessageId",
                                                          "deliveryWarning",
                                                          "deliveryWarningCode"};
// Keys of a rendered body, kept while the stored record is loaded.
constexpr std::array<std::string_view, 6> kBodyKept = {"body",         "attachments", "html",
                                                       "inlineImages", "preview",     "replyTo"};

Failure say(const BiText& text) { return fail(ui_language::text(text)); }

// Case-insensitive, so "\seen" counts as \Seen.
bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const std::string& f : flags) {
    if (ascii_iequals(f, flag)) return true;
  }
  return false;
}

// Overwrites the fresh value under `key` with the stored one. A key the stored record lacks keeps
// its fresh value.
void copy_if_present(Json& fresh, const Json& stored, std::string_view key) {
  auto it = stored.find(key);
  if (it != stored.end()) fresh[std::string(key)] = *it;
}

// Only a JSON boolean true counts. A string "true" or the number 1 does not.
bool is_json_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::optional<std::string> text_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Worked example for 1970-01-01. m=1 moves y to 1969 and era to 4, so yoe=369.
  // doy=(153*10+2)/5=306. doe=134685+92-3+306=135080, and 4*146097+135080-719468=0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The part of a fetched header block that the summary reads. A block of the
// full fetched size may have been cut anywhere, even inside a field name, which
// would make the whole block unreadable: its unfinished last line is left out
// (the hash still covers every fetched byte, as the server sent them).
std::string_view complete_lines(std::string_view header) {
  // Only a block at least as long as the fetch cap can have been cut. A block ending "...\r\nSubj"
  // loses "Subj". With no '\n' at all, the block is returned whole.
  if (header.size() < net::imap::kHeaderLiteralLimit || header.ends_with('\n')) return header;
  const std::size_t last_break = header.rfind('\n');
  return last_break == std::string_view::npos ? header : header.substr(0, last_break + 1);
}

// row_id and text are the row's columns as stored. apply_merge compares them against the fresh
// record's id and written text.
struct StoredRecord {
  std::string row_id;
  std::string text;
  Json record;
};

// The lookup of find_message_by_remote, keeping what the row holds.
Result<std::optional<StoredRecord>> find_stored(mail_store::Connection& db,
                                                std::string_view account, std::string_view mailbox,
                                                std::uint32_t uid_validity, std::uint32_t uid) {
  auto stmt = mail_store::Statement::cached(db, kFindStored);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, account).bind_text(2, mailbox).bind_int(3, uid_validity).bind_int(4, uid);
  // Only the first matching row is read. A second row with the same remote fields is not looked
  // at.
  switch (stmt->step()) {
    case mail_store::Statement::Step::done:
      return std::optional<StoredRecord>();
    case mail_store::Statement::Step::error:
      return mail_store::mail_store_error();
    case mail_store::Statement::Step::row:
      break;
  }
  auto id = stmt->column_text(0);
  auto text = stmt->column_text(1);
  if (!id || !text) return mail_store::mail_store_error();
  auto parsed = mail_store::parse_payload(*text);
  if (auto* error = std::get_if<mail_store::PayloadError>(&parsed)) {
    // A payload that is not UTF-8 is reported as a store error. Any other parse problem is
    // reported as invalid message data.
    if (*error == mail_store::PayloadError::not_utf8) return mail_store::mail_store_error();
    return mail_store::failure(mail_store::texts::invalid_message_data);
  }
  return std::optional<StoredRecord>(
      StoredRecord{std::string(*id), std::string(*text), std::get<Json>(std::move(parsed))});
}

}  // namespace

FetchedMessage read_fetched_message(const net::imap::FetchData& data) {
  FetchedMessage out;
  out.uid = data.uid();
  if (const auto* flags = data.find("FLAGS"); flags && flags->is_list()) {
    for (const auto& flag : flags->items) {
      // Only atom-kind flags are kept; a flag in any other form is dropped.
      if (flag.kind == net::imap::Value::Kind::atom) out.flags.push_back(flag.text);
    }
  }
  if (const auto* date = data.find("INTERNALDATE")) {
    if (auto text = date->string()) out.internal_date = std::string(*text);
  }
  // Absent size stays nullopt; prepare_merge later stores it as 0.
  if (const auto* size = data.find("RFC822.SIZE")) out.size = size->number32();
  if (auto header = fetched_header(data)) out.header = std::string(*header);
  return out;
}

std::string header_fetch_items(std::string_view items) {
  // Ties the "262144" in the string to kHeaderLiteralLimit, so the build fails if they drift
  // apart. For example, "UID FLAGS" gives "(UID FLAGS BODY.PEEK[HEADER]<0.262144>)". PEEK leaves
  // \Seen unset on the server.
  static_assert(net::imap::kHeaderLiteralLimit == 262'144,
                "the header fetch asks for what one header literal may hold");
  return "(" + std::string(items) + " BODY.PEEK[HEADER]<0.262144>)";
}

std::optional<std::string_view> fetched_header(const net::imap::FetchData& data) {
  const net::imap::Value* header = data.section("BODY[HEADER]");
  // NIL is not of string kind, so it gives nullopt just like an absent section.
  if (!header || header->kind != net::imap::Value::Kind::string) return std::nullopt;
  return std::string_view(header->text);
}

ServerFlags server_flags(const std::vector<std::string>& flags) {
  // For example, {"\Seen"} gives unread false and starred false, while an empty list gives unread
  // true.
  return ServerFlags{!has_flag(flags, "\\Seen"), has_flag(flags, "\\Flagged")};
}

std::optional<mail_mime::MessageTime> parse_internal_date(std::string_view text) {
  // date-day-fixed "-" date-month "-" date-year SP time SP zone
  if (text.size() == 26 && text[0] == ' ') text.remove_prefix(1);
  if (text.size() == 25 && text[1] == '-') {
    // A one-digit day without the leading space some servers send.
  } else if (text.size() != 26) {
    return std::nullopt;
  }
  std::string t(text);
  // After this every accepted text has the fixed 26-character layout, e.g. "07-Jul-1996 02:44:25
  // -0700".
  if (t.size() == 25) t.insert(t.begin(), '0');
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      char c = t[i];
      if (c == ' ' && i == 0) c = '0';
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Separator positions in that layout: '-' at 2 and 6, ' ' at 11 and 20, ':' at 14 and 17, and
  // the zone sign at 21.
  if (t[2] != '-' || t[6] != '-' || t[11] != ' ' || t[14] != ':' || t[17] != ':' || t[20] != ' ' ||
      (t[21] != '+' && t[21] != '-')) {
    return std::nullopt;
  }
  const std::string month = ascii_lower(t.substr(3, 3));
  unsigned m = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    // A month name outside the table leaves m at 0, which the check below rejects.
    if (kMonths[i] == month) m = i + 1;
  }
  auto day = digits(0, 2), year = digits(7, 4), hour = digits(12, 2), minute = digits(15, 2),
       second = digits(18, 2), zh = digits(22, 2), zm = digits(24, 2);
  if (!m || !day || !year || !hour || !minute || !second || !zh || !zm) return std::nullopt;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // February gets 29 only in leap years: 2000 qualifies, 1900 does not.
  int max_day = m == 2 && !leap ? 28 : kDays[m - 1];
  // A leap second 60 is accepted, then counted as 59 below.
  if (*day < 1 || *day > max_day || *hour > 23 || *minute > 59 || *second > 60 || *zm > 59) {
    return std::nullopt;
  }
  // For example, "-0700" gives -25200 seconds. UTC is then local + 25200, so 02:44:25 local is
  // 09:44:25 UTC.
  const std::int32_t offset = (t[21] == '-' ? -1 : 1) * (*zh * 3600 + *zm * 60);
  const std::int64_t local = days_from_civil(*year, m, static_cast<unsigned>(*day)) * 86400 +
                             *hour * 3600 + *minute * 60 + std::min(*second, 59);
  return mail_mime::MessageTime{local - offset, offset};
}

namespace {

// A fetched message made ready for the store before any lock is taken: the
// summary record built from its headers.
struct PreparedMerge {
  std::uint32_t uid = 0;
  // Points into the FetchedMessage it came from, which must outlive the merge. The hash is taken
  // from the full fetched bytes.
  const std::string* header = nullptr;
  Json fresh;
};

// none: nothing to store (no UID or no header block).
Result<std::optional<PreparedMerge>> prepare_merge(const FetchedMessage& message,
                                                   std::string_view account,
                                                   std::string_view folder_role,
                                                   std::string_view mailbox,
                                                   std::uint32_t uid_validity) {
  if (!message.uid || !message.header) return std::optional<PreparedMerge>();
  const auto [unread, starred] = server_flags(message.flags);
  // A message without RFC822.SIZE is summarised with size 0.
  const std::uint32_t size = message.size.value_or(0);
  std::optional<mail_mime::MessageTime> time;
  if (message.internal_date) time = parse_internal_date(*message.internal_date);
  // A missing or unreadable INTERNALDATE falls back to the current time in UTC, with offset 0.
  if (!time) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    time = mail_mime::MessageTime{now.count(), 0};
  }
  // The summary reads only complete lines, while the header hash in apply_merge covers every
  // fetched byte.
  auto built = mail_mime::build_message_summary(complete_lines(*message.header), account,
                                                folder_role, mailbox, uid_validity, *message.uid,
                                                *time, unread, starred, size);
  if (!built) return built.failure();
  return std::optional<PreparedMerge>(
      PreparedMerge{*message.uid, &*message.header, std::move(built).value()});
}

// The lookup, the carried keys and the write of one prepared message, inside
// the caller's transaction.
Status apply_merge(mail_store::Connection& db, PreparedMerge& prepared, std::string_view account,
                   std::string_view mailbox, std::uint32_t uid_validity) {
  Json& fresh = prepared.fresh;
  auto stored = find_stored(db, account, mailbox, uid_validity, prepared.uid);
  if (!stored) return stored.failure();
  // Local keys are carried only when both the stored record and the fresh summary are objects.
  // Otherwise the fresh summary is stored as built.
  if (*stored && (*stored)->record.is_object() && fresh.is_object()) {
    const Json& old = (*stored)->record;
    mail_store::mark_sent_copy_checked(fresh, old);
    for (std::string_view key : kAlwaysKept) copy_if_present(fresh, old, key);
    const Json* old_remote = json::member(old, "remote");
    // Body keys survive only when the stored remote.loaded is a true boolean. Without it, the
    // fresh headers-only summary replaces the body fields.
    if (old_remote && is_json_true(json::member(*old_remote, "loaded"))) {
      for (std::string_view key : kBodyKept) copy_if_present(fresh, old, key);
      mail_mime::carry_ui_fallbacks(fresh, old);
      Json& remote = fresh["remote"];
      if (remote.is_object()) {
        remote["loaded"] = true;
        const Json* version =
            old_remote->is_object() ? json::member(*old_remote, "renderVersion") : nullptr;
        // renderVersion is copied from the stored remote, or set to null when it had none.
        remote["renderVersion"] = version ? *version : Json(nullptr);
      }
    }
  }
  // The hash is stamped before the comparison below, so the same header bytes give the same text
  // and no write.
  if (Json* remote = fresh.is_object() && fresh.contains("remote") ? &fresh["remote"] : nullptr;
      remote && remote->is_object()) {
    (*remote)["headerHash"] = crypto::sha256_hex(*prepared.header);
  }
  // A record that comes out exactly as its row already holds it is not written
  // again: the write would change nothing, and a transaction that writes
  // nothing costs no disk flush. (Most of a pass's merges are of this kind.)
  std::string text;
  try {
    // Sorted keys make the serialised text deterministic, so equal records compare equal as
    // strings.
    text = json::write_sorted(fresh);
  } catch (...) {
    return mail_store::upsert_message(db, fresh);  // answers the writer's own text
  }
  const Json* id = json::member(fresh, "id");
  // All three must hold: a stored row exists, the fresh id is a string equal to its row id, and
  // the texts are identical.
  const bool unchanged = *stored && id && id->is_string() &&
                         id->get_ref<const std::string&>() == (*stored)->row_id &&
                         text == (*stored)->text;
  if (unchanged) return {};
  // Hands over the already written text so the record is not serialised again.
  return mail_store::upsert_written_message(db, fresh, text);
}

}  // namespace

Result<bool> merge_fetched_messages(mail_store::Connection& db, const FetchedMessage& message,
                                    std::string_view account, std::string_view folder_role,
                                    std::string_view mailbox, std::uint32_t uid_validity) {
  auto prepared = prepare_merge(message, account, folder_role, mailbox, uid_validity);
  if (!prepared) return prepared.failure();
  // False means nothing was stored, and no transaction was begun.
  if (!*prepared) return false;
  if (Status begun = mail_store::begin_immediate(db); !begun) return begun.failure();
  if (Status merged = apply_merge(db, **prepared, account, mailbox, uid_validity); !merged) {
    // Any failure inside the merge undoes the whole transaction for this one message.
    mail_store::rollback_if_open(db);
    return merged.failure();
  }
  if (Status done = mail_store::commit(db); !done) return done.failure();
  return true;
}

Status merge_fetched_batch(mail_store::Connection& db, std::span<const FetchedMessage> messages,
                           std::string_view account, std::string_view folder_role,
                           std::string_view mailbox, std::uint32_t uid_validity) {
  // Every summary is built before the write lock is taken; a message whose
  // summary fails still stops the batch at its place.
  std::vector<Result<std::optional<PreparedMerge>>> prepared;
  // One entry per message, in order, so a preparation failure is met at its message's place in the
  // loop below.
  prepared.reserve(messages.size());
  for (const FetchedMessage& message : messages) {
    prepared.push_back(prepare_merge(message, account, folder_role, mailbox, uid_validity));
  }

  if (Status begun = mail_store::begin_immediate(db); !begun) return begun.failure();
  Status outcome;
  for (auto& entry : prepared) {
    // A message whose summary failed ends the batch. Earlier messages are still committed below.
    if (!entry) {
      outcome = entry.failure();
      break;
    }
    // A message with no UID or no header block is skipped without a savepoint.
    if (!*entry) continue;
    // Each message gets its own savepoint, so a failed merge undoes only its own writes.
    if (!mail_store::execute_cached(db, "SAVEPOINT merge")) {
      outcome = mail_store::mail_store_error();
      break;
    }
    Status merged = apply_merge(db, **entry, account, mailbox, uid_validity);
    if (!merged) {
      // Only this message's writes go; the ones before it are committed below.
      outcome = merged;
      // If the savepoint cannot be unwound, the whole transaction is rolled back, earlier messages
      // included.
      if (!mail_store::execute_cached(db, "ROLLBACK TO merge") ||
          !mail_store::execute_cached(db, "RELEASE merge")) {
        mail_store::rollback_if_open(db);
        return outcome;
      }
      break;
    }
    if (!mail_store::execute_cached(db, "RELEASE merge")) {
      mail_store::rollback_if_open(db);
      return mail_store::mail_store_error();
    }
  }
  // The commit runs even after a message failed, keeping the messages before it. The failure is
  // then returned as the outcome.
  if (Status done = mail_store::commit(db); !done) return done.failure();
  return outcome;
}

Status store_server_flags(mail_store::Connection& db, const FlagTarget& target, bool unread,
                          bool starred) {
  auto stmt = mail_store::Statement::cached(db, kStoreFlags);
  if (!stmt) return mail_store::mail_store_error();
  // A NULL bind makes its `=` comparison never true in SQL, so a missing field changes no row.
  auto text_or_null = [&](int index, const std::optional<std::string>& v) {
    if (v) {
      stmt->bind_text(index, *v);
    } else {
      stmt->bind_null(index);
    }
  };
  auto number_or_null = [&](int index, const std::optional<std::uint32_t>& v) {
    if (v) {
      stmt->bind_int(index, *v);
    } else {
      stmt->bind_null(index);
    }
  };
  text_or_null(1, target.id);
  stmt->bind_text(2, unread ? "true" : "false").bind_text(3, starred ? "true" : "false");
  text_or_null(4, target.account);
  text_or_null(5, target.mailbox);
  number_or_null(6, target.uid_validity);
  number_or_null(7, target.uid);
  if (!stmt->run()) return mail_store::mail_store_error();
  return {};
}

Status store_server_flags(mail_store::Connection& db, const Json& record, bool unread,
                          bool starred) {
  FlagTarget target;
  // A non-string id or account becomes nullopt and so matches nothing.
  target.id = text_of(json::member(record, "id"));
  target.account = text_of(json::member(record, "account"));
  // Without a readable remote reference, mailbox, UIDVALIDITY and UID stay nullopt, and no row is
  // updated.
  if (auto remote = mail_store::RemoteRef::of(record)) {
    target.mailbox = std::move(remote->mailbox);
    target.uid_validity = remote->uid_validity;
    target.uid = remote->uid;
  }
  return store_server_flags(db, target, unread, starred);
}

Result<std::uint64_t> count_folder_rows(mail_store::Connection& db, std::string_view account,
                                        std::string_view mailbox, std::uint32_t uid_validity) {
  auto stmt = mail_store::Statement::prepare(db, kCountFolderRows);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, account).bind_text(2, mailbox).bind_int(3, uid_validity);
  // COUNT(*) always yields one row, so a missing row is a store error.
  if (stmt->step() != mail_store::Statement::Step::row) return mail_store::mail_store_error();
  auto count = stmt->column_int(0);
  // A missing or negative count is treated as a store error rather than cast.
  if (!count || *count < 0) return mail_store::mail_store_error();
  return static_cast<std::uint64_t>(*count);
}

Status refetch_thread_headers(ImapSession& session, Json& record) {
  // Selects the record's mailbox and refuses it if UIDVALIDITY changed since the record was
  // stored.
  auto uid = select_message_folder(session, record);
  if (!uid) return uid.failure();
  net::imap::Limits limits;
  // Raises the literal limit to the header fetch cap, so a full 256 KiB header block is accepted.
  limits.max_literal = net::imap::kHeaderLiteralLimit;
  auto reply = net::imap::uid_fetch(session.client(), std::to_string(*uid),
                                    header_fetch_items("UID INTERNALDATE"), limits);
  if (net::failed(reply)) return say(texts::kConversationHeaders);
  // An answer without this UID means the message is no longer at that UID in the folder.
  if (const net::imap::FetchData* data = net::imap::find_uid(std::get<0>(reply), *uid)) {
    FetchedMessage fetched = read_fetched_message(*data);
    if (!fetched.header) return say(texts::kNoHeaders);
    std::optional<mail_mime::MessageTime> time;
    if (fetched.internal_date) time = parse_internal_date(*fetched.internal_date);
    // Unlike prepare_merge, an absent or unreadable date stays nullopt here instead of falling
    // back to the current time.
    return mail_mime::read_conversation_headers(record, complete_lines(*fetched.header), time);
  }
  return say(texts::kMovedOrDeleted);
}

}  // namespace velmora::mail_engine
