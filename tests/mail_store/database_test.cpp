#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "mail_store/texts.hpp"

namespace velmora::mail_store {
namespace {

using testing::StoreTest;

// English form of the generic database failure, compared wherever an open or a statement fails.
constexpr const char* kDatabaseText = "Could not read or write the local mail database.";

// Pins the shape of the schema batch: its exact length, pure ASCII, no trailing newline, its first
// and last statements, and its line count.
TEST(SchemaBatch, IsTheFixedAsciiText) {
  EXPECT_EQ(kSchemaBatch.size(), 1324u);
  for (char c : kSchemaBatch) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_NE(kSchemaBatch.back(), '\n');
  EXPECT_TRUE(
      kSchemaBatch.starts_with("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;\n"
                               "        CREATE TABLE IF NOT EXISTS accounts("));
  EXPECT_TRUE(kSchemaBatch.ends_with("PRIMARY KEY(account,kind));"));
  // Starts at one because the last line has no newline after it, as the check above makes sure.
  std::size_t lines = 1;
  for (char c : kSchemaBatch) lines += c == '\n';
  EXPECT_EQ(lines, 11u);
}

// Relies on the fixture's open of path_ having created the file, so these checks see what an open
// leaves behind.
TEST_F(StoreTest, FirstOpenCreatesDirectoryFileAndWholeSchema) {
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(query("SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master WHERE "
                  "type='table' ORDER BY name)"),
            "accounts,background_sync_cursor,folders,local_draft_tombstones,message_recoveries,"
            "messages,notification_watermarks,outbox,sender_avatars");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                  "name='messages_account'"),
            "1");
  // The CREATE texts are kept as issued, blanks after commas included.
  EXPECT_EQ(query("SELECT sql FROM sqlite_master WHERE name='notification_watermarks'"),
            "CREATE TABLE notification_watermarks(account TEXT NOT NULL,mailbox TEXT NOT "
            "NULL,validity INTEGER NOT NULL,uid INTEGER NOT NULL,PRIMARY KEY(account,mailbox))");
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query("PRAGMA foreign_keys"), "1");

  // Snapshot of every stored CREATE text; after the reopen it must match exactly, so the open must
  // not recreate or alter existing objects, and the outbox row must survive.
  std::string schema_before = query("SELECT group_concat(sql,';') FROM sqlite_master");
  sql("INSERT INTO outbox VALUES('m1','a','f','failed')");
  reopen();
  EXPECT_EQ(query("SELECT group_concat(sql,';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(query("SELECT status FROM outbox WHERE id='m1'"), "failed");
}

TEST_F(StoreTest, TableConstraintsHold) {
  // Recovery copies are limited by their byte length.
  std::string limit(25165824, 'x');
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_.handle(), "INSERT INTO message_recoveries VALUES(?1,?2)", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, "ok", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, limit.data(), static_cast<int>(limit.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  // Reset lets the same prepared statement run again with new bindings; the first row stays
  // inserted.
  sqlite3_reset(stmt);
  limit.push_back('x');
  sqlite3_bind_text(stmt, 1, "too-big", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, limit.data(), static_cast<int>(limit.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_CONSTRAINT);
  sqlite3_finalize(stmt);

  // The first cursor row is accepted and a second one is refused, so the table will not take a
  // further row of this form.
  EXPECT_TRUE(execute(db_, "INSERT INTO background_sync_cursor VALUES(1,'a')"));
  EXPECT_FALSE(execute(db_, "INSERT INTO background_sync_cursor VALUES(2,'b')"));
  // Two account ids may not share an address: the second insert with the same address fails.
  add_account("live:1", "same@example.com");
  EXPECT_FALSE(execute(db_, "INSERT INTO accounts VALUES('live:2','same@example.com','{}')"));
}

// Each failure point has its own text. A plain file where a parent directory must go blocks
// directory creation, while a directory at the file path and a 4096-byte junk file both give the
// generic database text.
TEST(OpenMailStore, RefusesWithItsTexts) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  testkit::TempDir dir;
  testkit::write_file(dir / "file", "not a folder");
  auto blocked = open_mail_store(dir / "file" / "sub" / "mail.sqlite3");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Cannot create the mail directory.");

  // A folder where the file should be cannot be opened as a database.
  std::filesystem::create_directories(dir / "mail.sqlite3");
  auto not_a_file = open_mail_store(dir / "mail.sqlite3");
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.error(), kDatabaseText);

  // A file that is not a database fails while the schema is set up.
  testkit::write_file(dir / "junk.sqlite3", std::string(4096, 'j'));
  auto junk = open_mail_store(dir / "junk.sqlite3");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), kDatabaseText);

  // The same failure in Polish shows that the texts follow the global flag at the time of the
  // call.
  ui_language::UI_LANGUAGE_ENGLISH = false;
  auto polish = open_mail_store(dir / "junk.sqlite3");
  EXPECT_EQ(polish.error(), "Nie udało się odczytać lub zapisać lokalnej bazy poczty.");
}

TEST(OpenMailStore, ReadOnlyOpenerNeitherCreatesNorWrites) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  testkit::TempDir dir;
  // A missing file is an error rather than being created, and the path still does not exist
  // afterwards.
  auto missing = open_mail_store_read_only(dir / "mail.sqlite3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kDatabaseText);
  EXPECT_FALSE(std::filesystem::exists(dir / "mail.sqlite3"));

  ASSERT_TRUE(open_mail_store(dir / "mail.sqlite3").ok());
  auto reader = open_mail_store_read_only(dir / "mail.sqlite3", std::chrono::milliseconds(200));
  ASSERT_TRUE(reader.ok());
  // Reads succeed on the read-only connection while an insert fails.
  EXPECT_TRUE(execute(*reader, "SELECT count(*) FROM messages"));
  EXPECT_FALSE(execute(*reader, "INSERT INTO outbox VALUES('a','b','c','d')"));
}

// The file name is appended to a resolved folder; a failed folder result is answered with the
// fixed locate text, not with its own error.
TEST(MailDatabasePath, JoinsTheFileNameOrRefuses) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  auto ok = mail_database_path(Result<std::filesystem::path>(std::filesystem::path("/data/x")));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::filesystem::path("/data/x/mail.sqlite3"));
  auto failed = mail_database_path(Result<std::filesystem::path>(fail("no such folder")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not locate the mail directory.");
}

TEST_F(StoreTest, FailedChangeLeavesNoTrace) {
  // The third insert repeats the first one's primary key, so the closure fails after two
  // successful inserts; the helper must roll both back and leave no transaction open.
  Status result = in_immediate_transaction(db_, [&]() -> Status {
    if (!execute(db_, "INSERT INTO outbox VALUES('one','a','f','sending')"))
      return mail_store_error();
    if (!execute(db_, "INSERT INTO outbox VALUES('two','a','f','sending')"))
      return mail_store_error();
    // The third statement breaks the primary key.
    if (!execute(db_, "INSERT INTO outbox VALUES('one','a','f','sending')"))
      return mail_store_error();
    return {};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kDatabaseText);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(query("SELECT count(*) FROM outbox"), "0");

  // Inside a caller's transaction nothing is committed on the caller's behalf.
  ASSERT_TRUE(begin_immediate(db_).ok());
  Status inner = in_own_or_caller_transaction(db_, [&]() -> Status {
    EXPECT_TRUE(execute(db_, "INSERT INTO outbox VALUES('three','a','f','failed')"));
    return {};
  });
  EXPECT_TRUE(inner.ok());
  EXPECT_TRUE(db_.in_transaction());
  rollback_if_open(db_);
  EXPECT_EQ(query("SELECT count(*) FROM outbox"), "0");
}

TEST_F(StoreTest, BeginImmediateWaitsForAnotherWriter) {
  // A second connection to the same file holds a write transaction, released by a commit after a
  // 300 ms sleep on another thread.
  auto other = open_mail_store(path_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(begin_immediate(*other).ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(commit(*other).ok());
  });
  auto started = std::chrono::steady_clock::now();
  // Must block until the other connection commits rather than fail at once; the 250 ms lower bound
  // is below the 300 ms sleep so timing differences do not fail the test.
  Status begun = begin_immediate(db_);
  release.join();
  EXPECT_TRUE(begun.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_TRUE(commit(db_).ok());
}

TEST_F(StoreTest, LookupIndexesServeThePlainQueries) {
  // Collects column 3 of each EXPLAIN QUERY PLAN row, the plan detail text, joined with
  // semicolons.
  auto plan = [&](const std::string& select) {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.handle(), ("EXPLAIN QUERY PLAN " + select).c_str(), -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      out += ';';
    }
    sqlite3_finalize(stmt);
    return out;
  };
  // SQLite uses an expression index only when the query repeats the indexed json_extract
  // expressions, so these query texts must track the index definitions.
  EXPECT_NE(plan("SELECT payload FROM messages WHERE account=?1 AND "
                 "json_extract(payload,'$.remote.mailbox')=?2 AND "
                 "json_extract(payload,'$.remote.uidValidity')=?3 AND "
                 "json_extract(payload,'$.remote.uid')=?4")
                .find("USING INDEX messages_remote_ref (account=? AND <expr>=? AND <expr>=? "
                      "AND <expr>=?)"),
            std::string::npos);
  EXPECT_NE(plan("SELECT COUNT(*) FROM messages WHERE json_extract(payload,'$.unread')=1 AND "
                 "json_extract(payload,'$.folder') NOT IN ('trash','drafts','sent','spam')")
                .find("messages_unread_folder"),
            std::string::npos);
  EXPECT_NE(plan("SELECT payload FROM messages WHERE id<>?1 AND account=?2 AND "
                 "json_extract(payload,'$.folder')='sent' AND json_extract(payload,'$.remote') "
                 "IS NULL AND json_extract(payload,'$.outgoingMessageId')=?3 LIMIT 2")
                .find("messages_account_folder"),
            std::string::npos);
}

TEST_F(StoreTest, FilesOfEitherFormStayReadable) {
  // A file made by the plain schema alone gains the lookup indexes on open.
  testkit::TempDir other;
  auto plain_path = other / "mail.sqlite3";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(plain_path.c_str(), &raw), SQLITE_OK);
    std::string batch(kSchemaBatch);
    ASSERT_EQ(sqlite3_exec(raw, batch.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::string payload = json::write_sorted(server_record("m1", "INBOX", 7, 42));
    std::string insert = "INSERT INTO messages VALUES('m1','live:ala','" + payload + "')";
    ASSERT_EQ(sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto opened = open_mail_store(plain_path);
  ASSERT_TRUE(opened.ok());
  // Finds the row written before open_mail_store ran, using the same account, mailbox and two
  // numbers it was built with.
  auto found = find_message_by_remote(*opened, "live:ala", "INBOX", 7, 42);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((**found)["id"], "m1");
  opened->close();

  // A file whose rows SQLite cannot read as JSON cannot carry the indexes; it
  // still opens, and its reads answer as before.
  put_raw("broken", "live:ala", "{not json");
  reopen();
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name='messages_remote_ref'"), "0");
  // Only the broken row's own read fails, with the message-data text rather than the database
  // text.
  auto read = read_message_payload(db_, "broken");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Invalid saved message data.");
}

}  // namespace
}  // namespace velmora::mail_store
