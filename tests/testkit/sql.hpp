#pragma once
// Plain SQL on a test's own connection to a store, for setting up a case or
// looking at what was written.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace velmora::testkit {

// Runs the statements; a failure fails the test (with SQLite's message).
inline void run_sql(sqlite3* db, const std::string& text) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "") << " in " << text;
  sqlite3_free(error);
}

// The first column of the first row, as text ("" for no row or NULL).
inline std::string query_text(sqlite3* db, const std::string& text) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace velmora::testkit
