#pragma once
// A fresh mail database in a temporary folder, raw SQL access for setting up
// rows the store itself would never write, and a few records.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "testkit/sql.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_store::testing {

inline const char* kSetupText =
    R"({"email":"ala@example.com","provider":"Example Mail","source":"manual",)"
    R"("incoming":[{"protocol":"imap","hostname":"imap.example.com","port":993,)"
    R"("username":"ala","authentication":"password"}],)"
    R"("outgoing":{"protocol":"smtp","hostname":"smtp.example.com","port":465,)"
    R"("username":"ala","authentication":"password"}})";

inline constexpr const char* kAccount = "live:ala";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    path_ = dir_ / "profile" / "mail.sqlite3";
    auto opened = open_mail_store(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(opened).value();
  }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH = false; }

  // Runs SQL on the test's connection; fails the test on error.
  void sql(const std::string& text) { testkit::run_sql(db_.handle(), text); }

  // One integer or text result of a query, as text ("" for none or NULL).
  std::string query(const std::string& text) { return testkit::query_text(db_.handle(), text); }

  void add_account(const std::string& id = kAccount, const std::string& email = "ala@example.com",
                   const std::string& setup = kSetupText) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db_.handle(), "INSERT INTO accounts(id,email,setup) VALUES(?1,?2,?3)",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, setup.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  // Writes a payload text as it stands, bypassing the store (and, when the text
  // is not JSON, the lookup indexes, which would refuse it).
  void put_raw(const std::string& id, const std::string& account, const std::string& payload,
               bool blob = false) {
    for (std::string_view index :
         {"messages_remote_ref", "messages_account_folder", "messages_unread_folder"}) {
      sql("DROP INDEX IF EXISTS " + std::string(index));
    }
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.handle(),
                                 "INSERT OR REPLACE INTO messages(id,account,payload) "
                                 "VALUES(?1,?2,?3)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, account.c_str(), -1, SQLITE_TRANSIENT);
    if (blob) {
      sqlite3_bind_blob(stmt, 3, payload.data(), static_cast<int>(payload.size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(stmt, 3, payload.data(), static_cast<int>(payload.size()),
                        SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  void reopen() {
    db_.close();
    auto opened = open_mail_store(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(opened).value();
  }

  static json::Json server_record(const std::string& id, const std::string& mailbox,
                                  std::uint32_t validity, std::uint32_t uid) {
    return json::Json{
        {"id", id},
        {"account", kAccount},
        {"folder", "inbox"},
        {"unread", true},
        {"subject", "Hello"},
        {"date", "2024-05-01"},
        {"time", "09:30"},
        {"remote",
         {{"mailbox", mailbox}, {"uidValidity", validity}, {"uid", uid}, {"loaded", false}}}};
  }

  testkit::TempDir dir_;
  std::filesystem::path path_;
  Connection db_;
};

}  // namespace velmora::mail_store::testing
