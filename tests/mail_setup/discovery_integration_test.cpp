// Discovery against the test kit: dnsmasq answers the MX query (read from the
// system resolver configuration of the test namespace), the kit's HTTPS server
// serves the autoconfiguration documents (reached through curl's CONNECT_TO
// map, since it listens on 8443 rather than 443), and scripted TLS servers
// with the kit's certificate play the redirecting peers.
//
// The kit's HTTPS server is shared and the first two source paths are fixed,
// so every scenario that writes them runs inside one test, one after another.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "testkit/scripted_server.hpp"
#include "mail_setup/discovery.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptedServer;
using testing::ServerTls;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// This is the English error text for a search in which no source gives a usable setup. Most of the
// scenarios below expect it.
const std::string kNothing =
    "No SSL/TLS configuration was found for this domain. You can enter the servers manually.";

// Reads a fixture by name from the directory that the MAIL_SETUP_FIXTURES macro names.
std::string fixture(const std::string& name) {
  return testkit::read_file(std::string(MAIL_SETUP_FIXTURES) + "/" + name);
}

// A usable document for any address (imap.velmora.test / smtp.velmora.test).
std::string usable(const std::string& display = "Kit") {
  // The display name is pasted in unescaped. Each scenario can then tell, from the provider alone,
  // which source answered.
  return "<clientConfig><emailProvider><displayName>" + display +
         "</displayName><incomingServer type=\"imap\"><hostname>imap.velmora.test</hostname>"
         "<port>993</port><socketType>SSL</socketType><username>%EMAILADDRESS%</username>"
         "<authentication>password-cleartext</authentication></incomingServer>"
         "<outgoingServer type=\"smtp\"><hostname>smtp.velmora.test</hostname><port>465</port>"
         "<socketType>SSL</socketType><username>%EMAILADDRESS%</username>"
         "<authentication>password-cleartext</authentication></outgoingServer>"
         "</emailProvider></clientConfig>";
}

// This is one request from the HTTPS server's JSON log: the host, the path with its query, and the
// status code, which stays 0 if the log leaves it out.
struct Request {
  std::string host;
  std::string path;
  int status = 0;
};

// Files written through serve_file are recorded and removed after each test, so later tests on the
// shared server do not find them.
class DiscoveryIntegration : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH.store(true); }
  void TearDown() override {
    ui_language::UI_LANGUAGE_ENGLISH.store(false);
    // Removal ignores files that are already gone, because this overload of fs::remove returns
    // false instead of throwing.
    for (const fs::path& p : written_) fs::remove(p);
  }

  // Options that send the autoconfig host, mail.example.test and the
  // database host ("localhost") to the kit's HTTPS server.
  DiscoveryOptions kit_options(const testkit::MailEnv& env) {
    const std::string to = ":443:127.0.0.1:" + std::to_string(env.https_port());
    DiscoveryOptions o;
    // The database source is then fetched from localhost, which is mapped to the kit like the
    // other two hosts.
    o.database_host = "localhost";
    o.connect_to = {"autoconfig.example.test" + to, "mail.example.test" + to, "localhost" + to};
    return o;
  }

  void serve_file(const testkit::MailEnv& env, const std::string& path, const std::string& body) {
    // The leading '/' is dropped because joining an absolute path with '/' would replace the web
    // root instead of extending it.
    const fs::path file = fs::path(env.get("MAILENV_WWW")) / path.substr(1);
    fs::create_directories(file.parent_path());
    testkit::write_file(file, body);
    // The file is remembered so that TearDown deletes it even if the test stops early.
    written_.push_back(file);
  }
  void remove_file(const testkit::MailEnv& env, const std::string& path) {
    // Removal is immediate and not undone. Later scenarios in the same test then see a 404 for
    // this path.
    fs::remove(fs::path(env.get("MAILENV_WWW")) / path.substr(1));
  }

  // Requests the kit's HTTPS server logged since mark().
  void mark(const testkit::MailEnv& env) {
    std::error_code ec;
    // The current size of the log is the offset where new requests start. If the log cannot be
    // sized, for example because it does not exist yet, the offset is 0 and every line counts.
    log_mark_ = fs::file_size(env.get("MAILENV_HTTPS_LOG"), ec);
    if (ec) log_mark_ = 0;
  }
  std::vector<Request> requests(const testkit::MailEnv& env, const std::string& host_filter) {
    std::ifstream in(env.get("MAILENV_HTTPS_LOG"), std::ios::binary);
    // Only lines written after mark() are read.
    in.seekg(static_cast<std::streamoff>(log_mark_));
    std::vector<Request> out;
    std::string line;
    while (std::getline(in, line)) {
      // Each line is one JSON record. Lines that do not parse, or that have no "path", are
      // skipped.
      auto parsed = json::parse_strict(line);
      auto* record = std::get_if<json::Json>(&parsed);
      if (!record || !record->contains("path")) continue;
      Request r{record->value("host", ""), record->value("path", ""), record->value("status", 0)};
      // Only requests to the given host are returned. Requests to other sources do not disturb the
      // counts.
      if (r.host == host_filter) out.push_back(r);
    }
    return out;
  }

  std::vector<fs::path> written_;
  std::uintmax_t log_mark_ = 0;
};

// The first step asks the system resolver for MX records and matches them against the profile's
// exchangers. A match returns the built-in profile without fetching any document.
TEST_F(DiscoveryIntegration, MxRecordsFromTheSystemResolver) {
  VELMORA_REQUIRE_MAILENV(env);
  auto exchangers = query_mx_hosts("example.test");
  ASSERT_TRUE(exchangers);
  EXPECT_EQ(*exchangers, (std::vector<std::string>{"mail.example.test", "backup-mx.example.test"}));
  // A domain with no MX answer gives no list.
  EXPECT_FALSE(query_mx_hosts("nosuch.test"));

  // One of the profile's exchangers in the list: the built-in profile, for
  // the trimmed address with its letter case.
  DiscoveryOptions options;
  options.profile_mx_hosts = {"backup-mx.example.test"};
  // The database host is never reached, because the MX match ends the search first.
  options.database_host = "nodb.velmora.test";
  // Surrounding whitespace, including the trailing newline, is trimmed, while the capitals are
  // kept.
  auto found = discover_account_settings(" Tester@Example.TEST\n", options);
  ASSERT_TRUE(found) << found.error();
  // The result equals the built-in profile built for the trimmed address, with nothing changed by
  // discovery.
  EXPECT_EQ(*found, hostinger_profile("Tester@Example.TEST"));
  EXPECT_EQ(found->source, "Rekordy MX domeny · profil Hostinger");
}

TEST_F(DiscoveryIntegration, UnansweredMxQueryStillTriesTheDocuments) {
  VELMORA_REQUIRE_MAILENV(env);
  // A name server that never answers.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 from the value-initialised address lets the system choose a free port, and getsockname
  // reads back which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

  DiscoveryOptions options = kit_options(env);
  // MX queries go to the silent socket. The document sources still go to the kit.
  options.dns_servers = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // A database document for the domain, so a setup can still be found once the MX query has timed
  // out.
  serve_file(env, "/v1.1/mx-timeout.test", usable("After the time-out"));
  const auto started = Clock::now();
  auto found = discover_account_settings("user@mx-timeout.test", options);
  const auto took = Clock::now() - started;
  ::close(silent);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->provider, "After the time-out");
  // The answer comes from the database source, which shows that the time-out did not stop the
  // search.
  EXPECT_EQ(found->source, "https://localhost/v1.1/mx-timeout.test");
  // Two tries of 3 s each, then the documents.
  EXPECT_GE(took, 5500ms);
  // At least 5.5 s allows for two 3-second tries with some slack, and 20 s bounds the wait from
  // above.
  EXPECT_LT(took, 20s);
}

// The sources are tried in order: the autoconfig host with the address query, the well-known path
// on the domain's host, then the database on localhost without a query. Each scenario writes and
// removes its files, so the next one starts from a known state.
TEST_F(DiscoveryIntegration, SourcesInOrderAndWhatEachSkips) {
  VELMORA_REQUIRE_MAILENV(env);
  const DiscoveryOptions options = kit_options(env);
  const std::string source1 = "/mail/config-v1.1.xml";
  const std::string source2 = "/.well-known/autoconfig/mail/config-v1.1.xml";
  const std::string source3 = "/v1.1/example.test";

  {
    SCOPED_TRACE("a usable document at source 1 ends the search");
    // Source 1 serves the fixture, and the database file is present too, so that the test can show
    // it is never asked.
    serve_file(env, source1, fixture("extra-elements.xml"));
    serve_file(env, source3, usable("never read"));
    mark(env);
    auto found = discover_account_settings(" Tester+x@Example.test\n", options);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->email, "Tester+x@Example.test");
    EXPECT_EQ(found->provider, "Example Mail");
    EXPECT_EQ(found->source, "https://autoconfig.example.test/mail/config-v1.1.xml");
    EXPECT_EQ(found->incoming[0].hostname, "imap.example.test");
    auto sent = requests(env, "autoconfig.example.test");
    ASSERT_EQ(sent.size(), 1u);
    // The address is trimmed and keeps its case, with '+' sent as %2B and '@' as %40 in the
    // emailaddress query.
    EXPECT_EQ(sent[0].path, source1 + "?emailaddress=Tester%2Bx%40Example.test");
    // No request reached the database host, so the search ended at source 1.
    EXPECT_TRUE(requests(env, "localhost").empty());
  }
  {
    SCOPED_TRACE("404 at source 1: the database, without the query");
    // With source 1 gone, the autoconfig host answers 404 and the search moves on.
    remove_file(env, source1);
    serve_file(env, source3, usable("From the database"));
    mark(env);
    auto found = discover_account_settings("tester@example.test", options);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->provider, "From the database");
    EXPECT_EQ(found->source, "https://localhost/v1.1/example.test");
    auto first = requests(env, "autoconfig.example.test");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, 404);
    auto database = requests(env, "localhost");
    ASSERT_EQ(database.size(), 1u);
    // The database request carries no emailaddress query, only the domain path.
    EXPECT_EQ(database[0].path, source3);
  }
  {
    SCOPED_TRACE("documents that give nothing are passed over");
    // Each body is refused or yields nothing. The search then goes on to the next source and ends
    // with kNothing rather than with another error.
    const std::vector<std::pair<const char*, std::string>> skipped = {
        {"unknown entity", fixture("unknown-entity.xml")},
        {"STARTTLS only",
         fixture("starttls-first.xml").substr(0, 0) +
             "<c><emailProvider><incomingServer type=\"imap\"><hostname>imap.example.test"
             "</hostname><port>143</port><socketType>STARTTLS</socketType><username>u"
             "</username><authentication>plain</authentication></incomingServer>"
             "</emailProvider></c>"},
        // Nested far deeper than any configuration, under the size limit: it
        // once overflowed the stack and ended the program.
        {"23,000 nested elements",
         [] {
           // 23,000 levels below the provider make a body far deeper than the depth limit that the
           // reader enforces.
           std::string deep = "<clientConfig><emailProvider>";
           for (int i = 0; i < 23'000; ++i) deep += "<n>";
           for (int i = 0; i < 23'000; ++i) deep += "</n>";
           return deep + "</emailProvider></clientConfig>";
         }()},
        {"one byte over the limit",
         usable() + "<!--" + std::string(kMaxAutoconfigBytes + 1 - usable().size() - 7, ' ') +
             "-->"},
    };
    for (const auto& [why, body] : skipped) {
      SCOPED_TRACE(why);
      // Source 1 and the database get the same body, so neither can supply a setup.
      serve_file(env, source1, body);
      serve_file(env, source3, body);
      EXPECT_EQ(discover_account_settings("tester@example.test", options).error(), kNothing);
    }
    // A forced error status with a usable body.
    serve_file(env, source1, usable("error status"));
    // A status file next to the document makes the kit's server answer 503 while still sending the
    // usable body.
    serve_file(env, source1 + ".__status__", "503");
    // The database source is gone, so a setup could only come from reading the 503 body.
    remove_file(env, source3);
    // The 503 body is not read, so the search ends with kNothing.
    EXPECT_EQ(discover_account_settings("tester@example.test", options).error(), kNothing);
    // The status file is removed so that later scenarios get normal statuses again.
    remove_file(env, source1 + ".__status__");
  }
  {
    SCOPED_TRACE("exactly the limit is read");
    const std::string body =
        usable("At the limit") + "<!--" +
        std::string(kMaxAutoconfigBytes - usable("At the limit").size() - 7, ' ') + "-->";
    // The length is the usable document's size + 4 for "<!--" + the padding + 3 for "-->". Since
    // the padding is the limit minus that size minus 7, the total is exactly kMaxAutoconfigBytes.
    // The skipped case above adds 1 to the padding, giving one byte over.
    ASSERT_EQ(body.size(), kMaxAutoconfigBytes);
    serve_file(env, source1, body);
    auto found = discover_account_settings("tester@example.test", options);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->provider, "At the limit");
    remove_file(env, source1);
  }
  {
    SCOPED_TRACE("source 2, with the query");
    serve_file(env, source2, usable("Well known"));
    mark(env);
    // The domain here is mail.example.test, so source 1 goes to a host that has no mapping, and
    // the well-known path on mail.example.test answers.
    auto found = discover_account_settings("user@mail.example.test", options);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->source,
              "https://mail.example.test/.well-known/autoconfig/mail/config-v1.1.xml");
    auto sent = requests(env, "mail.example.test");
    ASSERT_EQ(sent.size(), 1u);
    // The query goes to the well-known source as well, with '@' encoded as %40.
    EXPECT_EQ(sent[0].path, source2 + "?emailaddress=user%40mail.example.test");
    remove_file(env, source2);
  }
  {
    SCOPED_TRACE("a source that is not a URL ends the search at once");
    DiscoveryOptions bad = options;
    // A space in the database host makes its URL invalid. The search ends with that error instead
    // of kNothing.
    bad.database_host = "bad host";
    EXPECT_EQ(discover_account_settings("tester@example.test", bad).error(),
              "Invalid configuration URL.");
  }
}

// ---------------------------------------------------------------- redirects

// One HTTP/1.1 answer per connection; records each request line.
struct HttpPeer {
  // The list and the mutex are held by shared pointers because the script lambda is copied into
  // the server and runs on its thread, while the test reads the same list.
  std::shared_ptr<std::vector<std::string>> requests = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  ScriptedServer::Script script(std::string response) {
    // Each connection reads one request and records its first line, then writes the fixed response
    // once.
    return [requests = requests, mutex = mutex, response](Peer& peer) {
      auto first = peer.read_line();
      if (!first) return;
      // The header lines are drained up to the blank line, so the response follows a complete
      // request.
      while (auto line = peer.read_line()) {
        if (line->empty()) break;
      }
      {
        // Connections run on the server's threads, so each push is done under the shared mutex.
        std::lock_guard lock(*mutex);
        requests->push_back(*first);
      }
      peer.write(response);
    };
  }
  // The size is read under the same lock as the writes.
  std::size_t count() {
    std::lock_guard lock(*mutex);
    return requests->size();
  }
};

// This is a 302 with an empty body and Connection: close, so the client must make a new connection
// to follow it.
std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A redirect is followed only to https. The source reported is still the first URL, and a chain of
// redirects is cut off.
TEST_F(DiscoveryIntegration, RedirectsStayOnHttps) {
  VELMORA_REQUIRE_MAILENV(env);
  const std::string cert = (env.dir() / "tls" / "server.crt").string();
  const std::string key = (env.dir() / "tls" / "server.key").string();

  // A plain-HTTP peer that would hand out a usable document.
  HttpPeer plain_peer;
  const std::string doc = usable("Injected");
  // This plain-text server would hand out a usable document. It counts its connections so a test
  // can show none was made.
  ScriptedServer plain(ServerTls::none, plain_peer.script("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                          std::to_string(doc.size()) +
                                                          "\r\nConnection: close\r\n\r\n" + doc));

  auto options_for = [&](std::uint16_t port) {
    DiscoveryOptions o;
    o.database_host = "nodb.velmora.test";
    // The autoconfig host goes to the scripted HTTPS peer, and localhost to the kit.
    o.connect_to = {"autoconfig.example.test:443:127.0.0.1:" + std::to_string(port),
                    "localhost:443:127.0.0.1:" + std::to_string(env.https_port())};
    return o;
  };

  {
    SCOPED_TRACE("to http: not followed");
    HttpPeer peer;
    ScriptedServer https(
        ServerTls::modern,
        peer.script(redirect_to("http://127.0.0.1:" + std::to_string(plain.port()) +
                                "/mail/config-v1.1.xml")),
        cert, key);
    EXPECT_EQ(discover_account_settings("tester@example.test", options_for(https.port())).error(),
              kNothing);
    // The first request was made and its http redirect was refused.
    EXPECT_EQ(peer.count(), 1u);
    // No connection ever reached the plain server.
    EXPECT_EQ(plain.accepted(), 0);
  }
  {
    SCOPED_TRACE("to https: followed; the source stays the first address");
    // The random name gives each run a new path on the shared server.
    const std::string name = "/redirected-" + crypto::uuid_v4() + ".xml";
    serve_file(env, name, usable("Redirected"));
    HttpPeer peer;
    ScriptedServer https(ServerTls::modern, peer.script(redirect_to("https://localhost" + name)),
                         cert, key);
    auto found = discover_account_settings("tester@example.test", options_for(https.port()));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->provider, "Redirected");
    // Only the document came from the redirected address; the source still names the first URL.
    EXPECT_EQ(found->source, "https://autoconfig.example.test/mail/config-v1.1.xml");
  }
  {
    SCOPED_TRACE("more than three redirects");
    HttpPeer peer;
    // The peer redirects every request back to the same URL.
    ScriptedServer https(
        ServerTls::modern,
        peer.script(redirect_to("https://autoconfig.example.test/mail/config-v1.1.xml")), cert,
        key);
    EXPECT_EQ(discover_account_settings("tester@example.test", options_for(https.port())).error(),
              kNothing);
    // Four requests reach the peer: the first and three followed redirects. The fourth Location is
    // not followed, and the search ends with kNothing.
    EXPECT_EQ(peer.count(), 4u);
  }
}

}  // namespace
}  // namespace velmora::mail_setup
