/*
 * Provides a fixture for tests that run message actions against the kit's live IMAP server, plus a
 * TLS relay placed between the program and that server. For each client connection, ImapProxy
 * opens its own upstream connection and relays each tagged command with its full answer. It asks a
 * per-command rule whether to relay or drop, and can strip UIDPLUS from capability lines.
 * OtherMailbox holds the shared lock for the whole test, resets the second user's mailbox with the
 * kit script and opens a fresh store holding one account and its saved password. It also gives
 * helpers to append mail, inspect the server by subject and read stored records. Tests route an
 * action through the proxy with connect_options().
 */
#pragma once
// Message actions against the kit's Dovecot, as the second kit user
// (other@example.test), whose mailbox these tests reset. The synchronisation
// tests reset the same mailbox, so every test holds the same file lock for its
// whole run.
//
// ImapProxy stands between the program and Dovecot where a real server cannot
// be made to misbehave: it relays a session line by line to the real server
// and can drop the connection at a chosen command (before or after relaying
// it) or hide UIDPLUS from the capabilities. It presents the kit's own
// certificate, so the program verifies it as it verifies Dovecot.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mail_engine/account_sync.hpp"
#include "mail_engine/imap_session.hpp"
#include "testkit/scripted_server.hpp"
#include "mail_account/credentials.hpp"
#include "mail_account/mail_setup.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "mail_trash/account_session.hpp"
#include "mail_trash/engine_hooks.hpp"
#include "net/imap.hpp"
#include "net/tls_stream.hpp"
#include "platform/fake/fake_services.hpp"
#include "support/crypto.hpp"
#include "testkit/sql.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

#ifndef VELMORA_SOURCE_DIR
#error "VELMORA_SOURCE_DIR must name the source tree"
#endif

namespace velmora::testing {

// What the proxy does with one client command.
enum class ProxyStep {
  relay,            // pass it on and relay the whole answer
  drop,             // close the connection without passing it on
  relay_then_drop,  // pass it on, let the server finish, close without answering
};

class ImapProxy {
 public:
  using Rule = std::function<ProxyStep(const std::string& command)>;

  // server_ is declared last, so it is built after rule_, hide_uidplus_, upstream_port_ and log_,
  // which serve() reads from its connection handler.
  ImapProxy(const testkit::MailEnv& env, Rule rule, bool hide_uidplus = false)
      : rule_(std::move(rule)),
        hide_uidplus_(hide_uidplus),
        upstream_port_(static_cast<std::uint16_t>(env.imaps_port())),
        log_(std::make_shared<CommandLog>()),
        server_(
            ServerTls::modern, [this](Peer& peer) { serve(peer); },
            (env.dir() / "tls" / "server.crt").string(),
            (env.dir() / "tls" / "server.key").string()) {}

  // Connection settings that lead every account host to the proxy.
  mail_engine::ConnectOptions connect_options() const {
    // Every host name resolves to the proxy's loopback port, and the requested port is ignored.
    mail_engine::ConnectOptions options;
    const std::uint16_t port = server_.port();
    options.resolver = [port](const std::string&,
                              std::uint16_t) -> net::NetResult<std::vector<net::Endpoint>> {
      return std::vector<net::Endpoint>{*net::Endpoint::numeric("127.0.0.1", port)};
    };
    return options;
  }
  // Number of client connections accepted, so a test can tell whether an action connected at all.
  int connections() const { return server_.accepted(); }
  // The commands the program sent (without tags), in order.
  std::vector<std::string> commands() const { return log_->commands(); }

 private:
  void serve(Peer& peer) {
    // Each client gets its own upstream connection, made by host name to the kit's IMAPS port. If
    // that fails, the client is simply closed.
    auto upstream = net::TlsStream::connect("imap.velmora.test", upstream_port_);
    if (net::failed(upstream)) return;
    net::TlsStream& server = *std::get<0>(upstream);
    // The upstream greeting is passed on, with UIDPLUS removed when hidden, before any command is
    // read; it may be up to 1 MiB (1 << 20 bytes).
    auto greeting = server.read_line(1 << 20);
    if (net::failed(greeting) || !peer.write(edit(std::get<0>(greeting)) + "\r\n")) return;
    for (;;) {
      auto line = peer.read_line();
      if (!line) return;
      // The tag is the text before the first space. A line with no space logs an empty command and
      // uses the whole line as its tag.
      const std::size_t space = line->find(' ');
      const std::string tag = line->substr(0, space);
      const std::string command = space == std::string::npos ? "" : line->substr(space + 1);
      log_->add(command);
      // Without a rule every command is relayed. Every command is logged before the rule decides,
      // dropped ones included.
      const ProxyStep step = rule_ ? rule_(command) : ProxyStep::relay;
      if (step == ProxyStep::drop) return;
      // The answer is read in full even for relay_then_drop, so the server finishes the command
      // before the client loses its connection.
      if (net::failed(server.write_all(*line + "\r\n"))) return;
      auto answer = read_answer(server, tag);
      if (!answer || step == ProxyStep::relay_then_drop) return;
      if (!peer.write(*answer)) return;
    }
  }

  // Every line of the answer up to the tagged completion, literals included.
  std::optional<std::string> read_answer(net::TlsStream& server, const std::string& tag) {
    std::string out;
    for (;;) {
      // Each answer line may be up to 16 MiB (1 << 24 bytes).
      auto line = server.read_line(1 << 24);
      if (net::failed(line)) return std::nullopt;
      std::string text = std::get<0>(line);
      // Whether the answer is complete is decided from the first line only, before any literal is
      // appended.
      const bool tagged = text.starts_with(tag + " ");
      std::string whole;
      // A line ending in {n} announces n bytes of literal data, which are read along with the rest
      // of the line; that rest may announce another literal. For example, "* 1 FETCH (BODY[] {5}"
      // reads 5 bytes and then the line ")".
      while (text.ends_with("}") && text.rfind('{') != std::string::npos) {
        const std::size_t open = text.rfind('{');
        std::size_t size = 0;
        auto [end, error] =
            std::from_chars(text.data() + open + 1, text.data() + text.size() - 1, size);
        // A brace group that is not a plain decimal count ends the scan, and the line is kept as
        // ordinary text.
        if (error != std::errc() || end != text.data() + text.size() - 1) break;
        auto data = server.read_exact(size);
        auto rest = server.read_line(1 << 24);
        if (net::failed(data) || net::failed(rest)) return std::nullopt;
        whole += text + "\r\n" + std::get<0>(data);
        text = std::get<0>(rest);
      }
      whole += text;
      // edit() sees the joined text with its literals, and every relayed line gets its CRLF back.
      out += edit(whole) + "\r\n";
      if (tagged) return out;
    }
  }

  std::string edit(std::string line) const {
    // Only lines containing CAPABILITY are changed, and only when hiding is on.
    if (!hide_uidplus_ || line.find("CAPABILITY") == std::string::npos) return line;
    // Removes each " UIDPLUS", which is 8 characters with its leading space, and searches again
    // until none is left.
    for (std::size_t at; (at = line.find(" UIDPLUS")) != std::string::npos;) line.erase(at, 8);
    return line;
  }

  Rule rule_;
  bool hide_uidplus_;
  std::uint16_t upstream_port_;
  std::shared_ptr<CommandLog> log_;
  ScriptedServer server_;
};

// Id of the single account row each test inserts into its fresh store.
inline constexpr const char* kOtherAccount = "live:other-actions";

class OtherMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // English texts are switched on, so the error messages the tests compare are in English;
    // TearDown switches them off again.
    ui_language::UI_LANGUAGE_ENGLISH.store(true);
    // flock blocks until no other test process holds the lock. The lock is released when TearDown
    // closes the descriptor.
    lock_fd_ = ::open("/tmp/velmora-other-mailbox.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    auto env = testkit::load_mailenv();
    if (!env) GTEST_FAIL() << "test servers are not running (MAILENV_ENV)";
    env_ = *env;
    setup_.email = env_.user2();
    setup_.provider = "Velmora test kit";
    setup_.source = "tests";
    // Incoming and outgoing servers both log in as the second kit user, on the kit's IMAPS and
    // submission ports.
    setup_.incoming = {{"imap", "imap.velmora.test", static_cast<std::uint16_t>(env_.imaps_port()),
                        env_.user2(), "password"}};
    setup_.outgoing = {"smtp", "smtp.velmora.test",
                       static_cast<std::uint16_t>(env_.submissions_port()), env_.user2(),
                       "password"};
    // Resets the second user's mailbox with the kit script, discarding its output. A non-zero exit
    // fails the setup.
    const std::string command = "MAILENV_DIR='" + env_.dir().string() +
                                "' '" VELMORA_SOURCE_DIR "/tests/servers/mailenv.sh' reset " +
                                env_.user2() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // The store file lives in a per-test temporary directory, so each test starts from an empty
    // store.
    db_path_ = dir_ / "mail.sqlite3";
    auto db = mail_store::open_mail_store(db_path_);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(db).value();
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db_.handle(), "INSERT INTO accounts(id,email,setup) VALUES(?1,?2,?3)",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    const std::string setup_text = mail_account::serialize_mail_setup(setup_);
    // The constant id is bound without copying, while the email and setup text are copied by
    // SQLite (SQLITE_TRANSIENT).
    sqlite3_bind_text(stmt, 1, kOtherAccount, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, setup_.email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, setup_text.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    auto key = mail_account::credential_entry_name(setup_);
    ASSERT_TRUE(key.ok());
    // The password is saved under the name derived from setup_, so actions given context_ find it
    // as the program would.
    ASSERT_TRUE(mail_account::save_account_password(&credentials_, *key, env_.password2()));
    context_.credentials = &credentials_;
  }
  void TearDown() override {
    ui_language::UI_LANGUAGE_ENGLISH.store(false);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // A fresh unique subject for this test run.
  static std::string subject(const std::string& what) {
    // Eight characters of a random UUID keep subjects distinct between runs, because records and
    // server messages are found by subject.
    return "Velmora " + what + " " + crypto::uuid_v4().substr(0, 8);
  }

  mail_engine::ImapSession session() {
    // Connects straight to the kit server, not through a proxy. A failed connection is reported as
    // a test failure.
    auto s = mail_engine::connect_imap_session(setup_, env_.password2());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return std::move(s).value();
  }

  // A plain message with a fresh Message-ID.
  std::string message(const std::string& subject_text) const {
    return "From: Nina News <nina@elsewhere.test>\r\nTo: " + setup_.email +
           "\r\nSubject: " + subject_text +
           "\r\nDate: Mon, 06 May 2030 10:00:00 +0000\r\nMessage-ID: <" + crypto::uuid_v4() +
           "@elsewhere.test>\r\n\r\nHello.\r\n";
  }
  void append_raw(const std::string& mailbox, const std::string& bytes,
                  const std::string& flags = "()") {
    auto s = session();
    net::imap::Command command("APPEND");
    // APPEND with the mailbox, the flag list as a raw atom (an empty list by default) and the
    // message as a literal. A failure is reported but does not stop the test.
    command.astring(mailbox).atom(flags).literal(bytes);
    EXPECT_FALSE(net::failed(s.run_ok(command)));
    s.logout();
  }
  void append(const std::string& mailbox, const std::string& subject_text,
              const std::string& flags = "()") {
    append_raw(mailbox, message(subject_text), flags);
  }

  // UID → flags of the messages with this subject in a mailbox.
  std::map<std::uint32_t, std::vector<std::string>> on_server(const std::string& mailbox,
                                                              const std::string& subject_text) {
    std::map<std::uint32_t, std::vector<std::string>> out;
    auto s = session();
    // EXAMINE opens the mailbox read-only before the UID search.
    EXPECT_FALSE(net::failed(s.examine(mailbox)));
    net::imap::Command search("UID");
    // UID SEARCH on the Subject header; each found UID is then fetched on its own for its flags.
    search.atom("SEARCH").atom("HEADER").atom("Subject").astring(subject_text);
    auto found = s.run_ok(search);
    EXPECT_FALSE(net::failed(found));
    if (net::failed(found)) return out;
    for (const auto& r : std::get<0>(found).untagged) {
      for (std::uint32_t uid :
           net::imap::search_numbers(r).value_or(std::vector<std::uint32_t>{})) {
        net::imap::Command fetch("UID");
        fetch.atom("FETCH").atom(std::to_string(uid)).atom("(UID FLAGS)");
        auto flags = s.run_ok(fetch);
        EXPECT_FALSE(net::failed(flags));
        if (net::failed(flags)) continue;
        for (const auto& f : std::get<0>(flags).untagged) {
          auto data = net::imap::fetch_data(f);
          // Only fetch data for the requested UID is used. A found UID whose fetch carries no
          // FLAGS still gets an empty entry.
          if (!data || data->uid() != uid) continue;
          auto& list = out[uid];
          if (const auto* v = data->find("FLAGS")) {
            for (const auto& flag : v->items) list.push_back(flag.text);
          }
        }
      }
    }
    s.logout();
    return out;
  }

  // Runs the program's account synchronisation with the trash neighbour hooks, passing folder on
  // as given.
  Result<json::OrderedJson> sync(std::optional<std::string> folder = std::nullopt) {
    mail_engine::SyncContext context;
    context.credentials = &credentials_;
    context.neighbours = mail_trash::sync_neighbours();
    return mail_engine::sync_account_mail(db_, kOtherAccount, folder, std::nullopt, context);
  }

  void sql(const std::string& text) { testkit::run_sql(db_.handle(), text); }
  // The stored records with this subject.
  std::vector<json::Json> records(const std::string& subject_text) {
    std::vector<json::Json> out;
    sqlite3_stmt* stmt = nullptr;
    // Matches stored payloads on their subject through json_extract. If preparing fails, an empty
    // list is returned, and record() then reports it as a size mismatch.
    if (sqlite3_prepare_v2(
            db_.handle(), "SELECT payload FROM messages WHERE json_extract(payload,'$.subject')=?1",
            -1, &stmt, nullptr) != SQLITE_OK) {
      return out;
    }
    sqlite3_bind_text(stmt, 1, subject_text.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back(json::Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // The one stored record with this subject (fails the test otherwise).
  json::Json record(const std::string& subject_text) {
    auto all = records(subject_text);
    EXPECT_EQ(all.size(), 1u) << subject_text;
    // When the size check fails with several matches, the first record is still returned.
    return all.empty() ? json::Json() : all.front();
  }

  // Stays -1 until SetUp opens the lock file, so TearDown closes only a descriptor that was really
  // opened.
  int lock_fd_ = -1;
  testkit::MailEnv env_;
  mail_account::MailSetup setup_;
  // Declared before db_, so the temporary directory is destroyed after the store connection that
  // uses its file.
  testkit::TempDir dir_;
  std::filesystem::path db_path_;
  mail_store::Connection db_;
  platform::fake::MemoryCredentialStore credentials_;
  // Points at credentials_, which is declared just before it and so outlives it.
  mail_trash::ActionContext context_;
};

}  // namespace velmora::testing
