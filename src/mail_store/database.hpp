#pragma once
// The mail database "mail.sqlite3": opening, the schema, statements and
// transactions.
//
// A connection lives for one operation on one thread; there is no pool. Every
// database failure reaches the user as one shared text (mail_store_error); the
// database's own message is dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "support/text.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::mail_store {

inline constexpr std::string_view kDatabaseFileName = "mail.sqlite3";

// The schema batch run on every read-write open, byte for byte.
extern const std::string_view kSchemaBatch;

// Lookup indexes created after the batch, one statement each. They only speed
// up queries whose expressions they repeat; a file without them stays valid and
// a failure to create one is not an error (the next open tries again).
std::span<const std::string_view> lookup_indexes();

// The shared database text, whatever the database said.
Failure mail_store_error();

namespace detail {
// A statement kept prepared by its connection; the Statement that borrows it
// marks it in use, and the last holder finalises it.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  ~CachedStatement();
};
}  // namespace detail

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  void close();

 private:
  friend class Statement;
  sqlite3* db_ = nullptr;
  // Statements that run once per message of a pass, prepared once per
  // connection (Statement::cached), by their SQL text.
  mutable std::unordered_map<std::string, std::shared_ptr<detail::CachedStatement>> cache_;
};

// One prepared statement. Bind failures are remembered and make step() fail,
// so callers check once.
class Statement {
 public:
  enum class Step { row, done, error };

  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        cached_(std::move(other.cached_)),
        bind_failed_(other.bind_failed_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // nullopt when the statement cannot be prepared.
  static std::optional<Statement> prepare(const Connection& db, std::string_view sql);
  // The same statement, prepared once per connection and reused: for statements
  // that run once per message. It comes reset, without bindings; when it is
  // already borrowed (a nested use of the same text), a fresh one is prepared.
  static std::optional<Statement> cached(const Connection& db, std::string_view sql);

  Statement& bind_text(int index, std::string_view value);
  Statement& bind_int(int index, std::int64_t value);
  Statement& bind_null(int index);

  Step step();
  // Runs to completion, ignoring rows; false on any failure.
  bool run();
  void reset();

  // Column readers for the current row. Text is read only from a TEXT value
  // (anything else is an unreadable column); the view lives until the next step.
  std::optional<std::string_view> column_text(int index) const;
  std::optional<std::int64_t> column_int(int index) const;
  double column_double(int index) const;
  int column_type(int index) const;

 private:
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::CachedStatement> cached_;  // set when borrowed from the cache
  bool bind_failed_ = false;
};

// Runs one statement without parameters through the connection's cache; false
// on failure.
bool execute_cached(const Connection& db, std::string_view sql);

// Runs one statement of SQL text without parameters; false on failure.
bool execute(const Connection& db, const char* sql);

// Opens the database read-write, creating the file, its directory and the schema
// when missing. Texts: "Cannot create the mail directory." and the database text.
Result<Connection> open_mail_store(const std::filesystem::path& path);

// Opens an existing database read-only without touching the schema, with the
// given busy time-out (10 s for the submission and recovery readers, 200 ms for
// the quick menu's unread count).
Result<Connection> open_mail_store_read_only(
    const std::filesystem::path& path,
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));

// "<app data dir>/mail.sqlite3"; when the directory cannot be resolved, the text
// "Could not locate the mail directory." (the path service's own error is dropped).
Result<std::filesystem::path> mail_database_path(const Result<std::filesystem::path>& app_data_dir);

// Transactions. begin_immediate takes the write lock (waiting up to the busy
// time-out); commit rolls back when the connection is still inside a
// transaction after a failed COMMIT; rollback_if_open ignores its own failure.
Status begin_immediate(Connection& db);
Status commit(Connection& db);
void rollback_if_open(Connection& db);

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `work` (returning Status or Result<T>) inside BEGIN IMMEDIATE ... COMMIT.
// Any failure rolls back and answers the failing step's text.
template <class F>
auto in_immediate_transaction(Connection& db, F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  static_assert(detail::IsResult<R>::value, "work must return Status or Result<T>");
  if (Status begun = begin_immediate(db); !begun) return begun.failure();
  R result = std::forward<F>(work)();
  if (!result.ok()) {
    rollback_if_open(db);
    return result;
  }
  if (Status done = commit(db); !done) return done.failure();
  return result;
}

// For writes that may run alone or inside a caller's change: inside an open
// transaction `work` runs within it and the caller decides COMMIT or ROLLBACK;
// alone it gets a transaction of its own.
template <class F>
auto in_own_or_caller_transaction(Connection& db, F&& work) -> std::invoke_result_t<F> {
  if (db.in_transaction()) return std::forward<F>(work)();
  return in_immediate_transaction(db, std::forward<F>(work));
}

}  // namespace velmora::mail_store
