// Synchronisation passes against the kit's Dovecot, as the second kit user
// (other@example.test), whose mailbox these tests reset and seed. The tests
// take a file lock first, so that they never run at the same time as each
// other, whatever the test runner does in parallel.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "core/app.hpp"
#include "lib/command_table.hpp"
#include "core/dispatcher.hpp"
#include "core/storage_lock.hpp"
#include "mail_engine/account_sync.hpp"
#include "mail_engine/folders.hpp"
#include "mail_engine/header_merge.hpp"
#include "mail_engine/message_fetch.hpp"
#include "mail_engine/sync_command.hpp"
#include "mail_notifications/new_mail.hpp"
#include "mail_account/credentials.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/recording_host.hpp"
#include "support/crypto.hpp"
#include "testkit/sql.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

#ifndef VELMORA_SOURCE_DIR
#error "VELMORA_SOURCE_DIR must name the source tree"
#endif

namespace velmora::mail_engine {
namespace {

using json::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

// Used for the accounts row that SetUp inserts and for every sync call. The fresh-store comparison
// inserts its row under the same id.
const std::string kAccountId = "other";

// Builds the settings of the kit's second user: IMAP on the kit's IMAPS port and SMTP on its
// submissions port, both signing in as user2. The password a pass actually uses comes from
// credentials_, which SetUp fills.
MailSetup other_account(const testkit::MailEnv& env) {
  MailSetup s;
  s.email = env.user2();
  s.provider = "Velmora test kit";
  s.source = "tests";
  s.incoming = {{"imap", "imap.velmora.test", static_cast<std::uint16_t>(env.imaps_port()),
                 env.user2(), "password"}};
  s.outgoing = {"smtp", "smtp.velmora.test", static_cast<std::uint16_t>(env.submissions_port()),
                env.user2(), "password"};
  return s;
}

// mailenv.sh with the kit's state directory.
int mailenv(const testkit::MailEnv& env, const std::string& args) {
  // Puts the kit's state directory in the script's environment and discards its output. It returns
  // the raw system() status, which callers compare with 0. args is appended as it stands, so each
  // space-separated word becomes its own shell argument.
  const std::string command = "MAILENV_DIR='" + env.dir().string() +
                              "' '" VELMORA_SOURCE_DIR "/tests/servers/mailenv.sh' " + args +
                              " >/dev/null 2>&1";
  return std::system(command.c_str());
}

// Each test owns the second user's mailbox for its whole run. SetUp takes an exclusive flock and
// loads the kit description. It then creates a store in a temporary directory with one account
// row, and saves that account's password in an in-memory credential store that the sync context
// reads.
class SyncAgainstDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_language::UI_LANGUAGE_ENGLISH.store(true);
    // Every process running these tests opens this same file. flock blocks until any other holder
    // closes its descriptor, which TearDown does.
    lock_fd_ = ::open("/tmp/velmora-other-mailbox.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    env_ = testkit::load_mailenv();
    // GTEST_FAIL returns from SetUp, so nothing below runs when the kit is absent, and lock_fd_ is
    // still closed in TearDown.
    if (!env_) GTEST_FAIL() << "test servers are not running (MAILENV_ENV)";
    setup_ = other_account(*env_);
    db_path_ = dir_ / "mail.sqlite3";
    auto db = mail_store::open_mail_store(db_path_);
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
    sql("INSERT INTO accounts(id,email,setup) VALUES('" + kAccountId + "','" + setup_.email +
        "','" + mail_account::serialize_mail_setup(setup_) + "')");
    // The setup is turned into the key the password is saved under. The sync looks the password up
    // under that same key.
    auto key = read_account_settings(setup_);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(mail_account::save_account_password(&credentials_, *key, env_->password2()).ok());
    context_.credentials = &credentials_;
  }
  void TearDown() override {
    ui_language::UI_LANGUAGE_ENGLISH.store(false);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // A fresh mailbox for the user with `inbox` seeded messages (UIDs 1..n).
  void fresh_mailbox(int inbox) {
    ASSERT_EQ(mailenv(*env_, "reset " + env_->user2()), 0);
    // Seeding is skipped for zero, so a test can start from an empty mailbox.
    if (inbox > 0) {
      ASSERT_EQ(mailenv(*env_, "seed " + std::to_string(inbox) + " INBOX " + env_->user2()), 0);
    }
  }
  void seed(int n, const std::string& mailbox) {
    ASSERT_EQ(mailenv(*env_, "seed " + std::to_string(n) + " " + mailbox + " " + env_->user2()), 0);
  }

  // Runs IMAP commands on a session of our own: "UID STORE 1:* +FLAGS.SILENT (\Seen)".
  void imap(const std::string& mailbox, const std::vector<std::vector<std::string>>& commands) {
    // Uses a separate session, so changes reach the server as another client's would. Each inner
    // vector is one command, with its first word as the name and the rest as atoms. Any failing
    // reply fails the test.
    auto session = connect_imap_session(setup_, env_->password2());
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_FALSE(net::failed(session->select(mailbox)));
    for (const auto& words : commands) {
      net::imap::Command command(words.front());
      for (std::size_t i = 1; i < words.size(); ++i) command.atom(words[i]);
      auto reply = session->run_ok(command);
      ASSERT_FALSE(net::failed(reply)) << words.front() << " " << words.back();
    }
    session->logout();
  }
  void append(const std::string& mailbox, const std::string& subject) {
    auto session = connect_imap_session(setup_, env_->password2());
    ASSERT_TRUE(session.ok()) << session.error();
    // Appends one small message with no flags, so it arrives unread. Its Message-ID takes the
    // subject's first five characters, so appends whose subjects begin alike share a Message-ID.
    net::imap::Command command("APPEND");
    command.astring(mailbox).atom("()").literal(
        "From: Nina News <nina@elsewhere.test>\r\nTo: " + setup_.email + "\r\nSubject: " + subject +
        "\r\nDate: Mon, 06 May 2030 10:00:00 +0000\r\nMessage-ID: <fresh-" + subject.substr(0, 5) +
        "@elsewhere.test>\r\n\r\nHello.\r\n");
    ASSERT_FALSE(net::failed(session->run_ok(command)));
    session->logout();
  }

  Result<OrderedJson> sync(std::optional<std::string> folder = std::nullopt,
                           std::optional<std::uint32_t> limit = std::nullopt) {
    // nullopt for folder and limit leaves the choice of folders and row count to the engine.
    return sync_account_mail(db_, kAccountId, folder, limit, context_);
  }

  void sql(const std::string& text) { testkit::run_sql(db_.handle(), text); }
  std::string query(const std::string& text) { return testkit::query_text(db_.handle(), text); }
  std::string inbox_uids() {
    // Gives the stored Inbox UIDs in ascending order, joined by commas. With no Inbox rows the
    // result is empty.
    return query(
        "SELECT group_concat(u) FROM (SELECT json_extract(payload,'$.remote.uid') AS u FROM "
        "messages WHERE json_extract(payload,'$.remote.mailbox')='INBOX' ORDER BY u)");
  }
  std::string rows_of(const std::string& mailbox) {
    return query("SELECT COUNT(*) FROM messages WHERE json_extract(payload,'$.remote.mailbox')='" +
                 mailbox + "'");
  }
  Json inbox_row(std::uint32_t uid) {
    // Finds the row by the two keys the engine stores under payload.remote, the mailbox and the
    // UID.
    return Json::parse(
        query("SELECT payload FROM messages WHERE "
              "json_extract(payload,'$.remote.mailbox')='INBOX' AND "
              "json_extract(payload,'$.remote.uid')=" +
              std::to_string(uid)));
  }
  // Every row of `messages` and `folders`, in a fixed order, as text.
  static std::string all_rows(mail_store::Connection& db) {
    // Folders are rendered as kind, total, a slash and loaded, for example inbox40/40. Two stores
    // compare equal only when both their message payloads and their folder counts agree.
    return testkit::query_text(db.handle(),
                               "SELECT group_concat(id||' '||payload, '\n') FROM "
                               "(SELECT id,payload FROM messages ORDER BY id)") +
           testkit::query_text(db.handle(),
                               "SELECT group_concat(kind||total||'/'||loaded) FROM "
                               "(SELECT * FROM folders ORDER BY kind)");
  }
  // The header blocks the kit's Dovecot sent to the sessions `work` opened for
  // this user, from the counts it logs when a session ends. Sessions are told
  // apart by id: the log of a session opened earlier (our own STOREs, say) may
  // be written late, and must not be counted here.
  int headers_fetched_by(const std::function<void()>& work) {
    const std::filesystem::path log = env_->dir() / "log" / "dovecot.log";
    // Only lines written after this offset are read, so sessions from earlier tests never count.
    const auto start = std::filesystem::file_size(log);
    work();
    // Login lines carry session=<id>. Session-end lines carry imap(user)<pid><id> together with
    // hdr_count=N.
    const std::string login = "Login: user=<" + env_->user2() + ">";
    const std::string marker = "imap(" + env_->user2() + ")<";
    const auto session_of = [](const std::string& line, std::size_t from,
                               std::string_view open) -> std::string {
      auto at = line.find(open, from);
      if (at == std::string::npos) return {};
      at += open.size();
      auto end = line.find('>', at);
      return end == std::string::npos ? std::string() : line.substr(at, end - at);
    };
    // Retries for up to about five seconds (50 × 100 ms), because a session's end line can be
    // logged after work has returned.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::ifstream in(log);
      in.seekg(static_cast<std::streamoff>(start));
      std::set<std::string> opened;
      std::map<std::string, int> ended;
      for (std::string line; std::getline(in, line);) {
        if (line.find(login) != std::string::npos) {
          opened.insert(session_of(line, 0, "session=<"));
          continue;
        }
        auto at = line.find(" hdr_count=");
        auto who = line.find(marker);
        if (who == std::string::npos || at == std::string::npos) continue;
        // imap(user)<pid><session>: the second bracket names the session.
        auto pid_end = line.find('>', who + marker.size());
        if (pid_end == std::string::npos) continue;
        // The offset of 11 is the length of " hdr_count=", so atoi reads the digits that follow
        // it.
        ended[session_of(line, pid_end, "<")] = std::atoi(line.c_str() + at + 11);
      }
      // At least one login is required, and every session opened must have ended, before the
      // counts are summed. For example, two sessions logging 40 and 0 give 40.
      bool all_ended = !opened.empty();
      int count = 0;
      for (const auto& id : opened) {
        auto found = ended.find(id);
        if (found == ended.end()) {
          all_ended = false;
          break;
        }
        count += found->second;
      }
      if (all_ended) return count;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no session end logged for " << marker;
    // -1 can never equal an expected count, so the caller's check fails as well.
    return -1;
  }
  static Json folder_entry(const OrderedJson& result, const std::string& kind) {
    // Returns the entry of the result's folders array whose folder equals kind, or a null Json
    // when there is none.
    for (const auto& f : result["folders"]) {
      if (f["folder"] == kind) return Json(f);
    }
    return Json();
  }

  // -1 until SetUp opens the lock, so TearDown closes only a descriptor that was opened.
  int lock_fd_ = -1;
  std::optional<testkit::MailEnv> env_;
  MailSetup setup_;
  testkit::TempDir dir_;
  std::filesystem::path db_path_;
  mail_store::Connection db_;
  platform::fake::MemoryCredentialStore credentials_;
  // Carries the credential store pointer and the neighbour hooks that the tests replace.
  SyncContext context_;
};

TEST_F(SyncAgainstDovecot, FirstPassSecondPassExpungeAndNewMail) {
  // A thousand-message Inbox followed by five passes on one store: seeding, flag changes, an
  // expunge with a pending move, new mail and a quiet pass.
  fresh_mailbox(1000);
  // Everything read and unflagged, except three old unread messages.
  imap("INBOX", {{"UID", "STORE", "1:*", "+FLAGS.SILENT", "(\\Seen)"},
                 {"UID", "STORE", "1:*", "-FLAGS.SILENT", "(\\Flagged)"},
                 {"UID", "STORE", "10,20,30", "-FLAGS.SILENT", "(\\Seen)"}});

  auto first = sync();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["warnings"], OrderedJson::array());
  EXPECT_EQ((*first)["newCount"], 0);  // the first check only seeds
  EXPECT_TRUE((*first)["newMessage"].is_null());
  // The first pass keeps the three unread old messages plus UIDs 951 to 1000. That is 53 rows of
  // 1000, and the watermark records the highest UID seen, 1000.
  std::string expected = "10,20,30";
  for (int uid = 951; uid <= 1000; ++uid) expected += "," + std::to_string(uid);
  EXPECT_EQ(inbox_uids(), expected);
  EXPECT_EQ(folder_entry(*first, "inbox"),
            (Json{{"folder", "inbox"}, {"total", 1000}, {"loaded", 53}}));
  EXPECT_EQ(folder_entry(*first, "spam"), (Json{{"folder", "spam"}, {"total", 0}, {"loaded", 0}}));
  // Five folder kinds are listed even though only Inbox holds mail.
  EXPECT_EQ((*first)["folders"].size(), 5u);
  EXPECT_EQ(inbox_row(10)["unread"], true);
  EXPECT_EQ(inbox_row(1000)["unread"], false);
  EXPECT_EQ(inbox_row(1000)["folder"], "inbox");
  EXPECT_EQ(query("SELECT uid FROM notification_watermarks"), "1000");

  // The server changes two flags: the pass changes just those.
  const std::string untouched = query(
      "SELECT payload FROM messages WHERE "
      "json_extract(payload,'$.remote.uid')=975");
  imap("INBOX", {{"UID", "STORE", "1000", "+FLAGS.SILENT", "(\\Flagged)"},
                 {"UID", "STORE", "10", "+FLAGS.SILENT", "(\\Seen)"}});
  auto second = sync();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(inbox_uids(), expected);  // 10 is read now but still on the server
  EXPECT_EQ(inbox_row(10)["unread"], false);
  EXPECT_EQ(inbox_row(1000)["starred"], true);
  EXPECT_EQ(query("SELECT payload FROM messages WHERE json_extract(payload,'$.remote.uid')=975"),
            untouched);

  // Expunged on the server: the row goes, unless a move of it is pending.
  sql("UPDATE messages SET "
      "payload=json_set(payload,'$.pendingMove',json('{\"mailbox\":\"Archive\"}')) "
      "WHERE json_extract(payload,'$.remote.uid')=998");
  imap("INBOX", {{"UID", "STORE", "998,999", "+FLAGS.SILENT", "(\\Deleted)"}, {"EXPUNGE"}});
  auto third = sync("inbox");
  ASSERT_TRUE(third.ok()) << third.error();
  // 999 gone, 998 kept, and 949 and 950 are among the newest 50 now.
  EXPECT_EQ(rows_of("INBOX"), "54");
  EXPECT_EQ(query("SELECT COUNT(*) FROM messages WHERE json_extract(payload,'$.remote.uid') IN "
                  "(998,999)"),
            "1");
  // The total follows the server's count after the expunge, 1000 minus 2.
  EXPECT_EQ(folder_entry(*third, "inbox")["total"], 998);

  // New mail after the first pass is reported once.
  append("INBOX", "Fresh news");
  // The appended message has a UID above the watermark, so it is the one new message. The fifth
  // pass reports nothing new.
  auto fourth = sync();
  ASSERT_TRUE(fourth.ok()) << fourth.error();
  EXPECT_EQ((*fourth)["newCount"], 1);
  ASSERT_TRUE((*fourth)["newMessage"].is_object());
  EXPECT_EQ((*fourth)["newMessage"]["subject"], "Fresh news");
  EXPECT_EQ((*fourth)["newMessage"]["sender"], "Nina News");
  EXPECT_EQ((*fourth)["newMessages"].size(), 1u);
  auto fifth = sync();
  ASSERT_TRUE(fifth.ok());
  EXPECT_EQ((*fifth)["newCount"], 0);
}

TEST_F(SyncAgainstDovecot, ANewUidValidityReplacesTheFolderExceptPendingMoves) {
  // Rebuilding the mailbox after more than a second gives it a new UIDVALIDITY. The pass must drop
  // the old rows except the one with a pending move, and store the new rows under ids that embed
  // the new validity.
  fresh_mailbox(40);
  // With 40 messages and a limit of 25, UID 40 is among the rows stored, so it can carry the
  // pending move.
  auto first = sync(std::string("inbox"), 25);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string old_validity =
      query("SELECT DISTINCT json_extract(payload,'$.remote.uidValidity') FROM messages");
  ASSERT_FALSE(old_validity.empty());
  sql("UPDATE messages SET "
      "payload=json_set(payload,'$.pendingMove',json('{\"mailbox\":\"Trash\"}')) "
      "WHERE json_extract(payload,'$.remote.uid')=40");

  std::this_thread::sleep_for(1100ms);  // Dovecot's UIDVALIDITY is a time in seconds
  fresh_mailbox(30);
  append("INBOX", "After the change");
  auto second = sync(std::string("inbox"), 25);
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string new_validity = query(
      "SELECT DISTINCT json_extract(payload,'$.remote.uidValidity') FROM messages WHERE "
      "json_extract(payload,'$.pendingMove') IS NULL");
  EXPECT_NE(new_validity, old_validity);
  EXPECT_EQ(query("SELECT COUNT(*) FROM messages WHERE "
                  "json_extract(payload,'$.remote.uidValidity')=" +
                  old_validity),
            "1");  // the pending move
  // Row ids hold the validity as a colon-delimited part.
  EXPECT_NE(query("SELECT id FROM messages WHERE json_extract(payload,'$.pendingMove') IS NULL "
                  "LIMIT 1")
                .find(":" + new_validity + ":"),
            std::string::npos);
  EXPECT_EQ((*second)["newCount"], 0);  // a recreated mailbox only reseeds the watermark
  EXPECT_EQ(query("SELECT validity FROM notification_watermarks"), new_validity);
}

TEST_F(SyncAgainstDovecot, FailingFoldersWarnButAFailingInboxFailsThePass) {
  fresh_mailbox(5);
  seed(4, "Archive");
  std::vector<std::string> visited;
  // The pass calls this hook once for each folder it opens. Here it only records the order of
  // those calls.
  context_.neighbours.confirm_pending_moves = [&](mail_store::Connection&, ImapSession&,
                                                  std::string_view account,
                                                  std::string_view mailbox) -> Status {
    EXPECT_EQ(account, kAccountId);
    visited.emplace_back(mailbox);
    return {};
  };
  auto first = sync();
  ASSERT_TRUE(first.ok()) << first.error();
  // Inbox comes first, followed by the other four kinds in the order the pass visits them.
  EXPECT_EQ(visited, (std::vector<std::string>{"INBOX", "Sent", "Archive", "Trash", "Junk"}));
  EXPECT_EQ(rows_of("Archive"), "4");

  // The Archive cannot be opened on the server: a warning, and the folders
  // after it are still synchronised.
  std::filesystem::path archive =
      env_->dir() / "srv" / "mail" / env_->user2() / "Maildir" / ".Archive";
  ASSERT_TRUE(std::filesystem::exists(archive)) << archive;
  seed(3, "Junk");
  // Taking every permission off the folder's Maildir directory makes the server fail to open it.
  // Permissions are restored before any assertion, because a failing ASSERT returns early.
  std::filesystem::permissions(archive, std::filesystem::perms::none);
  auto second = sync();
  std::filesystem::permissions(archive, std::filesystem::perms::owner_all);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["warnings"], OrderedJson::array({"Cannot open folder archive."}));
  // Archive's rows stay as they were when the folder cannot be opened. Junk, after it, still
  // receives its three new messages.
  EXPECT_EQ(rows_of("Archive"), "4");  // left as it was
  EXPECT_EQ(rows_of("Junk"), "3");

  // A neighbour's failure is the folder's failure; in the Inbox it ends the pass.
  context_.neighbours.confirm_pending_moves = [&](mail_store::Connection&, ImapSession&,
                                                  std::string_view,
                                                  std::string_view mailbox) -> Status {
    visited.emplace_back(mailbox);
    if (mailbox == "Trash") return fail("Trash refused.");
    return {};
  };
  visited.clear();
  auto third = sync();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ((*third)["warnings"], OrderedJson::array({"Trash refused."}));
  // Trash failing only adds its text as a warning, and Junk after it is still visited.
  EXPECT_EQ(visited.back(), "Junk");

  context_.neighbours.confirm_pending_moves = [&](mail_store::Connection&, ImapSession&,
                                                  std::string_view,
                                                  std::string_view mailbox) -> Status {
    visited.emplace_back(mailbox);
    return mailbox == "INBOX" ? Status(fail("Inbox refused.")) : Status();
  };
  visited.clear();
  auto fourth = sync();
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.error(), "Inbox refused.");
  // Inbox is visited first, so its failure stops the pass before any other folder is opened.
  EXPECT_EQ(visited, std::vector<std::string>{"INBOX"});

  // A folder kind the account does not have synchronises nothing.
  visited.clear();
  context_.neighbours.confirm_pending_moves = {};
  auto drafts = sync(std::string("drafts"));
  ASSERT_TRUE(drafts.ok()) << drafts.error();
  EXPECT_EQ((*drafts)["warnings"], OrderedJson::array());
  // drafts is not among the account's folder kinds. The pass syncs nothing, adds no warning, and
  // still lists all five folders.
  EXPECT_EQ((*drafts)["folders"].size(), 5u);
}

TEST_F(SyncAgainstDovecot, WrongPasswordAndMissingPasswordFailBeforeAnyWrite) {
  // An empty store with no password under the account's key, so the pass fails before signing in.
  platform::fake::MemoryCredentialStore empty;
  context_.credentials = &empty;
  auto missing = sync();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "The password is missing from the system store. Open Add account and connect the "
            "mailbox again.");
  auto key = read_account_settings(setup_);
  ASSERT_TRUE(mail_account::save_account_password(&empty, *key, "wrong").ok());
  auto wrong = sync();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "IMAP rejected sign-in. Check the mailbox password.");
  // Neither failed pass left a folders row, which shows both failures happen before the store is
  // written.
  EXPECT_EQ(query("SELECT COUNT(*) FROM folders"), "0");
}

TEST_F(SyncAgainstDovecot, StoredMessagesFetchOnlyTheirFlagsAndTheStoreMatchesAFreshPass) {
  fresh_mailbox(40);
  imap("INBOX", {{"UID", "STORE", "1:*", "+FLAGS.SILENT", "(\\Seen)"},
                 {"UID", "STORE", "1:*", "-FLAGS.SILENT", "(\\Flagged)"},
                 {"UID", "STORE", "5,6", "-FLAGS.SILENT", "(\\Seen)"},
                 {"UID", "STORE", "7", "+FLAGS.SILENT", "(\\Flagged)"}});
  // The first pass over 40 messages fetches all 40 header blocks. Its store contents become the
  // baseline.
  EXPECT_EQ(headers_fetched_by([&] { ASSERT_TRUE(sync().ok()); }), 40);
  const std::string stored = all_rows(db_);

  // Nothing changed: not one header travels and the store stays as it was.
  OrderedJson steady;
  EXPECT_EQ(headers_fetched_by([&] {
              auto result = sync();
              ASSERT_TRUE(result.ok()) << result.error();
              steady = *result;
            }),
            0);
  EXPECT_EQ(all_rows(db_), stored);
  EXPECT_EQ(folder_entry(steady, "inbox"),
            (Json{{"folder", "inbox"}, {"total", 40}, {"loaded", 40}}));

  // Flags change, a message goes, one arrives: only the new one's headers come.
  imap("INBOX", {{"UID", "STORE", "5", "+FLAGS.SILENT", "(\\Seen)"},
                 {"UID", "STORE", "8", "-FLAGS.SILENT", "(\\Seen)"},
                 {"UID", "STORE", "9", "+FLAGS.SILENT", "(\\Flagged)"},
                 {"UID", "STORE", "7", "-FLAGS.SILENT", "(\\Flagged)"},
                 {"UID", "STORE", "10", "+FLAGS.SILENT", "(\\Deleted)"},
                 {"EXPUNGE"}});
  append("INBOX", "Fresh news");
  // Only the appended message's header block is fetched. The flag changes on 5, 7, 8 and 9 arrive
  // without headers, and 10's row is removed.
  EXPECT_EQ(headers_fetched_by([&] { ASSERT_TRUE(sync().ok()); }), 1);
  EXPECT_EQ(inbox_row(8)["unread"], true);
  EXPECT_EQ(inbox_row(5)["unread"], false);
  EXPECT_EQ(inbox_row(9)["starred"], true);

  // Every record equals the one a first pass over the same server state
  // stores, header merge and all.
  testkit::TempDir other;
  auto opened = mail_store::open_mail_store(other / "mail.sqlite3");
  ASSERT_TRUE(opened.ok());
  mail_store::Connection fresh = std::move(opened).value();
  // A second store with the same account row, synced once with the same context, must match the
  // incrementally updated store row for row.
  testkit::run_sql(fresh.handle(), "INSERT INTO accounts(id,email,setup) VALUES('" + kAccountId +
                                       "','" + setup_.email + "','" +
                                       mail_account::serialize_mail_setup(setup_) + "')");
  ASSERT_TRUE(sync_account_mail(fresh, kAccountId, std::nullopt, std::nullopt, context_).ok());
  EXPECT_EQ(all_rows(db_), all_rows(fresh));
  // 40 seeded, minus expunged 10, plus the appended message.
  EXPECT_EQ(rows_of("INBOX"), "40");
}

TEST_F(SyncAgainstDovecot, OlderConversationDataIsRefetchedAHundredAtATime) {
  fresh_mailbox(200);
  imap("INBOX", {{"UID", "STORE", "1:*", "+FLAGS.SILENT", "(\\Seen)"},
                 {"UID", "STORE", "1:*", "-FLAGS.SILENT", "(\\Flagged)"}});
  // A limit of 2000 stores all 200 messages.
  ASSERT_TRUE(sync(std::string("inbox"), 2000).ok());
  EXPECT_EQ(rows_of("INBOX"), "200");
  // 150 rows outside the newest 50 carry conversation data of an older kind.
  sql("UPDATE messages SET payload=json_remove(payload,'$.remote.threadVersion') WHERE "
      "json_extract(payload,'$.remote.uid')<=150");
  const std::string old_rows =
      "SELECT group_concat(u) FROM (SELECT json_extract(payload,'$.remote.uid') AS u FROM messages "
      "WHERE json_extract(payload,'$.remote.threadVersion') IS NULL ORDER BY u)";
  // Per these expectations, one pass refreshes a hundred of the 150 old rows, newest first. UIDs
  // 51 to 150 are refreshed and 1 to 50 are left for the next pass.
  ASSERT_TRUE(sync(std::string("inbox")).ok());
  std::string first50;
  for (int uid = 1; uid <= 50; ++uid) first50 += (uid > 1 ? "," : "") + std::to_string(uid);
  EXPECT_EQ(query(old_rows), first50);  // the newest hundred of them first
  ASSERT_TRUE(sync(std::string("inbox")).ok());
  // The second pass refreshes the remaining 50.
  EXPECT_EQ(query(old_rows), "");
  EXPECT_EQ(rows_of("INBOX"), "200");
}

TEST_F(SyncAgainstDovecot, RefetchingTheConversationHeadersOfOneMessage) {
  fresh_mailbox(2);
  ASSERT_TRUE(sync(std::string("inbox")).ok());
  Json record = inbox_row(2);
  const Json thread_fields =
      Json{{"references", record["references"]}, {"messageId", record["remote"]["messageId"]}};
  // References, messageId and threadVersion are blanked, so only the server can supply them again.
  record["references"] = Json::array();
  record["remote"].erase("threadVersion");
  record["remote"]["messageId"] = "";
  auto session = connect_imap_session(setup_, env_->password2());
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(refetch_thread_headers(*session, record).ok());
  EXPECT_EQ(record["remote"]["threadVersion"], 1);
  EXPECT_EQ(
      (Json{{"references", record["references"]}, {"messageId", record["remote"]["messageId"]}}),
      thread_fields);

  Json gone = record;
  // No UID 99 exists in a two-message mailbox.
  gone["remote"]["uid"] = 99;
  EXPECT_EQ(refetch_thread_headers(*session, gone).error(),
            "The message was moved or deleted on the server.");
  Json renewed = record;
  // A UIDVALIDITY one above the server's counts as a changed folder.
  renewed["remote"]["uidValidity"] = record["remote"]["uidValidity"].get<std::uint32_t>() + 1;
  EXPECT_EQ(refetch_thread_headers(*session, renewed).error(),
            "The server changed the folder identifiers. Refresh the mailbox before trying again.");
  session->logout();
}

// A header block of about 1 MB: one field per line, or one field folded over
// every line.
std::string megabyte_of_fields(bool folded) {
  std::string out = folded ? "Received: from hop-start.elsewhere.test\r\n" : "";
  // Stops at the first line that takes the block to 1 MiB or beyond. Numbering from 100000 keeps
  // every number at six digits, so each line of one variant has the same length.
  for (int i = 0; out.size() < 1'048'576; ++i) {
    const std::string n = std::to_string(100000 + i);
    // Folded lines begin with a tab, which makes every one of them a continuation of the single
    // Received field.
    out += folded ? "\tby hop-" + n + ".elsewhere.test with ESMTP id " + n + "; relayed again\r\n"
                  : "X-Trace-" + n + ": checked by filter " + n + " of the relay chain, passed\r\n";
  }
  return out;
}

// One message whose header block is over the cap must not stop its batch: it
// is listed from the first 256 KiB of its header block, with the placeholders
// and the arrival time when its fields lie beyond them, a second pass finds
// nothing to fetch, and opening it fetches the whole message.
TEST_F(SyncAgainstDovecot, AnOverSizeHeaderBlockIsListedFromItsStartAndOpenedWhole) {
  fresh_mailbox(5);
  // The identifying fields come first, followed by about a megabyte of X-Trace lines.
  const std::string fields_first =
      "From: Hela Header <hela@elsewhere.test>\r\nTo: " + setup_.email +
      "\r\nSubject: Big headers first\r\nDate: Tue, 07 May 2030 08:00:00 +0000\r\n"
      "Message-ID: <big-first@elsewhere.test>\r\n" +
      megabyte_of_fields(false) + "\r\nBody after a megabyte of headers.\r\n";
  // From and Subject follow a megabyte folded into one Received field, so they lie past the first
  // 256 KiB.
  const std::string fields_last = megabyte_of_fields(true) +
                                  "From: Late Sender <late@elsewhere.test>\r\n"
                                  "Subject: Beyond the cut\r\n\r\nLate body.\r\n";
  {
    auto session = connect_imap_session(setup_, env_->password2());
    ASSERT_TRUE(session.ok()) << session.error();
    for (const std::string* message : {&fields_first, &fields_last}) {
      net::imap::Command command("APPEND");
      // The explicit internal date is what the sentAt of the second message falls back to.
      command.astring("INBOX").atom("()").astring("06-May-2025 10:00:00 +0000").literal(*message);
      ASSERT_FALSE(net::failed(session->run_ok(command)));
    }
    session->logout();
  }
  append("INBOX", "After the big ones");

  EXPECT_EQ(headers_fetched_by([&] {
              auto first = sync(std::string("inbox"));
              ASSERT_TRUE(first.ok()) << first.error();
              EXPECT_EQ((*first)["warnings"], OrderedJson::array());
            }),
            8);
  ASSERT_EQ(inbox_uids(), "1,2,3,4,5,6,7,8");
  EXPECT_EQ(inbox_row(8)["subject"], "After the big ones");

  Json big = inbox_row(6);
  EXPECT_EQ(big["sender"], "Hela Header");
  EXPECT_EQ(big["subject"], "Big headers first");
  EXPECT_EQ(big["sentAt"], "2030-05-07T08:00:00Z");
  EXPECT_EQ(big["remote"]["messageId"], "<big-first@elsewhere.test>");
  EXPECT_EQ(big["remote"]["size"], fields_first.size());
  EXPECT_EQ(big["remote"]["loaded"], false);
  // The hash is of exactly the first 256 KiB the server sent.
  EXPECT_EQ(big["remote"]["headerHash"], crypto::sha256_hex(fields_first.substr(0, 262'144)));

  Json late = inbox_row(7);
  EXPECT_EQ(late["sender"], "Nieznany nadawca");
  EXPECT_EQ(late["subject"], "(bez tematu)");
  // uiFallbacks marks which of the shown fields are placeholders rather than read from the
  // message.
  EXPECT_EQ(late["uiFallbacks"], (Json{{"sender", true}, {"subject", true}}));
  EXPECT_EQ(late["sentAt"], "2025-05-06T10:00:00Z");  // the arrival time
  EXPECT_EQ(late["remote"]["threadVersion"], 1);

  // The second pass is clean: no header travels and nothing changes.
  const std::string stored = all_rows(db_);
  EXPECT_EQ(headers_fetched_by([&] {
              auto second = sync(std::string("inbox"));
              ASSERT_TRUE(second.ok()) << second.error();
              EXPECT_EQ((*second)["warnings"], OrderedJson::array());
            }),
            0);
  EXPECT_EQ(all_rows(db_), stored);

  // The conversation-header refresh reads the same first 256 KiB.
  {
    auto session = connect_imap_session(setup_, env_->password2());
    ASSERT_TRUE(session.ok()) << session.error();
    Json record = big;
    record["remote"].erase("threadVersion");
    ASSERT_TRUE(refetch_thread_headers(*session, record).ok());
    // The record regains threadVersion, and the date read from the first 256 KiB is kept.
    EXPECT_EQ(record["remote"]["threadVersion"], 1);
    EXPECT_EQ(record["sentAt"], "2030-05-07T08:00:00Z");
    session->logout();
  }

  // Opening the message fetches all of it.
  FetchContext fetch;
  // Opening goes through run_message_fetch on the database file, with its own context carrying the
  // same credentials.
  fetch.credentials = &credentials_;
  auto opened = run_message_fetch(db_path_, big["id"].get<std::string>(), fetch);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)["remote"]["loaded"], true);
  EXPECT_EQ((*opened)["remote"]["size"], fields_first.size());
  ASSERT_EQ((*opened)["body"].size(), 1u);
  EXPECT_NE((*opened)["body"][0].get<std::string>().find("Body after a megabyte of headers."),
            std::string::npos);
  // The stored row is marked loaded too, not only the returned record.
  EXPECT_EQ(inbox_row(6)["remote"]["loaded"], true);
}

// ---------------------------------------------------------------- the command

class SyncCommand : public SyncAgainstDovecot {
 protected:
  void SetUp() override {
    // The app is built on fake host and folders and the same credentials, with the storage lock,
    // the engine gate and a new-mail delivery that records counts. The command table is then
    // registered on a dispatcher over it.
    SyncAgainstDovecot::SetUp();
    // A base SetUp that failed, for instance because the kit is not running, leaves nothing to
    // build on.
    if (HasFatalFailure()) return;
    app_ = std::make_unique<core::App>(
        core::AppServices{.host = &host_, .folders = &folders_, .credentials = &credentials_});
    app_->manage(std::make_shared<core::StorageLock>());
    app_->manage(gate_);
    app_->manage(std::make_shared<mail_notifications::NewMailDelivery>(
        mail_notifications::NewMailDelivery{[this](mail_notifications::NewMailSummary s) {
          std::lock_guard g(m_);
          delivered_.push_back(s.count);
        }}));
    dispatcher_ = std::make_unique<core::Dispatcher>(*app_);
    lib::register_commands(*dispatcher_);
    // The command's database is the one in the app's data directory.
    db_.close();
    std::filesystem::create_directories(folders_.app_data_dir());
    // The command opens the store in the app's data directory, so the base store file is copied
    // there. db_ is closed and these tests no longer query it.
    std::filesystem::copy_file(db_path_, folders_.app_data_dir() / "mail.sqlite3");
  }
  void TearDown() override {
    // The dispatcher was built on *app_, so it is destroyed first.
    dispatcher_.reset();
    app_.reset();
    SyncAgainstDovecot::TearDown();
  }
  std::string call(const std::string& args) {
    // Invokes sync_real_mail with JSON arguments and a caller origin, then waits up to 60 seconds
    // for the answer callback. The answer is the ordered JSON text, or "error " followed by the
    // message.
    std::promise<std::string> answer;
    auto future = answer.get_future();
    core::Call c{"sync_real_mail",
                 Json::parse(args),
                 {"main", "velmora://localhost/index.html"},
                 [&](core::Answer a) {
                   answer.set_value(a.ok() ? json::write_ordered(a.value()) : "error " + a.error());
                 }};
    EXPECT_TRUE(dispatcher_->invoke_handler(std::move(c)));
    if (future.wait_for(60s) != std::future_status::ready) return "no answer";
    return future.get();
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : host_.events()) out.push_back(e.event);
    return out;
  }

  platform::fake::RecordingHost host_;
  platform::fake::FakeFolders folders_{dir_.path() / "app"};
  std::shared_ptr<EngineGate> gate_ = std::make_shared<EngineGate>();
  std::unique_ptr<core::App> app_;
  std::unique_ptr<core::Dispatcher> dispatcher_;
  std::mutex m_;
  std::vector<std::uint64_t> delivered_;
};

TEST_F(SyncCommand, EventsInOrderAndNewMailGoesToTheDelivery) {
  fresh_mailbox(3);
  // With folder inbox and a null limit, the event's full flag is false and it lists a single
  // folder.
  const std::string first = call(R"({"accountId":"other","folder":"inbox","limit":null})");
  ASSERT_TRUE(first.starts_with(R"({"warnings":[],"folders":[)")) << first;
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"quon:real-mail-changed", "velmra:mail-sync"}));
  Json event = host_.events_named("velmra:mail-sync").at(0).payload;
  EXPECT_EQ(event["accountId"], "other");
  EXPECT_EQ(event["full"], false);
  EXPECT_EQ(event["warnings"], Json::array());
  EXPECT_EQ(event["folders"].size(), 1u);
  EXPECT_TRUE(event["epoch"].is_number_integer());
  // epoch is a millisecond timestamp, so it lies above 1.7e12.
  EXPECT_GT(event["epoch"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_TRUE(host_.events_named("quon:real-mail-changed").at(0).payload.is_null());
  {
    std::lock_guard g(m_);
    EXPECT_TRUE(delivered_.empty());  // nothing new: nothing handed over
  }

  host_.clear_events();
  append("INBOX", "Command news");
  // No folder was given, so the event reports full as true and the new message reaches the
  // delivery once.
  const std::string second = call(R"({"accountId":"other"})");
  EXPECT_NE(second.find(R"("newCount":1)"), std::string::npos) << second;
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"quon:real-mail-changed", "velmra:mail-sync"}));
  EXPECT_EQ(host_.events_named("velmra:mail-sync").at(0).payload["full"], true);
  {
    std::lock_guard g(m_);
    EXPECT_EQ(delivered_, std::vector<std::uint64_t>{1});
  }

  // The background sync: same events, the result to the caller, no delivery.
  host_.clear_events();
  append("INBOX", "Background news");
  // run_background_sync returns the result and emits the same events but does not call the
  // delivery, so delivered_ keeps its one entry.
  auto background = run_background_sync(*app_, *gate_, kAccountId);
  ASSERT_TRUE(background.ok()) << background.error();
  EXPECT_EQ((*background)["newCount"], 1);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"quon:real-mail-changed", "velmra:mail-sync"}));
  {
    std::lock_guard g(m_);
    EXPECT_EQ(delivered_.size(), 1u);
  }

  // A failed pass: its text, no event.
  host_.clear_events();
  EXPECT_EQ(call(R"({"accountId":"nobody"})"),
            "error The account is not connected. Open Add account.");
  auto failed = run_background_sync(*app_, *gate_, "nobody");
  EXPECT_EQ(failed.error(), "The account is not connected. Open Add account.");
  // Neither failed call emitted any event.
  EXPECT_TRUE(host_.events().empty());
}

}  // namespace
}  // namespace velmora::mail_engine
