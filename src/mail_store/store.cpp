/*
 * Stores mail messages and reads accounts and messages from an SQLite database. Each message is
 * one `messages` row whose `payload` column holds the record as JSON text. Snapshot and folder
 * reads return records newest first, sorted in C++ by `visit_in_mailbox_order`. That function
 * makes two passes over the table: the first checks each payload and collects its sort keys, the
 * second fetches the payloads one by one in sorted order. `ReadScope` holds a read transaction
 * around both passes. The snapshot text writer copies canonical payloads into its output
 * unchanged, re-serialises the others, and can stream the text out in pieces.
 */
#include "mail_store/store.hpp"

#include <algorithm>
#include <functional>
#include <variant>

#include <sqlite3.h>

#include "mail_store/payload.hpp"
#include "mail_store/texts.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_store {

namespace {

constexpr std::string_view kSelectPayloadById = "SELECT payload FROM messages WHERE id=?1";
// ON CONFLICT ... DO UPDATE changes the existing row instead of deleting it, so an updated message
// keeps its rowid and therefore its place among records with equal sort keys.
constexpr std::string_view kUpsertMessage =
    "INSERT INTO messages(id,account,payload) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
    "account=excluded.account,payload=excluded.payload";
// The uidValidity and uid members are compared with bound integers, so a row only matches when
// json_extract yields an integer of the same value.
constexpr std::string_view kFindByRemote =
    "SELECT payload FROM messages WHERE account=?1 AND "
    "json_extract(payload,'$.remote.mailbox')=?2 AND "
    "json_extract(payload,'$.remote.uidValidity')=?3 AND json_extract(payload,'$.remote.uid')=?4";
constexpr std::string_view kSelectSetup = "SELECT setup FROM accounts WHERE id=?1";
constexpr std::string_view kListAccountIds = "SELECT id FROM accounts ORDER BY id";
// Snapshot accounts are ordered by email address, while `kListAccountIds` orders by id.
constexpr std::string_view kSnapshotAccounts = "SELECT id,email,setup FROM accounts ORDER BY email";

// The mailbox order is "ORDER BY json_extract(payload,'$.date') DESC,
// json_extract(payload,'$.time') DESC". Rather than have SQLite parse and sort
// every payload (and the payloads with them), the rows are scanned once, their
// two keys taken as SQLite's json_extract would give them, and sorted here with
// SQLite's rules for comparing values. Ties keep the table's row order.
constexpr std::string_view kAllRows = "SELECT rowid,payload FROM messages";
// Returns the same two columns as `kAllRows`, so `visit_in_mailbox_order` handles both queries the
// same way.
constexpr std::string_view kFolderRows =
    "SELECT rowid,payload FROM messages WHERE account=?1 AND "
    "json_extract(payload,'$.remote.mailbox')=?2";
constexpr std::string_view kPayloadByRowid = "SELECT payload FROM messages WHERE rowid=?1";
// Both calls use ?1, so one bound payload text feeds both json_extract calls.
constexpr std::string_view kExtractOrderKeys =
    "SELECT json_extract(?1,'$.date'),json_extract(?1,'$.time')";

// An SQL value as the ORDER BY sees it: NULL < numbers < text.
struct SqlValue {
  // The numeric values set the class ranking that `compare` checks first.
  enum Class { null = 0, number = 1, text = 2 };
  Class cls = null;
  // Selects which field holds the number: `i` when true, otherwise `r`.
  bool is_int = false;
  std::int64_t i = 0;
  double r = 0;
  std::string s;
};

// Returns -1, 0 or 1. Values of different classes are ordered by class alone, so null < 5 < "a".
// Two integers compare exactly. A mixed pair compares as long double, so 3 and 3.0 are equal. Text
// compares byte by byte.
int compare(const SqlValue& a, const SqlValue& b) {
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  switch (a.cls) {
    case SqlValue::null:
      return 0;
    case SqlValue::number: {
      // Comparing integers directly keeps the result exact across the whole int64 range.
      if (a.is_int && b.is_int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
      long double x = a.is_int ? static_cast<long double>(a.i) : a.r;
      long double y = b.is_int ? static_cast<long double>(b.i) : b.r;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case SqlValue::text: {
      int c = a.s.compare(b.s);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  // Every enumerator returns inside the switch; this return only satisfies the compiler.
  return 0;
}

// The value json_extract gives for a raw member text, when that is plain to see
// (absent, null, a string without escapes, a boolean, a small integer);
// otherwise false and SQLite is asked.
bool plain_value(std::string_view raw, SqlValue& out) {
  // Resets `out` first, so every return leaves no leftover value from an earlier row.
  out = SqlValue{};
  // An empty raw text means the member is absent. json_extract gives NULL for it, as it does for
  // an explicit null.
  if (raw.empty() || raw == "null") return true;
  if (raw.front() == '"') {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    // A string with escapes would need decoding to match json_extract, so SQLite is asked instead.
    if (inner.find('\\') != std::string_view::npos) return false;
    out.cls = SqlValue::text;
    out.s.assign(inner);
    return true;
  }
  // json_extract gives the integers 1 and 0 for true and false.
  if (raw == "true" || raw == "false") {
    out.cls = SqlValue::number;
    out.is_int = true;
    out.i = raw == "true" ? 1 : 0;
    return true;
  }
  // The leading minus is not counted as a digit. At most 18 digits always fit in int64. For
  // example, "-42" has 2 digits and gives i = -42. Fractions and exponents contain other
  // characters, so they go to SQLite.
  std::size_t digits = raw.size() - (raw.front() == '-' ? 1 : 0);
  if (digits > 0 && digits <= 18 &&
      raw.find_first_not_of("-0123456789") == std::string_view::npos) {
    out.cls = SqlValue::number;
    out.is_int = true;
    out.i = std::stoll(std::string(raw));
    return true;
  }
  return false;
}

// One row's sort keys. `rowid` lets the second pass fetch the payload again. `canonical` records
// the scan verdict and is passed to the sink.
struct RowKey {
  std::int64_t rowid;
  SqlValue date;
  SqlValue time;
  bool canonical;
};

// A read transaction, so that the passes over the table see one state. Inside a
// caller's transaction nothing is begun or ended.
class ReadScope {
 public:
  explicit ReadScope(Connection& db) : db_(db) {}
  bool begin() {
    // Inside an existing transaction `own_` stays false, so the destructor neither commits nor
    // rolls back.
    if (db_.in_transaction()) return true;
    if (!execute(db_, "BEGIN")) return false;
    own_ = true;
    return true;
  }
  // The COMMIT's result is ignored; rollback_if_open is called after it in every case.
  ~ReadScope() {
    if (own_) {
      (void)execute(db_, "COMMIT");
      rollback_if_open(db_);
    }
  }

 private:
  Connection& db_;
  bool own_ = false;
};

using PayloadSink = std::function<Status(std::string_view text, bool canonical)>;
// Told the number of rows and their total payload bytes before the first payload.
using SizeHint = std::function<void(std::size_t rows, std::size_t bytes)>;

// Reads the rows of `select` (rowid, payload) and hands their payloads to `sink`
// in mailbox order. The table is read twice, first to check every payload and
// take its keys, then row by row in order, so that only the caller's result ever
// holds all the payloads in memory; the caller's read transaction keeps both
// passes on one state of the table.
Status visit_in_mailbox_order(Connection& db, std::string_view select,
                              const std::function<void(Statement&)>& bind, const PayloadSink& sink,
                              const SizeHint& hint = {}) {
  auto rows = Statement::prepare(db, select);
  if (!rows) return mail_store_error();
  // For `kAllRows` the callers pass an empty binder; for the folder query it binds account and
  // mailbox.
  bind(*rows);

  // Prepared lazily, only when some row cannot take the plain fast path.
  std::optional<Statement> extract;  // prepared when first needed
  std::vector<RowKey> keys;
  std::size_t total_bytes = 0;
  for (;;) {
    Statement::Step step = rows->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return mail_store_error();
    auto rowid = rows->column_int(0);
    auto text = rows->column_text(1);
    if (!rowid || !text) return mail_store_error();

    total_bytes += text->size();
    PayloadScan scan = scan_payload(*text);
    // Every payload is validated in this first pass, so a bad row fails the visit before the sink
    // receives anything.
    if (scan.verdict == PayloadScan::Verdict::not_utf8) return mail_store_error();
    if (scan.verdict == PayloadScan::Verdict::not_json) return failure(texts::invalid_message_data);

    RowKey key{*rowid, {}, {}, scan.verdict == PayloadScan::Verdict::canonical};
    // The fast path is taken only for canonical payloads whose two keys are both plain. Otherwise
    // SQLite computes both keys.
    bool plain =
        key.canonical && plain_value(scan.date, key.date) && plain_value(scan.time, key.time);
    if (!plain) {
      if (!extract) {
        extract = Statement::prepare(db, kExtractOrderKeys);
        if (!extract) return mail_store_error();
      }
      // Resets the statement so it can be rebound for the next row.
      extract->reset();
      extract->bind_text(1, *text);
      if (extract->step() != Statement::Step::row) return mail_store_error();
      for (int column = 0; column < 2; ++column) {
        SqlValue& v = column == 0 ? key.date : key.time;
        v = SqlValue{};
        switch (extract->column_type(column)) {
          case SQLITE_NULL:
            break;
          case SQLITE_INTEGER:
            v.cls = SqlValue::number;
            v.is_int = true;
            v.i = *extract->column_int(column);
            break;
          case SQLITE_FLOAT:
            v.cls = SqlValue::number;
            v.r = extract->column_double(column);
            break;
          // Any other type, including the JSON text SQLite returns for an object or array, is
          // compared as text.
          default: {
            auto t = extract->column_text(column);
            if (!t) return mail_store_error();
            v.cls = SqlValue::text;
            v.s.assign(*t);
          }
        }
      }
    }
    keys.push_back(std::move(key));
  }
  // Finishes the scanning statement before the second pass starts running queries.
  rows.reset();

  // The comparator returns true when a sorts above b, which gives descending order: newer date
  // first, then newer time. Because NULL ranks lowest, records without a date come last.
  // stable_sort keeps scan order for full ties.
  std::stable_sort(keys.begin(), keys.end(), [](const RowKey& a, const RowKey& b) {
    int c = compare(a.date, b.date);
    if (c != 0) return c > 0;
    return compare(a.time, b.time) > 0;
  });

  // The hint is called after sorting and before the first payload reaches the sink.
  if (hint) hint(keys.size(), total_bytes);
  auto by_rowid = Statement::prepare(db, kPayloadByRowid);
  if (!by_rowid) return mail_store_error();
  for (const RowKey& key : keys) {
    by_rowid->reset();
    by_rowid->bind_int(1, key.rowid);
    // Within the read transaction every collected rowid should still exist. A missing row fails
    // the visit.
    if (by_rowid->step() != Statement::Step::row) return mail_store_error();
    auto text = by_rowid->column_text(0);
    if (!text) return mail_store_error();
    // A failed status from the sink stops the visit and is returned unchanged.
    if (Status s = sink(*text, key.canonical); !s) return s;
  }
  return {};
}

// The account's setup is parsed only to obtain its provider. A single unreadable setup fails the
// whole snapshot.
Result<std::vector<SnapshotAccount>> read_snapshot_accounts(Connection& db) {
  auto stmt = Statement::prepare(db, kSnapshotAccounts);
  if (!stmt) return mail_store_error();
  std::vector<SnapshotAccount> accounts;
  for (;;) {
    Statement::Step step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return mail_store_error();
    auto id = stmt->column_text(0);
    auto email = stmt->column_text(1);
    auto setup = stmt->column_text(2);
    if (!id || !email || !setup || !utf8::valid(*id) || !utf8::valid(*email) ||
        !utf8::valid(*setup)) {
      return mail_store_error();
    }
    auto read = mail_account::parse_mail_setup(*setup);
    if (!read) return failure(texts::invalid_account_settings);
    accounts.push_back(SnapshotAccount{std::string(*id), std::string(*email), read->provider});
  }
  return accounts;
}

// OrderedJson keeps the keys in the order they are inserted: id, email, provider.
OrderedJson account_json(const SnapshotAccount& a) {
  OrderedJson out = OrderedJson::object();
  out["id"] = a.id;
  out["email"] = a.email;
  out["provider"] = a.provider;
  return out;
}

}  // namespace

// The mailbox name is hashed, so a ':' or any other character in it cannot shift the id's fields.
// For example, account "a", UIDVALIDITY 7 and UID 42 give "remote:a:<64 hex>:7:42".
std::string remote_message_id(std::string_view account, std::string_view mailbox,
                              std::uint32_t uid_validity, std::uint32_t uid) {
  std::string id = "remote:";
  id.append(account);
  id += ':';
  id += crypto::sha256_hex(mailbox);
  id += ':';
  id += std::to_string(uid_validity);
  id += ':';
  id += std::to_string(uid);
  return id;
}

// A missing row, a prepare failure or a non-UTF-8 payload all report message_unavailable. Text
// that is not JSON reports invalid_message_data. Any JSON type is returned.
Result<Json> read_message_payload(Connection& db, std::string_view id) {
  auto stmt = Statement::prepare(db, kSelectPayloadById);
  if (!stmt) return failure(texts::message_unavailable);
  stmt->bind_text(1, id);
  if (stmt->step() != Statement::Step::row) return failure(texts::message_unavailable);
  auto text = stmt->column_text(0);
  if (!text) return failure(texts::message_unavailable);
  auto parsed = parse_payload(*text);
  if (auto* error = std::get_if<PayloadError>(&parsed)) {
    return failure(*error == PayloadError::not_utf8 ? texts::message_unavailable
                                                    : texts::invalid_message_data);
  }
  return std::get<Json>(std::move(parsed));
}

// When write_sorted throws, the same id and account checks run first. A malformed record therefore
// gets the same error it would get from upsert_written_message.
Status upsert_message(Connection& db, const Json& record) {
  std::string text;
  try {
    text = json::write_sorted(record);
  } catch (...) {
    // The id and account checks come first, as for any record.
    const Json* id = json::member(record, "id");
    if (!id || !id->is_string()) return failure(texts::missing_message_id);
    const Json* account = json::member(record, "account");
    if (!account || !account->is_string()) return failure(texts::missing_message_account);
    return failure(texts::cannot_save_message);
  }
  return upsert_written_message(db, record, text);
}

Status upsert_written_message(Connection& db, const Json& record, std::string_view text) {
  const Json* id = json::member(record, "id");
  if (!id || !id->is_string()) return failure(texts::missing_message_id);
  const Json* account = json::member(record, "account");
  if (!account || !account->is_string()) return failure(texts::missing_message_account);
  auto stmt = Statement::cached(db, kUpsertMessage);
  if (!stmt) return mail_store_error();
  stmt->bind_text(1, id->get_ref<const std::string&>())
      .bind_text(2, account->get_ref<const std::string&>())
      .bind_text(3, text);
  if (!stmt->run()) return mail_store_error();
  return {};
}

// Only the first row is read. `done` means no match and gives an empty optional rather than an
// error.
Result<std::optional<Json>> find_message_by_remote(Connection& db, std::string_view account,
                                                   std::string_view mailbox,
                                                   std::uint32_t uid_validity, std::uint32_t uid) {
  auto stmt = Statement::cached(db, kFindByRemote);
  if (!stmt) return mail_store_error();
  stmt->bind_text(1, account).bind_text(2, mailbox).bind_int(3, uid_validity).bind_int(4, uid);
  switch (stmt->step()) {
    case Statement::Step::done:
      return std::optional<Json>();
    case Statement::Step::error:
      return mail_store_error();
    case Statement::Step::row:
      break;
  }
  auto text = stmt->column_text(0);
  if (!text) return mail_store_error();
  auto parsed = parse_payload(*text);
  if (auto* error = std::get_if<PayloadError>(&parsed)) {
    // Unlike `read_message_payload`, a non-UTF-8 payload here is a store error.
    if (*error == PayloadError::not_utf8) return mail_store_error();
    return failure(texts::invalid_message_data);
  }
  return std::optional<Json>(std::get<Json>(std::move(parsed)));
}

// Any failure to reach the row's text reports account_not_connected. Only a setup that fails to
// parse reports invalid_connected_settings.
Result<MailSetup> read_account_setup(Connection& db, std::string_view account_id) {
  auto stmt = Statement::prepare(db, kSelectSetup);
  if (!stmt) return failure(texts::account_not_connected);
  stmt->bind_text(1, account_id);
  if (stmt->step() != Statement::Step::row) return failure(texts::account_not_connected);
  auto text = stmt->column_text(0);
  if (!text || !utf8::valid(*text)) return failure(texts::account_not_connected);
  auto read = mail_account::parse_mail_setup(*text);
  if (!read) return failure(texts::invalid_connected_settings);
  return std::move(read).value();
}

Result<std::vector<std::string>> list_account_ids(Connection& db) {
  auto stmt = Statement::prepare(db, kListAccountIds);
  if (!stmt) return mail_store_error();
  std::vector<std::string> ids;
  for (;;) {
    Statement::Step step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) return mail_store_error();
    auto id = stmt->column_text(0);
    if (!id || !utf8::valid(*id)) return mail_store_error();
    ids.emplace_back(*id);
  }
  return ids;
}

Result<MailSnapshot> read_mail_snapshot(Connection& db) {
  ReadScope scope(db);
  // The scope covers both the accounts read and the messages read, so both come from one state of
  // the database.
  if (!scope.begin()) return mail_store_error();
  MailSnapshot snapshot;
  auto accounts = read_snapshot_accounts(db);
  if (!accounts) return accounts.failure();
  snapshot.accounts = std::move(accounts).value();
  Status read = visit_in_mailbox_order(
      db, kAllRows, [](Statement&) {},
      [&](std::string_view text, bool) -> Status {
        auto parsed = parse_payload(text);
        // The canonical flag is ignored here; every payload is parsed.
        if (std::holds_alternative<PayloadError>(parsed)) {
          return failure(texts::invalid_message_data);
        }
        snapshot.messages.push_back(std::get<Json>(std::move(parsed)));
        return {};
      },
      [&](std::size_t rows, std::size_t) { snapshot.messages.reserve(rows); });
  if (!read) return read.failure();
  return snapshot;
}

// Appends to `out` and does not clear it first.
Status write_mail_snapshot(Connection& db, std::string& out, const SnapshotPieces& pieces) {
  ReadScope scope(db);
  if (!scope.begin()) return mail_store_error();
  auto accounts = read_snapshot_accounts(db);
  if (!accounts) return accounts.failure();

  out += "{\"accounts\":[";
  bool first = true;
  for (const SnapshotAccount& a : accounts.value()) {
    if (!first) out += ',';
    first = false;
    out += json::write_ordered(account_json(a));
  }
  out += "],\"messages\":[";
  first = true;
  Status read = visit_in_mailbox_order(
      db, kAllRows, [](Statement&) {},
      [&](std::string_view text, bool canonical) -> Status {
        if (!first) out += ',';
        first = false;
        // A canonical payload is already in the writer's form and is copied byte for byte. Any
        // other payload is parsed and written again.
        if (canonical) {
          out.append(text);
        } else {
          auto parsed = parse_payload(text);
          if (std::holds_alternative<PayloadError>(parsed)) {
            return failure(texts::invalid_message_data);
          }
          out += json::write_sorted(std::get<Json>(parsed));
        }
        // `out` is handed over only after a whole record is appended, so a piece can exceed
        // `kSnapshotPieceBytes` by up to one record.
        if (pieces && out.size() >= kSnapshotPieceBytes) {
          if (!pieces(std::move(out))) return mail_store_error();
          out = std::string();
        }
        return {};
      },
      [&](std::size_t rows, std::size_t bytes) {
        // Reserves only when the whole text stays in `out`. The estimate allows one comma per row
        // plus 2 bytes for "]}".
        if (!pieces) out.reserve(out.size() + bytes + rows + 2);
      });
  if (!read) return read.failure();
  out += "]}";
  // The last piece carries whatever text remains, ending with "]}".
  if (pieces && !pieces(std::move(out))) return mail_store_error();
  return {};
}

Result<std::string> read_mail_snapshot_text(Connection& db) {
  std::string out;
  // With no `pieces` callback, the whole text accumulates in `out`.
  if (Status written = write_mail_snapshot(db, out, {}); !written) return written.failure();
  return out;
}

OrderedJson snapshot_to_json(const MailSnapshot& snapshot) {
  OrderedJson accounts = OrderedJson::array();
  for (const SnapshotAccount& a : snapshot.accounts) accounts.push_back(account_json(a));
  OrderedJson messages = OrderedJson::array();
  // Each message is converted to OrderedJson so it can sit in the ordered output.
  for (const Json& m : snapshot.messages) messages.push_back(OrderedJson(m));
  OrderedJson out = OrderedJson::object();
  out["accounts"] = std::move(accounts);
  out["messages"] = std::move(messages);
  return out;
}

// Uses the same sort as the snapshot, limited to rows matching account and mailbox. No size hint
// is given, so `records` grows as it fills.
Result<std::vector<Json>> read_folder_messages(Connection& db, std::string_view account,
                                               std::string_view mailbox) {
  ReadScope scope(db);
  if (!scope.begin()) return mail_store_error();
  std::vector<Json> records;
  Status read = visit_in_mailbox_order(
      db, kFolderRows, [&](Statement& stmt) { stmt.bind_text(1, account).bind_text(2, mailbox); },
      [&](std::string_view text, bool) -> Status {
        auto parsed = parse_payload(text);
        if (std::holds_alternative<PayloadError>(parsed)) {
          return failure(texts::invalid_message_data);
        }
        records.push_back(std::get<Json>(std::move(parsed)));
        return {};
      });
  if (!read) return read.failure();
  return records;
}

}  // namespace velmora::mail_store
