// One synchronisation pass of an account whose Inbox holds 10,000 messages
// (500 of them unread) on the kit's Dovecot, with the default limit of 50:
//
//   first     an empty database (every header to fetch is new)
//   steady    the same mailbox again (nothing new; the usual background pass)
//   flags     after the server changed the flags of 100 stored messages
//   +50k      steady, with 50,000 stored rows of the account in the database
//
// "first" and "steady" are paired, in the same run, with their anchor:
// Python's imaplib doing the same IMAP work over TLS (imaplib_anchor.py: the
// three searches, then the planned headers, or only their flags), nothing
// stored. With "all-unread" every message is unread, so the first pass
// fetches the whole Inbox.
//
// Uses the second kit user's mailbox (other@example.test), which it resets
// and seeds, and empties again at the end; it takes the same file lock as the
// integration tests that use that user. Run it inside the kit's namespace:
//   MAILENV_DIR=... tests/servers/testns.sh build/bench/mail_engine/bench_mail_engine
//     [messages [all-unread]]

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mail_engine/account_sync.hpp"
#include "mail_account/credentials.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "platform/fake/fake_services.hpp"
#include "testkit/testkit.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_mail_engine: %s\n", why.c_str());
  std::exit(1);
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

void exec(mail_store::Connection& db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    die(std::string("sql: ") + (error ? error : "?"));
  }
}

std::string count(mail_store::Connection& db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out = "?";
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

void imap(const mail_account::MailSetup& setup, const std::string& password,
          const std::vector<std::vector<std::string>>& commands) {
  auto session = mail_engine::connect_imap_session(setup, password);
  if (!session) die("imap: " + session.error());
  if (net::failed(session->select("INBOX"))) die("imap: select");
  for (const auto& words : commands) {
    net::imap::Command command(words.front());
    for (std::size_t i = 1; i < words.size(); ++i) command.atom(words[i]);
    if (net::failed(session->run_ok(command))) die("imap: " + words.back());
  }
  session->logout();
}

// The anchor's seconds for `mode` ("first" or "steady"); the password goes on
// its standard input.
double anchor(const testkit::MailEnv& env, const std::string& mode) {
  const std::string command =
      "printf '%s\\n' \"$VELMORA_BENCH_PASSWORD\" | python3 '" VELMORA_SOURCE_DIR
      "/bench/mail_engine/imaplib_anchor.py' " +
      mode + " imap.velmora.test " + std::to_string(env.imaps_port()) + " '" + env.user2() + "' 50";
  ::setenv("VELMORA_BENCH_PASSWORD", env.password2().c_str(), 1);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) die("anchor");
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  if (::pclose(out) != 0 || !read) die("anchor " + mode + " failed");
  ::unsetenv("VELMORA_BENCH_PASSWORD");
  return std::atof(line);
}

double pass(mail_store::Connection& db, const mail_engine::SyncContext& context,
            const char* label) {
  // Best of three for the repeatable passes; the first pass runs once.
  const int runs = std::string(label) == "first" ? 1 : 3;
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto result = mail_engine::sync_account_mail(db, "other", std::nullopt, std::nullopt, context);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) die(std::string(label) + ": " + result.error());
    best = std::min(best, seconds);
  }
  std::printf("%-8s %7.3f s   rows %s\n", label, best,
              count(db, "SELECT COUNT(*) FROM messages").c_str());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const bool all_unread = argc > 2 && std::string(argv[2]) == "all-unread";
  auto env = testkit::load_mailenv();
  if (!env) die("the test servers are not running (MAILENV_ENV)");
  int lock = ::open("/tmp/velmora-other-mailbox.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) die("lock");

  mail_account::MailSetup setup;
  setup.email = env->user2();
  setup.provider = "Velmora test kit";
  setup.source = "bench";
  setup.incoming = {{"imap", "imap.velmora.test", static_cast<std::uint16_t>(env->imaps_port()),
                     env->user2(), "password"}};
  setup.outgoing = {"smtp", "smtp.velmora.test",
                    static_cast<std::uint16_t>(env->submissions_port()), env->user2(), "password"};

  const std::string kit = "MAILENV_DIR='" + env->dir().string() +
                          "' '" VELMORA_SOURCE_DIR "/tests/servers/mailenv.sh' ";
  auto seeded = Clock::now();
  run(kit + "reset " + env->user2() + " >/dev/null");
  run(kit + "seed " + std::to_string(messages) + " INBOX " + env->user2() + " >/dev/null");
  // Every 20th message unread (500 of 10,000), or all of them; none flagged.
  if (all_unread) {
    imap(setup, env->password2(), {{"UID", "STORE", "1:*", "-FLAGS.SILENT", "(\\Seen \\Flagged)"}});
  } else {
    std::string unread;
    for (int uid = 20; uid <= messages; uid += 20)
      unread += (unread.empty() ? "" : ",") + std::to_string(uid);
    imap(setup, env->password2(),
         {{"UID", "STORE", "1:*", "+FLAGS.SILENT", "(\\Seen)"},
          {"UID", "STORE", "1:*", "-FLAGS.SILENT", "(\\Flagged)"},
          {"UID", "STORE", unread, "-FLAGS.SILENT", "(\\Seen)"}});
  }
  std::printf("mailbox  %d messages, %d unread, limit 50 (seeded in %.1f s)\n", messages,
              all_unread ? messages : messages / 20,
              std::chrono::duration<double>(Clock::now() - seeded).count());

  testkit::TempDir dir;
  auto opened = mail_store::open_mail_store(dir / "mail.sqlite3");
  if (!opened) die(opened.error());
  mail_store::Connection db = std::move(opened).value();
  // As run_account_sync opens it (BENCH_FULL_SYNC=1: every commit flushed).
  if (!std::getenv("BENCH_FULL_SYNC")) exec(db, "PRAGMA synchronous=NORMAL");
  exec(db, "INSERT INTO accounts(id,email,setup) VALUES('other','" + setup.email + "','" +
               mail_account::serialize_mail_setup(setup) + "')");
  platform::fake::MemoryCredentialStore credentials;
  auto key = mail_engine::read_account_settings(setup);
  if (!key || !mail_account::save_account_password(&credentials, *key, env->password2())) {
    die("credentials");
  }
  mail_engine::SyncContext context;
  context.credentials = &credentials;

  // Each anchor runs once before and once after the program's pass and keeps
  // its better time, so both sides meet the server's caches warm.
  auto paired = [&](const char* label, const std::string& mode) {
    double theirs = anchor(*env, mode);
    double ours = pass(db, context, label);
    theirs = std::min(theirs, anchor(*env, mode));
    std::printf("%-8s %7.3f s   imaplib %.3f s   ratio %.2f\n", label, ours, theirs, ours / theirs);
  };
  paired("first", "first");
  paired("steady", "steady");
  // 100 stored messages change flags on the server before each run.
  {
    std::string some;
    for (int uid = messages - 99; uid <= messages; ++uid)
      some += (some.empty() ? "" : ",") + std::to_string(uid);
    imap(setup, env->password2(), {{"UID", "STORE", some, "+FLAGS.SILENT", "(\\Flagged)"}});
    auto begin = Clock::now();
    auto result = mail_engine::sync_account_mail(db, "other", std::nullopt, std::nullopt, context);
    if (!result) die(result.error());
    std::printf("%-8s %7.3f s   starred %s\n", "flags",
                std::chrono::duration<double>(Clock::now() - begin).count(),
                count(db, "SELECT COUNT(*) FROM messages WHERE json_extract(payload,'$.starred')=1")
                    .c_str());
  }

  // 50,000 stored rows: the account's older mail kept under folders the pass
  // does not visit, copied from the stored Inbox rows.
  const std::string stored = count(db, "SELECT COUNT(*) FROM messages");
  exec(db, "BEGIN");
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
               std::to_string(50'000 - std::stoi(stored)) +
               ") INSERT INTO messages(id,account,payload) SELECT 'old:'||i,'other',"
               "json_set(m.payload,'$.id','old:'||i,'$.remote.mailbox','Lists/'||(i%20),"
               "'$.remote.uid',i) FROM n JOIN (SELECT payload FROM messages LIMIT 1) m");
  exec(db, "COMMIT");
  pass(db, context, "+50k");
  run(kit + "reset " + env->user2() + " >/dev/null");
  return 0;
}
