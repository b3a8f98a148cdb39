#include "mail_store/database.hpp"

#include <array>
#include <system_error>

#include <sqlite3.h>

#include "mail_store/texts.hpp"

namespace velmora::mail_store {

// Blanks after commas differ between the statements on purpose: SQLite keeps
// each CREATE text in the file's schema as issued, and files must stay
// identical to the ones the program has always written.
const std::string_view kSchemaBatch =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;\n"
    "        CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
    "setup TEXT NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS messages(id TEXT PRIMARY KEY, account TEXT NOT NULL, "
    "payload TEXT NOT NULL);\n"
    "        CREATE INDEX IF NOT EXISTS messages_account ON messages(account);\n"
    "        CREATE TABLE IF NOT EXISTS sender_avatars(domain TEXT PRIMARY KEY, payload TEXT NOT "
    "NULL, updated INTEGER NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS notification_watermarks(account TEXT NOT NULL,mailbox "
    "TEXT NOT NULL,validity INTEGER NOT NULL,uid INTEGER NOT NULL,PRIMARY KEY(account,mailbox));\n"
    "        CREATE TABLE IF NOT EXISTS background_sync_cursor(id INTEGER PRIMARY KEY "
    "CHECK(id=1),next_account TEXT NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS outbox(id TEXT PRIMARY KEY, account TEXT NOT NULL, "
    "fingerprint TEXT NOT NULL, status TEXT NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS message_recoveries(id TEXT PRIMARY KEY, payload TEXT NOT "
    "NULL CHECK(length(CAST(payload AS BLOB))<=25165824));\n"
    "        CREATE TABLE IF NOT EXISTS local_draft_tombstones(id TEXT PRIMARY KEY,account TEXT "
    "NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS folders(account TEXT NOT NULL, kind TEXT NOT NULL, total "
    "INTEGER NOT NULL, loaded INTEGER NOT NULL, PRIMARY KEY(account,kind));";

namespace {

// The expressions repeat, character for character, the ones in the queries they
// serve; SQLite uses an expression index only for a matching expression.
// - messages_remote_ref: a message by its server reference (header merge, new-mail
//   check, flag updates, duplicate removal), and a server folder's rows
//   (account + mailbox [+ UIDVALIDITY]) for the folder reads and counts.
// - messages_account_folder: an account's rows of one folder role (the local sent
//   records that the Sent copy is matched against).
// - messages_unread_folder: the unread count over all accounts.
// Writing a payload that SQLite cannot read as JSON fails while these exist; the
// program only ever writes JSON it produced itself. If an existing file already
// holds such a row, creating the index fails and the file simply goes without.
constexpr std::array<std::string_view, 3> kLookupIndexes = {
    "CREATE INDEX IF NOT EXISTS messages_remote_ref ON messages(account,"
    "json_extract(payload,'$.remote.mailbox'),json_extract(payload,'$.remote.uidValidity'),"
    "json_extract(payload,'$.remote.uid'));",
    "CREATE INDEX IF NOT EXISTS messages_account_folder ON messages(account,"
    "json_extract(payload,'$.folder'));",
    "CREATE INDEX IF NOT EXISTS messages_unread_folder ON messages("
    "json_extract(payload,'$.unread'),json_extract(payload,'$.folder'));",
};

std::string file_name_of(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::span<const std::string_view> lookup_indexes() { return kLookupIndexes; }

Failure mail_store_error() { return failure(texts::database); }

// ---- Connection ----

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

namespace detail {
CachedStatement::~CachedStatement() {
  if (stmt) sqlite3_finalize(stmt);
}
}  // namespace detail

void Connection::close() {
  // A cached statement still borrowed is finalised by its borrower.
  cache_.clear();
  if (db_) {
    // close_v2 defers the close until any statement still alive is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// ---- Statement ----

Statement::~Statement() { release(); }

void Statement::release() {
  if (cached_) {
    // Back to the cache: reset ends any read it holds open.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
    cached_.reset();
  } else if (stmt_) {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = std::move(other.cached_);
    bind_failed_ = other.bind_failed_;
  }
  return *this;
}

std::optional<Statement> Statement::prepare(const Connection& db, std::string_view sql) {
  if (!db) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  int rc =
      sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    if (stmt) sqlite3_finalize(stmt);
    return std::nullopt;
  }
  Statement out;
  out.stmt_ = stmt;
  return out;
}

std::optional<Statement> Statement::cached(const Connection& db, std::string_view sql) {
  if (!db) return std::nullopt;
  std::string key(sql);
  auto found = db.cache_.find(key);
  if (found == db.cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
      if (stmt) sqlite3_finalize(stmt);
      return std::nullopt;
    }
    auto entry = std::make_shared<detail::CachedStatement>();
    entry->stmt = stmt;
    found = db.cache_.emplace(std::move(key), std::move(entry)).first;
  }
  if (found->second->in_use) return prepare(db, sql);
  Statement out;
  out.stmt_ = found->second->stmt;
  out.cached_ = found->second;
  out.cached_->in_use = true;
  return out;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = value.empty() ? "" : value.data();
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    bind_failed_ = true;
  }
  return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) bind_failed_ = true;
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) bind_failed_ = true;
  return *this;
}

Statement::Step Statement::step() {
  if (!stmt_ || bind_failed_) return Step::error;
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::row;
    case SQLITE_DONE:
      return Step::done;
    default:
      return Step::error;
  }
}

bool Statement::run() {
  for (;;) {
    switch (step()) {
      case Step::row:
        continue;
      case Step::done:
        return true;
      case Step::error:
        return false;
    }
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_failed_ = false;
}

std::optional<std::string_view> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (!text) return std::nullopt;  // out of memory while converting
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_int(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

bool execute(const Connection& db, const char* sql) {
  return db && sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool execute_cached(const Connection& db, std::string_view sql) {
  auto stmt = Statement::cached(db, sql);
  return stmt && stmt->run();
}

// ---- Opening ----

Result<Connection> open_mail_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failure(texts::create_directory);
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      file_name_of(path).c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);  // closes a handle that failed to open, too
  if (rc != SQLITE_OK) return mail_store_error();
  if (sqlite3_busy_timeout(db.handle(), 10'000) != SQLITE_OK) return mail_store_error();

  std::string batch(kSchemaBatch);
  if (!execute(db, batch.c_str())) return mail_store_error();

  for (std::string_view index : kLookupIndexes) {
    std::string sql(index);
    (void)execute(db, sql.c_str());
  }
  return db;
}

Result<Connection> open_mail_store_read_only(const std::filesystem::path& path,
                                             std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file_name_of(path).c_str(), &raw,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return mail_store_error();
  if (sqlite3_busy_timeout(db.handle(), static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
    return mail_store_error();
  }
  return db;
}

Result<std::filesystem::path> mail_database_path(
    const Result<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir.ok() || app_data_dir.value().empty()) {
    return failure(texts::locate_directory);
  }
  return app_data_dir.value() / std::string(kDatabaseFileName);
}

// ---- Transactions ----

Status begin_immediate(Connection& db) {
  if (!execute(db, "BEGIN IMMEDIATE")) return mail_store_error();
  return {};
}

Status commit(Connection& db) {
  bool committed = execute(db, "COMMIT");
  if (db.in_transaction()) rollback_if_open(db);
  if (!committed) return mail_store_error();
  return {};
}

void rollback_if_open(Connection& db) {
  if (db.in_transaction()) (void)execute(db, "ROLLBACK");
}

}  // namespace velmora::mail_store
