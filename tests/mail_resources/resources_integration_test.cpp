// Remote images and sender avatars over real HTTPS on loopback: the test
// kit's file server for ordinary answers, and a scripted HTTPS server (the
// kit's certificate) for redirects, stalls and odd heads. Runs inside
// testns.sh, where the test names resolve to 127.0.0.1 and the test CA is
// trusted. Only the address policy (loopback allowed) and the port are
// replaced; everything else is the product's own path.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "images.hpp"
#include "mail_resources/commands.hpp"
#include "testkit/scripted_server.hpp"
#include "mail_resources/remote_image.hpp"
#include "mail_resources/sender_avatar.hpp"
#include "mail_store/database.hpp"
#include "support/crypto.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_resources {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Peer;
using velmora::testing::ScriptedServer;
using velmora::testing::ServerTls;
using Steady = std::chrono::steady_clock;

bool loopback(const IpAddress& a) {
  // IPv4 loopback is any address in 127/8; for IPv6 only ::1 counts.
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(a.bytes, a.bytes + 16, kLoopback);
}

FetchOptions loopback_options(std::uint16_t port) {
  FetchOptions options;
  // Loopback is allowed on top of what is_public_address accepts, and the port is replaced; every
  // other option keeps its default.
  options.address_allowed = [](const IpAddress& a) { return loopback(a) || is_public_address(a); };
  options.port = port;
  return options;
}

// Turns a result into one string, such as "error Unsupported image format.", so success and
// failure compare in one EXPECT_EQ.
std::string text_of(const Result<std::string>& r) { return r.ok() ? *r : "error " + r.error(); }

std::string png_url(const std::string& bytes) {
  return "data:image/png;base64," + crypto::base64_encode(bytes);
}

// ---------------------------------------------------------------- scripted HTTPS

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // Returns the first header with the given lower-case name, or an empty string when it is absent,
  // so a missing header and an empty one look the same.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
};

// Writes one complete response marked Connection: close. Without a Content-Length, the body ends
// only when the connection closes.
void respond(Peer& peer, int status, const std::string& body,
             const std::vector<std::string>& headers = {}, bool length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + body;
  peer.write(out);
}

// One request per connection; `handle` answers it.
class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Peer&)>;
  // Serves TLS with the kit's certificate and key, which the test CA trusts; address chooses the
  // loopback address to listen on.
  HttpServer(const testkit::MailEnv& env, Handler handle, const std::string& address = "127.0.0.1")
      : handle_(std::move(handle)),
        server_(
            ServerTls::modern, [this](Peer& peer) { serve(peer); },
            (env.dir() / "tls" / "server.crt").string(),
            (env.dir() / "tls" / "server.key").string(), address) {}

  std::uint16_t port() const { return server_.port(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.path);
    return out;
  }

 private:
  // Splits the request line at its first two spaces into method and path, then reads headers up to
  // a blank line, lower-casing names and stripping leading spaces from values.
  void serve(Peer& peer) {
    auto line = peer.read_line();
    if (!line) return;
    Request request;
    const auto first = line->find(' ');
    const auto second = line->find(' ', first + 1);
    request.method = line->substr(0, first);
    request.path = line->substr(first + 1, second - first - 1);
    for (;;) {
      auto header = peer.read_line();
      if (!header || header->empty()) break;
      const auto colon = header->find(':');
      std::string name = header->substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = header->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(name, value);
    }
    {
      // The request is recorded before the handler runs, so requests that stall or get no answer
      // are still counted.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handle_(request, peer);
  }

  Handler handle_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  ScriptedServer server_;  // last: its threads stop before the rest goes
};

// Keeps writing one byte at a time until the client goes away (at most 10 s).
void drip(Peer& peer, std::chrono::milliseconds every) {
  // The write result is checked before each sleep, so the loop stops within one interval of the
  // client closing.
  const auto end = Steady::now() + 10s;
  while (Steady::now() < end && peer.write("x")) std::this_thread::sleep_for(every);
}

class RemoteImages : public ::testing::Test {
 protected:
  // Error texts are compared in English; TearDown clears the flag again for later tests.
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH = true; }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH = false; }
};

// ---------------------------------------------------------------- the kit's server

class KitImages : public RemoteImages {
 protected:
  void SetUp() override {
    RemoteImages::SetUp();
    auto env = testkit::load_mailenv();
    ASSERT_TRUE(env) << "test servers are not running (MAILENV_ENV)";
    env_ = *env;
    // A folder per process id keeps concurrent runs apart in the kit's shared www root.
    folder_ = "velmora-resources-" + std::to_string(::getpid());
    root_ = env_.dir() / "www" / folder_;
    std::filesystem::create_directories(root_ / "dir");
  }
  void TearDown() override {
    // Uses the error-code overload so a failed cleanup cannot throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    RemoteImages::TearDown();
  }
  void put(const std::string& name, const std::string& bytes) {
    testkit::write_file(root_ / name, bytes);
  }
  std::string url(const std::string& name) {
    return "https://mail.example.test/" + folder_ + "/" + name;
  }
  Result<std::string> get(const std::string& name, bool icons = false,
                          std::size_t limit = kMailImageLimit) {
    // Fetches through the kit's HTTPS port with a 10 s deadline; icons decides whether an .ico
    // file is accepted.
    return fetch_remote_image(url(name), limit, Steady::now() + 10s, icons,
                              loopback_options(static_cast<std::uint16_t>(env_.https_port())));
  }

  testkit::MailEnv env_;
  std::string folder_;
  std::filesystem::path root_;
};

TEST_F(KitImages, ImagesAreRecognisedByTheirBytesNotTheirContentType) {
  const std::string png = testing::png_bytes(300);
  put("a.png", png);
  // The same PNG bytes under an .html name give the same data URL, because the type comes from the
  // bytes.
  put("png-as-page.html", png);
  put("jpeg.bin", "\xFF\xD8\xFF");
  put("drawing.png", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>");
  put("bitmap.png", std::string("BM\x3A\0\0\0\0\0\0\0\x36\0\0\0", 14) + std::string(40, '\0'));
  put("icon.ico", testing::valid_ico());

  EXPECT_EQ(text_of(get("a.png")), png_url(png));
  EXPECT_EQ(text_of(get("png-as-page.html")), png_url(png));
  EXPECT_EQ(text_of(get("jpeg.bin")), "data:image/jpeg;base64,/9j/");
  // SVG text, a BMP header and an icon are refused as mail images; the icon is accepted only when
  // icons is true.
  EXPECT_EQ(text_of(get("drawing.png")), "error Unsupported image format.");
  EXPECT_EQ(text_of(get("bitmap.png")), "error Unsupported image format.");
  EXPECT_EQ(text_of(get("icon.ico")), "error Unsupported image format.");
  EXPECT_EQ(text_of(get("icon.ico", true)),
            "data:image/x-icon;base64," + crypto::base64_encode(testing::valid_ico()));
}

TEST_F(KitImages, StatusesAndTheSizeLimit) {
  put("busy.png", testing::png_bytes());
  // The test relies on the kit answering busy.png with the status in this side file; that status,
  // like a missing file, gives the "did not provide" error.
  put("busy.png.__status__", "503");
  put("limit.png", testing::png_bytes(kMailImageLimit));
  put("over.png", testing::png_bytes(kMailImageLimit + 1));
  put("dir/index.png", testing::png_bytes());

  EXPECT_EQ(text_of(get("missing.png")), "error The server did not provide the image.");
  EXPECT_EQ(text_of(get("busy.png")), "error The server did not provide the image.");
  // Exactly the limit is accepted. Base64 turns n bytes into (n + 2) / 3 × 4 characters; for
  // example, 300 bytes become 400.
  EXPECT_EQ(get("limit.png").value().size(),
            std::string("data:image/png;base64,").size() + (kMailImageLimit + 2) / 3 * 4);
  EXPECT_EQ(text_of(get("over.png")), "error The image exceeds the size limit.");
  // The kit answers a folder without its slash with a redirect to it; the
  // listing that follows is a page, not an image.
  EXPECT_EQ(text_of(get("dir")), "error Unsupported image format.");
}

TEST_F(KitImages, TheProductPolicyRefusesTheLoopbackServer) {
  put("a.png", testing::png_bytes());
  // A default FetchOptions keeps the product's address policy, which refuses the loopback server.
  FetchOptions product_policy;
  product_policy.port = static_cast<std::uint16_t>(env_.https_port());
  auto refused =
      fetch_remote_image(url("a.png"), kMailImageLimit, Steady::now() + 5s, false, product_policy);
  EXPECT_EQ(text_of(refused), "error This image URL is unavailable.");
}

TEST_F(KitImages, TheCommandAnswersADataUrl) {
  put("a.png", testing::png_bytes(100));
  Runtime runtime;
  // fetch_mail_image answers through the reply callback; the promise carries that answer back to
  // the test thread.
  std::promise<std::string> answer;
  fetch_mail_image(runtime, url("a.png"),
                   core::Reply("fetch_mail_image",
                               [&](core::Answer a) {
                                 // A success is written as ordered JSON, so the expected text is
                                 // the data URL in quotes.
                                 answer.set_value(a.ok() ? json::write_ordered(a.value())
                                                         : "error " + a.error());
                               }),
                   loopback_options(static_cast<std::uint16_t>(env_.https_port())));
  EXPECT_EQ(answer.get_future().get(), "\"" + png_url(testing::png_bytes(100)) + "\"");
}

// ---------------------------------------------------------------- scripted answers

class ScriptedImages : public RemoteImages {
 protected:
  void SetUp() override {
    RemoteImages::SetUp();
    auto env = testkit::load_mailenv();
    ASSERT_TRUE(env) << "test servers are not running (MAILENV_ENV)";
    env_ = *env;
  }
  Result<std::string> get(const HttpServer& server, const std::string& path,
                          Steady::duration time = 10s, std::size_t limit = kMailImageLimit) {
    return fetch_remote_image("https://mail.example.test" + path, limit, Steady::now() + time,
                              false, loopback_options(server.port()));
  }
  testkit::MailEnv env_;
  const std::string png_ = testing::png_bytes(80);
};

TEST_F(ScriptedImages, RequestsCarryOnlyTheFixedHeaders) {
  HttpServer server(env_, [&](const Request&, Peer& peer) { respond(peer, 200, png_); });
  ASSERT_TRUE(get(server, "/a.png?x=1").ok());
  ASSERT_EQ(server.requests().size(), 1u);
  const Request r = server.requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/a.png?x=1");
  EXPECT_EQ(r.header("user-agent"), "Velmora/0.1");
  EXPECT_EQ(r.header("accept"), "image/png,image/jpeg,image/gif,image/webp");
  EXPECT_EQ(r.header("host"), "mail.example.test");
  // Exactly three headers are sent: user agent, accept and host.
  EXPECT_EQ(r.headers.size(), 3u);
}

TEST_F(ScriptedImages, RedirectsAreFollowedThreeTimesAndCheckedEachTime) {
  HttpServer server(env_, [&](const Request& r, Peer& peer) {
    // A relative Location resolves against the current path: r1 from /a/r0 becomes /a/r1.
    if (r.path == "/a/r0") return respond(peer, 302, "", {"Location: r1"});
    if (r.path == "/a/r1") return respond(peer, 301, "", {"Location: /b/r2"});
    if (r.path == "/b/r2")
      return respond(peer, 307, "", {"Location: https://MAIL.example.test/r3"});
    if (r.path == "/r3") return respond(peer, 200, png_);
    if (r.path == "/s0") return respond(peer, 308, "", {"Location: /a/r0"});
    if (r.path == "/plain") return respond(peer, 302, "", {"Location: http://mail.example.test/x"});
    if (r.path == "/port")
      return respond(peer, 302, "", {"Location: https://mail.example.test:8443/"});
    if (r.path == "/user") return respond(peer, 302, "", {"Location: //ala@mail.example.test/"});
    if (r.path == "/none") return respond(peer, 304, "");
    if (r.path == "/bad") return respond(peer, 302, "", {"Location: /\xC4\x85.png"});
    if (r.path == "/broken") return respond(peer, 302, "", {"Location: https://[::1/"});
    respond(peer, 404, "");
  });
  // Three redirects reach /r3 in four requests.
  EXPECT_EQ(text_of(get(server, "/a/r0")), png_url(png_));
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/a/r0", "/a/r1", "/b/r2", "/r3"}));

  EXPECT_EQ(text_of(get(server, "/s0")), "error The image server returned too many redirects.");
  // /s0 puts a fourth redirect in front of the same chain. /s0, /a/r0, /a/r1 and /b/r2 are
  // requested (4 + 4 = 8), and /r3 is not.
  EXPECT_EQ(server.requests().size(), 8u);  // four more requests, and no fifth

  const std::string https = "error Images are downloaded only over a secure HTTPS connection.";
  // Plain http, an explicit port and user info in the target are each refused with the HTTPS text.
  EXPECT_EQ(text_of(get(server, "/plain")), https);
  EXPECT_EQ(text_of(get(server, "/port")), https);
  EXPECT_EQ(text_of(get(server, "/user")), https);
  // A 3xx answer without a Location, a Location with non-ASCII bytes, and one that does not parse
  // are all invalid redirects.
  EXPECT_EQ(text_of(get(server, "/none")), "error Invalid image redirect.");
  EXPECT_EQ(text_of(get(server, "/bad")), "error Invalid image redirect.");
  EXPECT_EQ(text_of(get(server, "/broken")), "error Invalid image redirect.");
  // Each of the six refused redirects made one request: 8 + 6 = 14.
  EXPECT_EQ(server.requests().size(), 14u);  // no request followed a refused redirect
}

TEST_F(ScriptedImages, TheBodyIsCappedWithOrWithoutADeclaredLength) {
  HttpServer server(env_, [&](const Request& r, Peer& peer) {
    const std::size_t size = r.path == "/exact" ? kMailImageLimit : kMailImageLimit + 1;
    // With no Content-Length the size is known only at close, yet the limit still applies while
    // the body is read.
    respond(peer, 200, testing::png_bytes(size), {}, /*length=*/false);
  });
  EXPECT_TRUE(get(server, "/exact").ok());
  EXPECT_EQ(text_of(get(server, "/over")), "error The image exceeds the size limit.");
}

TEST_F(ScriptedImages, OneDeadlineBoundsTheWholeDownload) {
  HttpServer server(env_, [&](const Request& r, Peer& peer) {
    // Accepts the request, then sends nothing until the client closes.
    if (r.path == "/silent") return peer.wait_closed();
    if (r.path == "/half") {
      // Declares 1000 bytes but sends only the 80-byte PNG, then stalls.
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + png_);
      return peer.wait_closed();
    }
    if (r.path == "/drip") {
      // Every single read succeeds in time; only the whole deadline ends it.
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + png_);
      return drip(peer, 100ms);
    }
    // The redirect arrives after 700 ms of the 1200 ms, leaving only the remaining 500 ms for the
    // stalled /silent request.
    if (r.path == "/slow-redirect") {
      std::this_thread::sleep_for(700ms);
      return respond(peer, 302, "", {"Location: /silent"});
    }
  });
  struct Case {
    const char* path;
    const char* text;
  };
  // Every case must use up the whole 1200 ms deadline: at least 1100 ms, and under 2500 ms.
  for (const Case& c : {Case{"/silent", "error Could not download the image."},
                        Case{"/half", "error The image download was interrupted."},
                        Case{"/drip", "error The image download was interrupted."},
                        Case{"/slow-redirect", "error Could not download the image."}}) {
    const auto start = Steady::now();
    EXPECT_EQ(text_of(get(server, c.path, 1200ms)), c.text) << c.path;
    const auto took = Steady::now() - start;
    EXPECT_GE(took, 1100ms) << c.path;
    EXPECT_LT(took, 2500ms) << c.path;
  }
}

TEST_F(ScriptedImages, TheConnectionGoesOnlyToTheCheckedAddresses) {
  // The server listens on 127.0.0.2 only; the system resolver says 127.0.0.1
  // for this name. The checked answer of the resolver is what is connected to.
  HttpServer server(
      env_, [&](const Request&, Peer& peer) { respond(peer, 200, png_); }, "127.0.0.2");
  FetchOptions options = loopback_options(server.port());
  // Replaces the system resolver. It answers only for the test host and gives nullopt for any
  // other name.
  options.resolver = [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
    if (host != "mail.example.test") return std::nullopt;
    return std::vector<IpAddress>{*IpAddress::parse("127.0.0.2")};
  };
  auto bound = fetch_remote_image("https://mail.example.test/a.png", kMailImageLimit,
                                  Steady::now() + 5s, false, options);
  EXPECT_EQ(text_of(bound), png_url(png_));
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---------------------------------------------------------------- avatars

class ScriptedAvatars : public ScriptedImages {
 protected:
  void SetUp() override {
    ScriptedImages::SetUp();
    // Avatars are cached in a mail store database inside a fresh temporary directory.
    db_path_ = dir_ / "mail.sqlite3";
  }
  AvatarOptions options(const HttpServer& server) {
    AvatarOptions o;
    o.fetch = loopback_options(server.port());
    return o;
  }
  std::string avatar(const HttpServer& server, const std::string& domain, AvatarOptions o) {
    (void)server;
    // fetch_sender_avatar gives an error, nothing found (printed as "null"), or a data URL.
    auto r = fetch_sender_avatar(db_path_, domain, o);
    if (!r) return "error " + r.error();
    return r->value_or("null");
  }
  testkit::TempDir dir_;
  std::filesystem::path db_path_;
};

TEST_F(ScriptedAvatars, ThePathsAreTriedInOrderAndTheFirstImageIsKept) {
  HttpServer server(env_, [&](const Request& r, Peer& peer) {
    if (r.path == "/favicon.ico") return respond(peer, 200, testing::valid_ico());
    respond(peer, 404, "");
  });
  const std::string ico = "data:image/x-icon;base64," + crypto::base64_encode(testing::valid_ico());
  // Domains compare without regard to case: the later lower-case call is served from the cache and
  // makes no request.
  EXPECT_EQ(avatar(server, "Mail.Example.TEST", options(server)), ico);
  // /apple-touch-icon.png is tried first. The first path that yields an image ends the search, so
  // no later path is requested.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/apple-touch-icon.png", "/favicon.ico"}));
  // Avatar requests accept icon types in addition to the usual image types.
  EXPECT_EQ(server.requests()[0].header("accept"),
            "image/png,image/x-icon,image/vnd.microsoft.icon,image/jpeg,image/gif,image/webp");
  // The second request is the cache's; the popup's reader does not take icons.
  EXPECT_EQ(avatar(server, "mail.example.test", options(server)), ico);
  EXPECT_EQ(server.requests().size(), 2u);
  auto db = mail_store::open_mail_store(db_path_);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(cached_sender_avatar(*db, "ala@mail.example.test"), std::nullopt);
}

TEST_F(ScriptedAvatars, AnOversizedIconIsSkippedAndNothingFoundIsStored) {
  HttpServer server(env_, [&](const Request& r, Peer& peer) {
    // At 196,609 bytes the first path is skipped as too large, while 196,608 bytes at the next
    // path are accepted.
    if (r.path == "/apple-touch-icon.png") return respond(peer, 200, testing::png_bytes(196'609));
    if (r.path == "/favicon.png") return respond(peer, 200, testing::png_bytes(196'608));
    respond(peer, 404, "");
  });
  auto result = avatar(server, "mail.example.test", options(server));
  EXPECT_EQ(result, png_url(testing::png_bytes(196'608)));
  auto db = mail_store::open_mail_store(db_path_);
  ASSERT_TRUE(db.ok());
  // This PNG is what the cache lookup for a sender on the domain returns.
  EXPECT_EQ(cached_sender_avatar(*db, "ala@mail.example.test"), result);

  HttpServer nothing(env_, [&](const Request&, Peer& peer) { respond(peer, 404, ""); });
  // All three paths answer 404. The empty result is stored, so the second call makes no new
  // request.
  EXPECT_EQ(avatar(nothing, "autoconfig.example.test", options(nothing)), "null");
  EXPECT_EQ(nothing.requests().size(), 3u);
  EXPECT_EQ(avatar(nothing, "autoconfig.example.test", options(nothing)), "null");
  EXPECT_EQ(nothing.requests().size(), 3u);
}

TEST_F(ScriptedAvatars, AttemptsShareOneBudget) {
  // The shares are long enough that even the shortest one reaches the server
  // (TLS handshake and request) on a loaded machine, and the bounds leave
  // more than a second for a loaded machine's overhead while three full
  // attempts (6 s) would still fail them.
  HttpServer server(env_, [&](const Request&, Peer& peer) { peer.wait_closed(); });
  AvatarOptions o = options(server);
  // Each attempt gets 2000 ms, capped by what is left of the 4500 ms budget.
  o.attempt_time = 2000ms;
  o.budget = 4500ms;
  auto start = Steady::now();
  EXPECT_EQ(avatar(server, "mail.example.test", o), "null");
  auto took = Steady::now() - start;
  EXPECT_EQ(server.requests().size(), 3u);  // 2000 + 2000 + the last 500 ms
  // The total sits at the budget: at least 4450 ms, and under 5900 ms.
  EXPECT_GE(took, 4450ms);
  EXPECT_LT(took, 5900ms);

  HttpServer second(env_, [&](const Request&, Peer& peer) { peer.wait_closed(); });
  o = options(second);
  o.attempt_time = 2000ms;
  // Two full attempts spend the whole 4000 ms budget, so the third path is never tried.
  o.budget = 4000ms;
  start = Steady::now();
  EXPECT_EQ(avatar(second, "autoconfig.example.test", o), "null");
  took = Steady::now() - start;
  EXPECT_EQ(second.requests().size(), 2u);  // the budget is spent before the third path
  EXPECT_LT(took, 5500ms);
}

}  // namespace
}  // namespace velmora::mail_resources
