// Remote images, sender avatars and links without the network: the address
// policy, the type checks, the URL checks, the avatar cache and its pruning,
// and the link opener. The downloads themselves are in the integration tests.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "images.hpp"
#include "core/app.hpp"
#include "mail_resources/commands.hpp"
#include "mail_resources/link.hpp"
#include "mail_resources/remote_image.hpp"
#include "mail_resources/sender_avatar.hpp"
#include "mail_store/database.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/recording_host.hpp"
#include "support/crypto.hpp"
#include "testkit/sql.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_resources {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testing::gif_bytes;
using testing::ico_bytes;
using testing::png_bytes;
using testing::valid_ico;

class English : public ::testing::Test {
 protected:
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH = true; }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH = false; }
};

IpAddress ip(const char* text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(AddressPolicy, PrivateAndSpecialRangesAreRefused) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.254.169.254", false},
      {"169.253.1.1", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.15.0.1", true},
      {"192.0.0.9", false},
      {"192.0.0.10", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.7", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"::ffff:192.168.1.1", false},
      {"::ffff:8.8.8.8", true},
      {"::8.8.8.8", false},
      {"64:ff9b::808:808", false},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"2001::1", true},
      {"2002::1", true},
      {"2606:4700::1111", true},
      {"3fff::1", true},
      {"4000::1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_public_address(ip(text)), expected) << text;
  }
}

TEST(ImageTypes, RecognisedFromTheLeadingBytesOnly) {
  EXPECT_EQ(sniff_image_type(png_bytes(8)), "image/png");
  EXPECT_EQ(sniff_image_type(png_bytes(7)), std::nullopt);
  EXPECT_EQ(sniff_image_type("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(sniff_image_type("\xFF\xD8"), std::nullopt);
  EXPECT_EQ(sniff_image_type("GIF87a"), "image/gif");
  EXPECT_EQ(sniff_image_type(gif_bytes()), "image/gif");
  EXPECT_EQ(sniff_image_type("GIF88a......"), std::nullopt);
  EXPECT_EQ(sniff_image_type("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp");
  EXPECT_EQ(sniff_image_type("RIFF\x10\0\0\0WAVE"sv), std::nullopt);
  EXPECT_EQ(sniff_image_type("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), std::nullopt);
  EXPECT_EQ(sniff_image_type("BM\x36\0\0\0"sv), std::nullopt);
  EXPECT_EQ(sniff_image_type(valid_ico()), std::nullopt);
}

TEST(ImageTypes, IconDirectoryCheck) {
  EXPECT_TRUE(check_ico_directory(valid_ico()));
  // Two entries, the second ending exactly at the end of the data.
  EXPECT_TRUE(check_ico_directory(ico_bytes({{10, 38}, {12, 48}}, 60, 2)));
  EXPECT_FALSE(check_ico_directory(ico_bytes({}, 40, 0)));          // count 0
  EXPECT_FALSE(check_ico_directory(ico_bytes({{40, 21}}, 62, 1)));  // offset inside directory
  EXPECT_FALSE(check_ico_directory(ico_bytes({{0, 22}}, 62, 1)));   // empty image
  EXPECT_FALSE(check_ico_directory(ico_bytes({{41, 22}}, 62, 1)));  // runs past the end
  EXPECT_FALSE(check_ico_directory(ico_bytes({{10, 38}}, 37, 2)));  // directory cut short
  EXPECT_FALSE(check_ico_directory(ico_bytes({{0xFFFFFFFF, 22}}, 62, 1)));  // no wrap-around
  std::string cursor = valid_ico();
  cursor[2] = 2;  // a cursor file, not an icon
  EXPECT_FALSE(check_ico_directory(cursor));
  EXPECT_FALSE(check_ico_directory(std::string("\0\0\1\0\1", 5)));
}

TEST(ImageTypes, StoredDataUrlCheck) {
  const std::string png = crypto::base64_encode(png_bytes());
  EXPECT_TRUE(image_data_url("data:image/png;base64," + png));
  EXPECT_TRUE(image_data_url("data:image/gif;base64," + crypto::base64_encode(gif_bytes())));
  EXPECT_TRUE(image_data_url("data:image/jpeg;base64," + crypto::base64_encode("\xFF\xD8\xFF")));
  EXPECT_FALSE(image_data_url("data:IMAGE/PNG;base64," + png));
  EXPECT_FALSE(image_data_url("data:image/png;charset=utf-8;base64," + png));
  EXPECT_FALSE(image_data_url("data:image/png;base64," + png.substr(0, png.find('='))));
  EXPECT_FALSE(image_data_url("data:image/png;base64, " + png));
  EXPECT_FALSE(image_data_url("data:image/png;base64," + crypto::base64_encode(gif_bytes())));
  EXPECT_FALSE(image_data_url("data:image/x-icon;base64," + crypto::base64_encode(valid_ico())));
  EXPECT_FALSE(image_data_url("data:image/png;base64"));
  // Size: 196,608 decoded bytes pass, one more does not.
  EXPECT_TRUE(image_data_url("data:image/png;base64," + crypto::base64_encode(png_bytes(196'608))));
  EXPECT_FALSE(
      image_data_url("data:image/png;base64," + crypto::base64_encode(png_bytes(196'609))));
}

TEST_F(English, ImageUrlCheck) {
  const std::string https = "Images are downloaded only over a secure HTTPS connection.";
  const std::pair<std::string, std::string> cases[] = {
      {"https://img.example.com/a.png", ""},
      {"https://img.example.com:443/a.png", ""},
      {"HTTPS://IMG.example.com/a.png", ""},
      {"http://img.example.com/a.png", https},
      {"https://user@img.example.com/a.png", https},
      {"https://:secret@img.example.com/a.png", https},
      {"https://img.example.com:8443/a.png", https},
      {"ftp://img.example.com/a.png", https},
      {"data:image/png;base64,AAAA", https},
      {"https://img.example.com/" + std::string(8192 - 24, 'a'), ""},
      {"https://img.example.com/" + std::string(8193 - 24, 'a'), https},
      {"img.example.com/a.png", "Invalid image URL."},
      {"https://img example.com/", "Invalid image URL."},
      {"", "Invalid image URL."},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    auto checked = check_image_url(url);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), expected);
  }
}

// Downloads that end before any connection: the resolver is recorded, and the
// product's address policy is in force.
TEST_F(English, DestinationsThatAreNotPublicAreRefusedBeforeConnecting) {
  std::vector<std::string> asked;
  auto resolving_to = [&](std::vector<std::string> answer) {
    FetchOptions options;
    options.resolver = [&asked,
                        answer](const std::string& host) -> std::optional<std::vector<IpAddress>> {
      asked.push_back(host);
      std::vector<IpAddress> out;
      for (const auto& a : answer) out.push_back(*IpAddress::parse(a));
      return out;
    };
    return options;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const char* unavailable = "This image URL is unavailable.";
  for (const char* address : {"127.0.0.1", "10.1.2.3", "192.168.1.1", "169.254.169.254",
                              "100.64.0.1", "::1", "fe80::1", "fd00::1", "::ffff:192.168.1.1"}) {
    auto result = fetch_remote_image("https://img.example.com/a.png", kMailImageLimit, deadline,
                                     false, resolving_to({address}));
    EXPECT_EQ(result.ok() ? "" : result.error(), unavailable) << address;
  }
  auto mixed = fetch_remote_image("https://img.example.com/a.png", kMailImageLimit, deadline, false,
                                  resolving_to({"93.184.216.34", "10.0.0.1"}));
  EXPECT_EQ(mixed.ok() ? "" : mixed.error(), unavailable);
  auto none = fetch_remote_image("https://img.example.com/a.png", kMailImageLimit, deadline, false,
                                 resolving_to({}));
  EXPECT_EQ(none.ok() ? "" : none.error(), unavailable);
  EXPECT_EQ(asked.back(), "img.example.com");

  FetchOptions failing;
  failing.resolver = [](const std::string&) { return std::optional<std::vector<IpAddress>>(); };
  auto not_found = fetch_remote_image("https://img.example.com/a.png", kMailImageLimit, deadline,
                                      false, failing);
  EXPECT_EQ(not_found.ok() ? "" : not_found.error(), "Cannot find the image server.");

  // The system resolver with the product's policy: loopback literals and names.
  for (const char* url : {"https://127.0.0.1/a.png", "https://[::1]/a.png", "https://0x7f.1/a.png",
                          "https://localhost/a.png"}) {
    auto result = fetch_remote_image(url, kMailImageLimit, deadline, false);
    EXPECT_EQ(result.ok() ? "" : result.error(), unavailable) << url;
  }

  // Nothing is resolved for a refused URL or once the deadline has passed.
  asked.clear();
  auto http = fetch_remote_image("http://img.example.com/a.png", kMailImageLimit, deadline, false,
                                 resolving_to({"93.184.216.34"}));
  EXPECT_EQ(http.ok() ? "" : http.error(),
            "Images are downloaded only over a secure HTTPS connection.");
  auto late = fetch_remote_image("https://img.example.com/a.png", kMailImageLimit,
                                 std::chrono::steady_clock::now() - 1ms, false,
                                 resolving_to({"93.184.216.34"}));
  EXPECT_EQ(late.ok() ? "" : late.error(), "The image download timed out.");
  EXPECT_TRUE(asked.empty());
}

TEST(Links, OnlyWebAddressesWithAHostAndNoCredentialsPass) {
  ui_language::UI_LANGUAGE_ENGLISH = true;
  const std::string refused = "This link cannot be opened.";
  const std::string invalid = "Invalid link.";
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"http://10.0.0.1:1/", "http://10.0.0.1:1/"},
      {"HTTPS://EXAMPLE.COM:443/a b", "https://example.com/a%20b"},
      {"HTTP://Example.com:80", "http://example.com/"},
      {"mailto:ala@example.com", refused},
      {"file:///etc/passwd", refused},
      {"javascript:alert(1)", refused},
      {"velmora-app://open", refused},
      {"ftp://example.com/", refused},
      {"https://ala@example.com/", refused},
      {"https://ala:secret@example.com/", refused},
      {"https://example.com/" + std::string(8193 - 20, 'a'), refused},
      {"example.com", invalid},
      {"/path/only", invalid},
      {"", invalid},
      {"https://exa mple.com/", invalid},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    auto checked = check_mail_link(url);
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), expected);
  }
  ui_language::UI_LANGUAGE_ENGLISH = false;
  auto polish = check_mail_link("mailto:ala@example.com");
  EXPECT_EQ(polish.ok() ? "" : polish.error(), "Ten odnośnik nie może zostać otwarty.");
}

TEST_F(English, OpenMailLinkHandsTheNormalisedFormToTheOpener) {
  platform::fake::RecordingOpener opener;
  core::App app(core::AppServices{.opener = &opener});
  Status opened = open_mail_link(app, "HTTPS://Example.com:443/a b");
  ASSERT_TRUE(opened.ok()) << opened.error();
  Status refused = open_mail_link(app, "mailto:ala@example.com");
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "This link cannot be opened.");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"url:https://example.com/a%20b"});

  opener.fail_with("no handler for x-scheme-handler/https");
  Status failed = open_mail_link(app, "https://example.com/");
  EXPECT_EQ(failed.ok() ? "" : failed.error(), "Could not open the browser.");

  core::App without_opener(core::AppServices{});
  Status none = open_mail_link(without_opener, "https://example.com/");
  EXPECT_EQ(none.ok() ? "" : none.error(), "Could not open the browser.");
}

// ---------------------------------------------------------------- avatars

TEST(SenderAvatarDomain, NormalisedOrRefused) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Example.COM\t", "example.com"},
      {"\xE2\x80\x83mail.example.pl\xC2\xA0", "mail.example.pl"},  // Unicode white space
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"a-b.c0m", "a-b.c0m"},
      {"gmail.com", std::nullopt},
      {"GMAIL.COM", std::nullopt},
      {"wp.pl", std::nullopt},
      {"firma.gmail.com", "firma.gmail.com"},
      {"localhost", std::nullopt},
      {std::string(250, 'a') + ".pl", std::nullopt},  // a label over 63 bytes
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd')},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       std::nullopt},
      {std::string(64, 'a') + ".pl", std::nullopt},
      {"192.168.1.1", std::nullopt},
      {"::1", std::nullopt},
      {"example.123", std::nullopt},
      {"-example.com", std::nullopt},
      {"example-.com", std::nullopt},
      {"example..com", std::nullopt},
      {".example.com", std::nullopt},
      {"example.com.", std::nullopt},
      {"b\xC3\xBC"
       "cher.de",
       std::nullopt},
      {"exa_mple.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sender_avatar_domain(text), expected) << text.substr(0, 40);
  }
  EXPECT_EQ(FREE_MAIL_DOMAINS.size(), 24u);
}

class AvatarCache : public English {
 protected:
  void SetUp() override {
    English::SetUp();
    path_ = dir_ / "mail.sqlite3";
    auto db = mail_store::open_mail_store(path_);
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    options_.clock = clock_;
    options_.fetch.resolver = [this](const std::string& host) {
      ++lookups_;
      hosts_.push_back(host);
      return std::optional<std::vector<IpAddress>>();  // nothing is ever found
    };
  }

  void sql(const std::string& text) { testkit::run_sql(db_.handle(), text); }
  void put(const std::string& domain, const std::string& payload, std::int64_t updated) {
    sql("INSERT OR REPLACE INTO sender_avatars(domain,payload,updated) VALUES('" + domain + "','" +
        payload + "'," + std::to_string(updated) + ")");
  }
  std::string row(const std::string& domain) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "none";
    sqlite3_prepare_v2(
        db_.handle(),
        ("SELECT payload,updated FROM sender_avatars WHERE domain='" + domain + "'").c_str(), -1,
        &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "@" +
            std::to_string(sqlite3_column_int64(stmt, 1));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string fetch(const std::string& domain) {
    auto result = fetch_sender_avatar(path_, domain, options_);
    if (!result) return "error " + result.error();
    return result->value_or("null");
  }

  static constexpr std::int64_t kNow = 1'750'000'000;
  testkit::TempDir dir_;
  std::filesystem::path path_;
  mail_store::Connection db_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  AvatarOptions options_;
  std::atomic<int> lookups_{0};
  std::vector<std::string> hosts_;
  const std::string png_url_ = "data:image/png;base64," + crypto::base64_encode(png_bytes());
};

TEST_F(AvatarCache, EntriesAreClassifiedByTheirAge) {
  put("image.example", "data:x", kNow - 6 * 86400);
  put("old-image.example", "data:x", kNow - 7 * 86400);
  put("empty.example", "", kNow - 5 * 3600);
  put("old-empty.example", "", kNow - 6 * 3600);
  put("future.example", "data:x", kNow + 1);
  put("now.example", "", kNow);
  auto kind = [&](const char* domain) {
    auto cached = read_cached_avatar(db_, domain, kNow);
    if (!cached) return std::string("error");
    if (std::holds_alternative<FreshImage>(*cached))
      return "image " + std::get<FreshImage>(*cached).payload;
    if (std::holds_alternative<FreshEmpty>(*cached)) return std::string("empty");
    return std::string("refresh");
  };
  EXPECT_EQ(kind("image.example"), "image data:x");
  EXPECT_EQ(kind("old-image.example"), "refresh");
  EXPECT_EQ(kind("empty.example"), "empty");
  EXPECT_EQ(kind("old-empty.example"), "refresh");
  EXPECT_EQ(kind("future.example"), "refresh");
  EXPECT_EQ(kind("now.example"), "empty");
  EXPECT_EQ(kind("missing.example"), "refresh");
  sql("INSERT OR REPLACE INTO sender_avatars(domain,payload,updated) "
      "VALUES('blob.example',x'00',1)");
  EXPECT_EQ(kind("blob.example"), "error");
}

TEST_F(AvatarCache, FreshEntriesAnswerWithoutTheNetwork) {
  put("image.example", png_url_, kNow - 6 * 86400);
  put("empty.example", "", kNow - 5 * 3600);
  EXPECT_EQ(fetch(" IMAGE.example "), png_url_);
  EXPECT_EQ(fetch("empty.example"), "null");
  EXPECT_EQ(lookups_, 0);
  EXPECT_EQ(row("image.example"), png_url_ + "@" + std::to_string(kNow - 6 * 86400));
}

TEST_F(AvatarCache, RefusedDomainsNeedNoDatabase) {
  // A database path that cannot be opened: the refused domains never try.
  testkit::write_file(dir_ / "file", "x");
  const auto unusable = dir_ / "file" / "mail.sqlite3";
  for (const char* domain : {"GMAIL.com", "no-dot", "10.0.0.1", "bad..example"}) {
    auto result = fetch_sender_avatar(unusable, domain, options_);
    ASSERT_TRUE(result.ok()) << domain << ": " << result.error();
    EXPECT_FALSE(result->has_value());
  }
  auto opened = fetch_sender_avatar(unusable, "example.com", options_);
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(lookups_, 0);
}

TEST_F(AvatarCache, NothingFoundIsRememberedForSixHours) {
  EXPECT_EQ(fetch("acme.example"), "null");
  EXPECT_EQ(lookups_, 3);  // each of the three icon paths was tried
  EXPECT_EQ(row("acme.example"), "@" + std::to_string(kNow));

  clock_->advance(std::chrono::hours(6) - 1s);
  EXPECT_EQ(fetch("acme.example"), "null");
  EXPECT_EQ(lookups_, 3);

  clock_->advance(1s);
  EXPECT_EQ(fetch("acme.example"), "null");
  EXPECT_EQ(lookups_, 6);
  EXPECT_EQ(row("acme.example"), "@" + std::to_string(kNow + 6 * 3600));
}

TEST_F(AvatarCache, StaleAndFutureEntriesAreLookedUpAgainAndRewritten) {
  put("stale.example", png_url_, kNow - 7 * 86400);
  put("future.example", png_url_, kNow + 3600);
  EXPECT_EQ(fetch("stale.example"), "null");
  EXPECT_EQ(fetch("future.example"), "null");
  EXPECT_EQ(lookups_, 6);
  EXPECT_EQ(row("stale.example"), "@" + std::to_string(kNow));
  EXPECT_EQ(row("future.example"), "@" + std::to_string(kNow));
}

TEST_F(AvatarCache, EveryLookupPrunesToTheNewest128WithinThirtyDays) {
  sql("BEGIN");
  for (int i = 0; i < 140; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%03d.example", i);
    // Pairs of rows share a time; the smaller domain of a pair survives first.
    put(name, "", kNow - 1000 + i / 2);
  }
  put("ancient.example", png_url_, kNow - 2'592'001);
  put("edge.example", png_url_, kNow - 2'592'000);
  sql("COMMIT");
  EXPECT_EQ(fetch("new.example"), "null");
  auto count = [&](const std::string& where) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_.handle(), ("SELECT COUNT(*) FROM sender_avatars " + where).c_str(), -1,
                       &stmt, nullptr);
    sqlite3_step(stmt);
    const int n = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  };
  EXPECT_EQ(count(""), 128);
  EXPECT_EQ(row("new.example"), "@" + std::to_string(kNow));
  EXPECT_EQ(row("ancient.example"), "none");
  EXPECT_EQ(row("edge.example"), "none");  // older than all 128 newer rows
  // 127 of the 140 stay beside the new row: the last place goes to d012,
  // which shares its time with d013 and has the smaller name.
  EXPECT_EQ(row("d014.example"), "@" + std::to_string(kNow - 1000 + 7));
  EXPECT_EQ(row("d012.example"), "@" + std::to_string(kNow - 1000 + 6));
  EXPECT_EQ(row("d013.example"), "none");
  EXPECT_EQ(row("d011.example"), "none");
  EXPECT_EQ(count("WHERE updated < " + std::to_string(kNow - 2'592'000)), 0);
}

TEST_F(AvatarCache, CachedAvatarOnlyReadsFreshAcceptedImages) {
  put("png.example", png_url_, kNow - 86400);
  put("ico.example", "data:image/x-icon;base64," + crypto::base64_encode(valid_ico()),
      kNow - 86400);
  put("stale.example", png_url_, kNow - 8 * 86400);
  put("empty.example", "", kNow);
  put("a.b.example", png_url_, kNow);
  EXPECT_EQ(cached_sender_avatar(db_, "Ala <ala@png.example>", *clock_), std::nullopt);
  EXPECT_EQ(cached_sender_avatar(db_, "ala@PNG.example", *clock_), png_url_);
  EXPECT_EQ(cached_sender_avatar(db_, "\"x@y\"@a.b.example", *clock_), png_url_);
  EXPECT_EQ(cached_sender_avatar(db_, "png.example", *clock_), std::nullopt);
  EXPECT_EQ(cached_sender_avatar(db_, "ala@ico.example", *clock_), std::nullopt);
  EXPECT_EQ(cached_sender_avatar(db_, "ala@stale.example", *clock_), std::nullopt);
  EXPECT_EQ(cached_sender_avatar(db_, "ala@empty.example", *clock_), std::nullopt);
  EXPECT_EQ(cached_sender_avatar(db_, "ala@gmail.com", *clock_), std::nullopt);
  sql("DROP TABLE sender_avatars");
  EXPECT_EQ(cached_sender_avatar(db_, "ala@png.example", *clock_), std::nullopt);
  EXPECT_EQ(lookups_, 0);
}

TEST_F(AvatarCache, TheCommandAnswersFromTheApplicationDirectory) {
  platform::fake::RecordingHost host;
  platform::fake::FakeFolders folders(dir_.path());
  core::App app(core::AppServices{.host = &host, .folders = &folders});
  auto call = [&](const std::string& domain) {
    std::promise<std::string> answer;
    auto future = answer.get_future();
    auto shared = std::make_shared<std::promise<std::string>>(std::move(answer));
    get_sender_avatar_with(app, domain,
                           core::Reply("get_sender_avatar",
                                       [shared](core::Answer a) {
                                         shared->set_value(a.ok() ? json::write_ordered(a.value())
                                                                  : "error " + a.error());
                                       }),
                           options_);
    return future.get();
  };
  EXPECT_EQ(call("gmail.com"), "null");
  EXPECT_EQ(call("acme.example"), "null");
  EXPECT_TRUE(std::filesystem::exists(folders.app_data_dir() / "mail.sqlite3"));

  platform::fake::FakeFolders nowhere("");
  core::App lost(core::AppServices{.host = &host, .folders = &nowhere});
  std::promise<std::string> answer;
  get_sender_avatar(lost, "acme.example", core::Reply("get_sender_avatar", [&](core::Answer a) {
                      answer.set_value(a.ok() ? "ok" : a.error());
                    }));
  EXPECT_EQ(answer.get_future().get(), "Cannot access the application directory.");
}

}  // namespace
}  // namespace velmora::mail_resources
