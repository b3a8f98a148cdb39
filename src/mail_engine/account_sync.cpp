/*
 * Synchronises one account's mailboxes from an IMAP server into the local message table and
 * reports per-folder counters and new mail. sync_account_mail opens a session, maps folder kinds
 * to mailbox names, and runs sync_folder for the requested kind or the default list. A failure on
 * the inbox aborts the call, while failures in other folders become warnings. For each folder,
 * sync_folder selects the mailbox and searches ALL, UNSEEN and FLAGGED. It then reconciles stored
 * rows (flag updates, deletions, refetches of old conversation data), fetches headers or only
 * flags, and records the folder counters. PassState carries the connection, session, limit and
 * optional hooks across folders, and gathers the new-mail summary.
 */
#include "mail_engine/account_sync.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/app.hpp"
#include "mail_engine/folders.hpp"
#include "mail_engine/header_merge.hpp"
#include "mail_notifications/new_mail.hpp"
#include "mail_store/store.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {

namespace {

using json::Json;
using json::OrderedJson;
using mail_store::Connection;
using mail_store::Statement;
using Uids = std::vector<std::uint32_t>;

// The default, smallest and largest number of newest messages per folder whose headers are
// fetched; see effective_limit.
constexpr std::uint32_t kDefaultLimit = 50;
constexpr std::uint32_t kMinLimit = 25;
constexpr std::uint32_t kMaxLimit = 2000;
// Header fetches ask for at most 100 UIDs per command, and at most 100 rows with old conversation
// data are refetched per folder pass.
constexpr std::size_t kFetchBatch = 100;
constexpr std::size_t kRefetchCap = 100;
constexpr std::string_view kFetchedItems = "UID FLAGS INTERNALDATE RFC822.SIZE";
// Flags only, for messages whose headers are already stored.
constexpr std::string_view kFlagItems = "(UID FLAGS)";
// Flag-only fetches group up to 500 UIDs per command.
constexpr std::size_t kFlagBatch = 500;
// The order used when no folder is named. The inbox comes first, so its failure stops the call
// before any other folder is touched.
constexpr std::string_view kDefaultKinds[] = {kInbox, kSent, kArchive, kTrash, kSpam};

// A folder's stored rows, with only what the pass looks at: one JSON
// extraction per row (an array of the values), read through the index on
// (account, remote mailbox). The mailbox order (date, then time, newest first;
// ties in table order) is applied here.
constexpr std::string_view kFolderRowFields =
    "SELECT rowid,json_extract(payload,'$.id','$.account','$.pendingMove',"
    "'$.remote.uidValidity','$.remote.uid','$.remote.threadVersion','$.unread','$.starred',"
    "'$.date','$.time','$.folder','$.remote.headerHash') FROM messages WHERE account=?1 AND "
    "json_extract(payload,'$.remote.mailbox')=?2";
constexpr std::string_view kDeleteRow = "DELETE FROM messages WHERE id=?1";
// One counter row per account and kind; each pass replaces both total and loaded.
constexpr std::string_view kUpsertFolder =
    "INSERT INTO folders(account,kind,total,loaded) VALUES(?1,?2,?3,?4) ON "
    "CONFLICT(account,kind) DO UPDATE SET total=excluded.total,loaded=excluded.loaded";
constexpr std::string_view kReadFolders = "SELECT kind,total,loaded FROM folders WHERE account=?1";
// Counts unread messages across all accounts, leaving out the trash, drafts, sent and spam
// folders.
constexpr std::string_view kCountUnread =
    "SELECT COUNT(*) FROM messages WHERE json_extract(payload,'$.unread')=1 AND "
    "json_extract(payload,'$.folder') NOT IN ('trash','drafts','sent','spam')";

Failure say(const BiText& text) { return fail(ui_language::text(text)); }

// A binary search, so the list must be sorted, as search() and sort_unique leave it.
bool contains(const Uids& set, std::uint32_t uid) {
  return std::binary_search(set.begin(), set.end(), uid);
}

void sort_unique(Uids& uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
}

// Only JSON integers qualify. A float such as 3.0, or a negative integer, gives nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  std::int64_t v = value.get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// A value as SQLite's ORDER BY sees json_extract's result: NULL < numbers < text.
struct SortKey {
  int cls = 0;  // 0 null, 1 number, 2 text
  long double number = 0;
  std::string text;
};

// Booleans sort as the numbers 0 and 1, as SQLite's json_extract returns them. Objects and arrays
// sort as their JSON text.
SortKey sort_key(const Json& v) {
  SortKey k;
  if (v.is_null()) return k;
  if (v.is_boolean()) {
    k.cls = 1;
    k.number = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    k.cls = 1;
    k.number = v.is_number_unsigned()  ? static_cast<long double>(v.get<std::uint64_t>())
               : v.is_number_integer() ? static_cast<long double>(v.get<std::int64_t>())
                                       : static_cast<long double>(v.get<double>());
  } else if (v.is_string()) {
    k.cls = 2;
    k.text = v.get<std::string>();
  } else {
    k.cls = 2;
    k.text = v.dump();
  }
  return k;
}

int compare(const SortKey& a, const SortKey& b) {
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  if (a.cls == 1) return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
  if (a.cls == 2) {
    // Text compares byte by byte, as SQLite's default BINARY collation does.
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

// One stored row of a folder as the pass needs it.
struct StoredRow {
  // Used only to break ties when rows are sorted.
  std::int64_t rowid = 0;
  std::optional<std::string> id;  // the record's id, when a text
  bool pending_move = false;
  std::optional<std::uint64_t> uid_validity;  // a non-negative JSON integer
  std::optional<std::uint64_t> uid;
  bool thread_current = false;  // threadVersion is exactly the integer 1
  std::optional<bool> unread;
  std::optional<bool> starred;
  SortKey date;
  SortKey time;
  bool folder_is_kind = false;  // `folder` is the kind being synchronised
  bool has_header_hash = false;
};

// json_extract with several paths returns one JSON array, here of 12 values. A step error, a
// missing column or a malformed array fails the whole read rather than skipping the row.
Result<std::vector<StoredRow>> read_folder_rows(Connection& db, const std::string& account,
                                                const std::string& mailbox,
                                                const std::string& kind) {
  auto stmt = Statement::prepare(db, kFolderRowFields);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, account).bind_text(2, mailbox);
  std::vector<StoredRow> rows;
  for (;;) {
    Statement::Step step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return mail_store::mail_store_error();
    auto rowid = stmt->column_int(0);
    auto text = stmt->column_text(1);
    if (!rowid || !text) return mail_store::mail_store_error();
    // Parsed without exceptions. A parse error yields a discarded value that is not an array, so
    // the size check below catches it.
    Json values = Json::parse(*text, nullptr, false);
    if (!values.is_array() || values.size() != 12) return mail_store::mail_store_error();
    // The payload's own account decides, as it does for the whole mailbox.
    if (!values[1].is_string() || values[1].get_ref<const std::string&>() != account) continue;
    StoredRow row;
    row.rowid = *rowid;
    if (values[0].is_string()) row.id = values[0].get<std::string>();
    row.pending_move = values[2].is_object();
    row.uid_validity = non_negative_integer(values[3]);
    row.uid = non_negative_integer(values[4]);
    // Only an integer equal to 1 counts; 1.0, "1" or 2 do not.
    row.thread_current = values[5].is_number_integer() && !values[5].is_number_float() &&
                         non_negative_integer(values[5]) == 1u;
    if (values[6].is_boolean()) row.unread = values[6].get<bool>();
    if (values[7].is_boolean()) row.starred = values[7].get<bool>();
    row.date = sort_key(values[8]);
    row.time = sort_key(values[9]);
    row.folder_is_kind = values[10].is_string() && values[10].get_ref<const std::string&>() == kind;
    row.has_header_hash = values[11].is_string();
    rows.push_back(std::move(row));
  }
  // Sorts by date, then time, both descending. Since NULL is the smallest class, rows without a
  // date come last, and equal keys keep ascending rowid.
  std::sort(rows.begin(), rows.end(), [](const StoredRow& a, const StoredRow& b) {
    if (int c = compare(a.date, b.date)) return c > 0;
    if (int c = compare(a.time, b.time)) return c > 0;
    return a.rowid < b.rowid;
  });
  return rows;
}

// Runs the writes of a folder's row visit in one transaction: the result is
// the same as one statement at a time, without a commit per row.
Status write_row_changes(Connection& db,
                         const std::vector<std::pair<FlagTarget, std::pair<bool, bool>>>& flags,
                         const std::vector<std::string>& deletions) {
  // With nothing to write, no transaction is opened.
  if (flags.empty() && deletions.empty()) return {};
  // Flag writes run before deletions. The first failing write ends the lambda and its status is
  // returned.
  return mail_store::in_immediate_transaction(db, [&]() -> Status {
    for (const auto& [target, state] : flags) {
      if (Status s = store_server_flags(db, target, state.first, state.second); !s) return s;
    }
    auto erase = Statement::cached(db, kDeleteRow);
    if (!erase) return mail_store::mail_store_error();
    for (const std::string& id : deletions) {
      // The cached statement is reset before each bind so it can run once per id.
      erase->reset();
      erase->bind_text(1, id);
      if (!erase->run()) return mail_store::mail_store_error();
    }
    return {};
  });
}

net::imap::Limits search_limits() {
  net::imap::Limits limits;
  limits.max_line = 32 * 1024 * 1024;  // "* SEARCH" lists every UID on one line
  // The total allowance is only slightly above the line limit, so a single maximal SEARCH line
  // still fits.
  limits.max_total = 33 * 1024 * 1024;
  return limits;
}

net::imap::Limits fetch_limits() {
  net::imap::Limits limits;
  limits.max_literal = net::imap::kHeaderLiteralLimit;
  return limits;
}

// UID SEARCH <criterion>: the UIDs, sorted, or nullopt when the command or
// its answer fails.
std::optional<Uids> search(ImapSession& session, std::string_view criterion) {
  // Every session or answer failure becomes nullopt; the caller chooses the message.
  auto found = net::imap::uid_search(session.client(), criterion, std::nullopt, search_limits());
  if (net::failed(found)) return std::nullopt;
  Uids uids = std::move(std::get<0>(found));
  // Sorted and deduplicated because contains() depends on binary search.
  sort_unique(uids);
  return uids;
}

// UID sets of at most `per_set` UIDs each, "3,7,12".
std::vector<std::string> uid_sets(const Uids& uids, std::size_t per_set) {
  std::vector<std::string> sets;
  for (std::size_t start = 0; start < uids.size(); start += per_set) {
    std::string set;
    for (std::size_t i = start; i < std::min(uids.size(), start + per_set); ++i) {
      if (!set.empty()) set += ',';
      set += std::to_string(uids[i]);
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

// The flags of stored messages, fetched with (UID FLAGS), written where they
// differ from what the searches gave (as a header merge would write them). A
// UID left unanswered keeps the searches' state.
Status fetch_stored_flags(ImapSession& session, Connection& db, const std::string& account,
                          const std::string& mailbox, std::uint32_t validity, const Uids& uids,
                          const std::unordered_map<std::uint32_t, std::string>& row_ids,
                          const Uids& unseen, const Uids& flagged) {
  if (uids.empty()) return {};
  std::unordered_map<std::uint32_t, ServerFlags> latest;
  for (const std::string& set : uid_sets(uids, kFlagBatch)) {
    auto fetched = net::imap::uid_fetch(session.client(), set, kFlagItems, search_limits());
    // A failed batch fails the step with the headers message, even when earlier batches were
    // answered.
    if (net::failed(fetched)) return say(texts::kMessageHeaders);
    for (auto& [uid, state] : answered_flags(std::get<0>(fetched), uids)) latest[uid] = state;
  }
  std::vector<std::pair<FlagTarget, std::pair<bool, bool>>> writes;
  for (std::uint32_t uid : uids) {
    auto found = latest.find(uid);
    // A UID the server left unanswered is skipped, so the state written from the searches stands.
    if (found == latest.end()) continue;
    const ServerFlags state = found->second;
    // No write when the fetched flags equal what UNSEEN and FLAGGED gave, because the row visit
    // already wrote that state.
    if (state == ServerFlags{contains(unseen, uid), contains(flagged, uid)}) continue;
    // Every UID passed here comes from headers_stored, so at() finds it.
    FlagTarget target{row_ids.at(uid), account, mailbox, validity, uid};
    writes.emplace_back(std::move(target), std::make_pair(state.unread, state.starred));
  }
  return write_row_changes(db, writes, {});
}

// Shared by all folders of one call. Only `summary` changes, gathering new inbox mail across the
// pass.
struct PassState {
  Connection& db;
  ImapSession& session;
  const std::string& account;
  std::uint32_t limit;
  const SyncNeighbours& neighbours;
  mail_notifications::NewMailSummary summary;
};

Status sync_folder(PassState& pass, const std::string& kind, const std::string& mailbox) {
  Connection& db = pass.db;
  ImapSession& session = pass.session;
  const std::string& account = pass.account;

  // An optional hook that runs before the mailbox is selected; when unset, the step is skipped.
  if (pass.neighbours.confirm_pending_moves) {
    if (Status s = pass.neighbours.confirm_pending_moves(db, session, account, mailbox); !s) {
      return s;
    }
  }

  auto selected = session.select(mailbox);
  if (net::failed(selected)) {
    return fail(ui_language::text(texts::kCannotOpenFolder) + " " + kind + ".");
  }
  const MailboxStatus& status = std::get<0>(selected);
  // Stored rows are matched by UIDVALIDITY, so a mailbox without one fails the folder.
  if (!status.uid_validity) return say(texts::kNoUidValidity);
  const std::uint32_t validity = *status.uid_validity;

  auto all = search(session, "ALL");
  if (!all) return say(texts::kMessageList);
  auto unseen = search(session, "UNSEEN");
  if (!unseen) return say(texts::kReadStatus);
  auto flagged = search(session, "FLAGGED");
  if (!flagged) return say(texts::kMessageFlags);

  // Planned before the row visit so that refetches can skip UIDs already planned.
  Uids fetch = plan_header_fetch(kind, *all, *unseen, *flagged, pass.limit);

  // The stored rows, newest first: flags, deletions, and rows of older
  // conversation data to send through the header fetch again.
  auto rows = read_folder_rows(db, account, mailbox, kind);
  if (!rows) return rows.failure();
  std::vector<std::pair<FlagTarget, std::pair<bool, bool>>> flag_writes;
  std::vector<std::string> deletions;
  Uids refetch;
  std::unordered_set<std::uint32_t> refetch_set;
  // Rows of this folder generation by UID, and those of them that a header
  // merge would give back unchanged but for the flags.
  std::unordered_map<std::uint32_t, int> rows_per_uid;
  std::unordered_map<std::uint32_t, std::string> headers_stored;  // UID -> row's id
  for (const StoredRow& row : *rows) {
    // A missing UID becomes 0, and a larger stored value is cut to its low 32 bits for lookup.
    // `addressable` below requires the full value to be within 1 to 2^32-1, so a cut value never
    // gets a flag write.
    const std::uint32_t uid = row.uid ? static_cast<std::uint32_t>(*row.uid & 0xFFFF'FFFFu) : 0;
    const bool current = row.uid_validity && *row.uid_validity == validity;
    // Counted before pending moves are skipped, so a row awaiting a move still counts as a second
    // row of its UID.
    if (current) ++rows_per_uid[uid];
    // Rows with a pending move are neither updated nor deleted here.
    if (row.pending_move) continue;
    // A row is kept only when it has the current UIDVALIDITY and its UID is still on the server;
    // every other row is deleted. For example, after a UIDVALIDITY change every old row goes.
    if (current && contains(*all, uid)) {
      const bool unread = contains(*unseen, uid);
      const bool starred = contains(*flagged, uid);
      // The write changes a row only when every part of its condition holds
      // (validity and UID within 1..2^32-1) and a value differs.
      const bool addressable = row.id && validity != 0 && *row.uid >= 1 && *row.uid <= 0xFFFF'FFFFu;
      if (addressable && (row.unread != unread || row.starred != starred)) {
        FlagTarget target{row.id, account, mailbox, validity, static_cast<std::uint32_t>(*row.uid)};
        flag_writes.emplace_back(std::move(target), std::make_pair(unread, starred));
      }
      // row.unread and row.starred are optionals here, so this tests that both flags are stored,
      // not that they are true.
      if (addressable && row.thread_current && row.folder_is_kind && row.has_header_hash &&
          row.unread && row.starred) {
        headers_stored.emplace(uid, *row.id);
      }
      // Rows with older conversation data are queued newest first, thanks to the sort, up to 100,
      // skipping UIDs already planned or queued.
      if (refetch.size() < kRefetchCap && !row.thread_current && !contains(fetch, uid) &&
          !refetch_set.count(uid)) {
        refetch.push_back(uid);
        refetch_set.insert(uid);
      }
    } else {
      deletions.push_back(row.id.value_or(std::string()));
    }
  }
  // Flag updates and deletions go through in one transaction before any fetch begins.
  if (Status s = write_row_changes(db, flag_writes, deletions); !s) return s;
  fetch.insert(fetch.end(), refetch.begin(), refetch.end());
  sort_unique(fetch);

  // Under one UIDVALIDITY a message's headers, date and size never change; only
  // its flags can. A message stored once (by a header merge, under this kind,
  // with current conversation data, in one row) needs only its flags: the
  // merge would give back its row with just `unread` and `starred` from them.
  Uids headers;
  Uids flags_only;
  for (std::uint32_t uid : fetch) {
    auto found = rows_per_uid.find(uid);
    // A UID with more than one current row always goes to the full header fetch.
    const bool stored_once = found != rows_per_uid.end() && found->second == 1;
    (stored_once && headers_stored.count(uid) ? flags_only : headers).push_back(uid);
  }

  // Headers only; BODY.PEEK leaves \Seen alone.
  const std::string items = header_fetch_items(kFetchedItems);
  // Each batch is merged as soon as it arrives. A failed fetch stops the folder, and the batches
  // before it stay stored.
  for (const std::string& set : header_fetch_sets(headers)) {
    auto fetched = net::imap::uid_fetch(session.client(), set, items, fetch_limits());
    if (net::failed(fetched)) return say(texts::kMessageHeaders);
    std::vector<FetchedMessage> batch;
    batch.reserve(std::get<0>(fetched).size());
    for (const net::imap::FetchData& data : std::get<0>(fetched)) {
      batch.push_back(read_fetched_message(data));
    }
    if (Status merged = merge_fetched_batch(db, batch, account, kind, mailbox, validity); !merged) {
      return merged;
    }
  }

  if (Status s = fetch_stored_flags(session, db, account, mailbox, validity, flags_only,
                                    headers_stored, *unseen, *flagged);
      !s) {
    return s;
  }

  // The sent-folder hook runs only after headers and flags are stored.
  if (kind == kSent && pass.neighbours.reconcile_sent_folder) {
    if (Status s = pass.neighbours.reconcile_sent_folder(db, session, account, mailbox, validity);
        !s) {
      return s;
    }
  }

  // `loaded` counts stored rows under this mailbox and UIDVALIDITY. `total` is the server's EXISTS
  // count, or 0 when the select gave none.
  auto loaded = count_folder_rows(db, account, mailbox, validity);
  if (!loaded) return loaded.failure();
  auto upsert = Statement::prepare(db, kUpsertFolder);
  if (!upsert) return mail_store::mail_store_error();
  upsert->bind_text(1, account)
      .bind_text(2, kind)
      .bind_int(3, status.exists.value_or(0))
      .bind_int(4, static_cast<std::int64_t>(*loaded));
  if (!upsert->run()) return mail_store::mail_store_error();

  // Only the inbox feeds new-mail notifications, checked against stored watermarks using the full
  // and unseen UID lists.
  if (kind == kInbox) {
    auto found = mail_notifications::check_notification_watermarks(db, account, mailbox, validity,
                                                                   *all, *unseen);
    if (!found) return found.failure();
    mail_notifications::merge_popup_messages(pass.summary, std::move(found).value());
  }
  return {};
}

Result<OrderedJson> read_folder_counters(Connection& db, const std::string& account) {
  auto stmt = Statement::prepare(db, kReadFolders);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, account);
  OrderedJson folders = OrderedJson::array();
  for (;;) {
    Statement::Step step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return mail_store::mail_store_error();
    auto kind = stmt->column_text(0);
    auto total = stmt->column_int(1);
    auto loaded = stmt->column_int(2);
    // A counter that is NULL or outside 0 to 2^32-1 is reported as a store error rather than
    // clamped.
    constexpr std::int64_t kMax32 = 0xFFFF'FFFFll;
    if (!kind || !total || !loaded || *total < 0 || *total > kMax32 || *loaded < 0 ||
        *loaded > kMax32) {
      return mail_store::mail_store_error();
    }
    OrderedJson entry = OrderedJson::object();
    entry["folder"] = std::string(*kind);
    entry["total"] = static_cast<std::uint32_t>(*total);
    entry["loaded"] = static_cast<std::uint32_t>(*loaded);
    folders.push_back(std::move(entry));
  }
  return folders;
}

}  // namespace

SyncContext sync_context(core::App& app) {
  SyncContext context;
  context.credentials = app.services().credentials;
  // When the app holds no neighbour state, the hooks stay empty and sync_folder skips them.
  if (SyncNeighbours* neighbours = app.try_state<SyncNeighbours>())
    context.neighbours = *neighbours;
  return context;
}

std::uint32_t effective_limit(std::optional<std::uint32_t> limit) {
  // For example, no limit gives 50, 10 gives 25, 5000 gives 2000, and 300 stays 300.
  if (!limit) return kDefaultLimit;
  return std::clamp(*limit, kMinLimit, kMaxLimit);
}

std::vector<std::uint32_t> plan_header_fetch(std::string_view kind, const Uids& all,
                                             const Uids& unseen, const Uids& flagged,
                                             std::uint32_t limit) {
  // `all` is sorted ascending and IMAP gives newer messages higher UIDs, so the last `limit`
  // entries are the newest. For example, UIDs 1 to 120 with limit 50 give 71 to 120.
  Uids fetch(all.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), limit)),
             all.end());
  // Spam and trash fetch only the newest. Other kinds also fetch every unseen or flagged message,
  // however old.
  if (kind != kSpam && kind != kTrash) {
    // Intersections walk the smaller list.
    auto add_common = [&](const Uids& marked) {
      const Uids& small = marked.size() <= all.size() ? marked : all;
      const Uids& large = marked.size() <= all.size() ? all : marked;
      for (std::uint32_t uid : small) {
        if (contains(large, uid)) fetch.push_back(uid);
      }
    };
    add_common(unseen);
    add_common(flagged);
  }
  // An unseen or flagged UID among the newest is added twice before this step.
  sort_unique(fetch);
  return fetch;
}

std::unordered_map<std::uint32_t, ServerFlags> answered_flags(
    const std::vector<net::imap::FetchData>& answer, const Uids& asked) {
  std::unordered_map<std::uint32_t, ServerFlags> out;
  for (const net::imap::FetchData& data : answer) {
    auto uid = data.uid();
    const net::imap::Value* flags = data.find("FLAGS");
    // Answers without a UID, without a FLAGS list, or for a UID not asked for are dropped. A later
    // answer for the same UID replaces an earlier one.
    if (!uid || !flags || !flags->is_list() || !contains(asked, *uid)) continue;
    out[*uid] = server_flags(read_fetched_message(data).flags);
  }
  return out;
}

std::vector<std::string> header_fetch_sets(const Uids& uids) { return uid_sets(uids, kFetchBatch); }

Result<OrderedJson> sync_account_mail(Connection& db, const std::string& account,
                                      const std::optional<std::string>& folder,
                                      std::optional<std::uint32_t> limit,
                                      const SyncContext& context) {
  auto setup = mail_store::read_account_setup(db, account);
  if (!setup) return setup.failure();
  auto session = open_imap_session(context.credentials, *setup, context.connect);
  if (!session) return session.failure();
  auto folder_map = discover_account_folders(*session);
  if (!folder_map) return folder_map.failure();

  std::vector<std::string> kinds;
  if (folder) {
    kinds.push_back(*folder);
  } else {
    for (std::string_view kind : kDefaultKinds) kinds.emplace_back(kind);
  }

  // The limit is clamped once and used for every folder.
  PassState pass{db, *session, account, effective_limit(limit), context.neighbours, {}};
  OrderedJson warnings = OrderedJson::array();
  for (const std::string& kind : kinds) {
    auto mailbox = folder_map->find(kind);
    // A kind the server has no mailbox for is skipped without a warning, so a requested folder the
    // server lacks gives an empty pass.
    if (mailbox == folder_map->end()) continue;
    Status synced = sync_folder(pass, kind, mailbox->second);
    if (synced) continue;
    // Only an inbox failure aborts the call; other folders add their message to the warnings and
    // the loop goes on.
    if (kind == kInbox) return synced.failure();
    warnings.push_back(synced.error());
  }

  // Logs out before reading the counters, which need only the database; the logout result is not
  // checked.
  session->logout();
  auto folders = read_folder_counters(db, account);
  if (!folders) return folders.failure();

  OrderedJson result = OrderedJson::object();
  result["warnings"] = std::move(warnings);
  result["folders"] = std::move(folders).value();
  result["newCount"] = pass.summary.count;
  // null when the pass found no new inbox mail.
  result["newMessage"] = pass.summary.newest
                             ? mail_notifications::popup_message_to_value(*pass.summary.newest)
                             : OrderedJson(nullptr);
  OrderedJson messages = OrderedJson::array();
  for (const auto& entry : pass.summary.messages) {
    messages.push_back(mail_notifications::popup_message_to_value(entry));
  }
  result["newMessages"] = std::move(messages);
  return result;
}

Result<std::uint64_t> count_unread_messages(Connection& db) {
  auto stmt = Statement::prepare(db, kCountUnread);
  if (!stmt) return mail_store::mail_store_error();
  // COUNT(*) yields exactly one row, so any other step result is a store error.
  if (stmt->step() != Statement::Step::row) return mail_store::mail_store_error();
  auto count = stmt->column_int(0);
  if (!count || *count < 0) return say(texts::kUnreadCount);
  return static_cast<std::uint64_t>(*count);
}

}  // namespace velmora::mail_engine
