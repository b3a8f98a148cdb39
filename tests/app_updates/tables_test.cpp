// The pure rules of the updater: manifest and artifact rules, minisign
// signatures and signed versions, semantic versions, preferences and the
// update files (all without a server).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "app_updates/manifest.hpp"
#include "app_updates/preferences.hpp"
#include "app_updates/semver.hpp"
#include "app_updates/signature.hpp"
#include "app_updates/texts.hpp"
#include "app_updates/update_files.hpp"
#include "testkit/file_faults.hpp"
#include "release_fixture.hpp"
#include "testkit/testkit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {
namespace {

using json::OrderedJson;
using testing::ReleaseFixture;

// Tests the updater's rules without a server, comparing each error with its English text.
class UpdateTables : public ::testing::Test {
 protected:
  // Sets the global language flag so that every error text equals the en() text it is compared
  // with.
  void SetUp() override { ui_language::UI_LANGUAGE_ENGLISH = true; }
  ReleaseFixture f;
};

// Takes the English half of a two-language text.
std::string en(BiText t) { return std::string(t.en); }

// Runs the validator; "" when it passes, else its text.
std::string outcome(const ReleaseFixture& f, const std::string& bytes, const Preferences& accepted,
                    UtcInstant now) {
  auto r = validate_release_manifest(bytes, accepted, now, f.origin);
  // An empty string stands for success, so that success and each error fit in one EXPECT_EQ.
  return r ? "" : r.error();
}

// Each row edits a freshly built valid manifest and names the one error it should cause, or ""
// when the edit must still pass.
TEST_F(UpdateTables, ManifestRules) {
  struct Row {
    const char* name;
    std::function<void(OrderedJson&, ReleaseFixture&)> change;
    std::string expected;
  };
  // 7,998 ASCII bytes plus a two-byte UTF-8 character make 8,000 bytes but 7,999 characters, so
  // the row passes only if the limit counts bytes.
  const std::string utf8_notes = std::string(7998, 'a') + "\xc5\x82";  // 8,000 bytes
  // Schema 2, sequence 0 and another channel all report the same channel text, so these three
  // checks share one message.
  const std::vector<Row> rows = {
      {"valid", [](OrderedJson&, ReleaseFixture&) {}, ""},
      {"schema 2", [](OrderedJson& m, ReleaseFixture&) { m["schema_version"] = 2; },
       en(texts::kNotBetaChannel)},
      {"sequence 0", [](OrderedJson& m, ReleaseFixture&) { m["sequence"] = 0; },
       en(texts::kNotBetaChannel)},
      {"other channel", [](OrderedJson& m, ReleaseFixture&) { m["channel"] = "stable"; },
       en(texts::kNotBetaChannel)},
      {"40-byte version",
       [](OrderedJson& m, ReleaseFixture& f) {
         // 13 + 1 + 13 + 1 + 12 = 40 bytes. The Windows entry is rebuilt so that its signature
         // names the new version; otherwise a signed-version mismatch would hide the length check.
         f.version = std::string(13, '1') + "." + std::string(13, '2') + "." + std::string(12, '3');
         m["version"] = f.version;
         m["platforms"]["windows-x86_64"] = f.windows_entry();
       },
       ""},
      {"41-byte version",
       [](OrderedJson& m, ReleaseFixture& f) {
         // 13 + 1 + 13 + 1 + 13 = 41 bytes, one past the longest version that passes.
         f.version = std::string(13, '1') + "." + std::string(13, '2') + "." + std::string(13, '3');
         m["version"] = f.version;
         m["platforms"]["windows-x86_64"] = f.windows_entry();
       },
       en(texts::kInvalidVersion)},
      {"v prefix", [](OrderedJson& m, ReleaseFixture&) { m["version"] = "v0.1.46"; },
       en(texts::kInvalidVersion)},
      {"two parts", [](OrderedJson& m, ReleaseFixture&) { m["version"] = "1.2"; },
       en(texts::kInvalidVersion)},
      {"leading zero", [](OrderedJson& m, ReleaseFixture&) { m["version"] = "01.2.3"; },
       en(texts::kInvalidVersion)},
      {"pre-release", [](OrderedJson& m, ReleaseFixture&) { m["version"] = "1.2.3-beta.1"; },
       en(texts::kInvalidVersion)},
      {"build", [](OrderedJson& m, ReleaseFixture&) { m["version"] = "1.2.3+5"; },
       en(texts::kInvalidVersion)},
      {"bad pub_date",
       [](OrderedJson& m, ReleaseFixture&) { m["pub_date"] = "2026-02-30T00:00:00Z"; },
       en(texts::kInvalidDate)},
      {"bad expires_at", [](OrderedJson& m, ReleaseFixture&) { m["expires_at"] = "tomorrow"; },
       en(texts::kInvalidExpiry)},
      {"pub_date now+600s",
       [](OrderedJson& m, ReleaseFixture& f) { m["pub_date"] = testing::rfc3339(f.now + 600); },
       ""},
      {"pub_date now+600s+1ns",
       [](OrderedJson& m, ReleaseFixture& f) {
         // A pub_date up to 600 s after now passes; adding a nine-digit fraction of one nanosecond
         // past that fails, so the skew is checked at nanosecond precision.
         std::string d = testing::rfc3339(f.now + 600);
         m["pub_date"] = d.substr(0, 19) + ".000000001Z";
       },
       en(texts::kExpiredOrBadDate)},
      {"expires now",
       [](OrderedJson& m, ReleaseFixture& f) { m["expires_at"] = testing::rfc3339(f.now); },
       en(texts::kExpiredOrBadDate)},
      {"expires = pub_date",
       [](OrderedJson& m, ReleaseFixture&) { m["expires_at"] = m["pub_date"]; },
       en(texts::kExpiredOrBadDate)},
      {"offset +01:00",
       [](OrderedJson& m, ReleaseFixture& f) {
         // Only a zero offset is accepted: now + 86,400 at +01:00 is still now + 82,800 UTC, well
         // in the future, yet it is refused.
         m["expires_at"] = testing::rfc3339(f.now + 86'400).substr(0, 19) + "+01:00";
       },
       en(texts::kExpiredOrBadDate)},
      {"offset -00:00",
       [](OrderedJson& m, ReleaseFixture& f) {
         // -00:00 names the same instant as Z but is still refused.
         m["expires_at"] = testing::rfc3339(f.now + 86'400).substr(0, 19) + "-00:00";
       },
       en(texts::kExpiredOrBadDate)},
      {"t, space, +00:00 and a fraction",
       [](OrderedJson& m, ReleaseFixture& f) {
         std::string p = testing::rfc3339(f.now - 60);
         std::string e = testing::rfc3339(f.now + 86'400);
         // Index 10 is the 'T' separator. A lower-case 't', a space, a ".5" fraction with +00:00,
         // and a lower-case 'z' are all accepted.
         p[10] = 't';
         e[10] = ' ';
         m["pub_date"] = p.substr(0, 19) + ".5+00:00";
         m["expires_at"] = e.substr(0, 19) + "z";
       },
       ""},
      {"notes of 8,000 bytes", [&](OrderedJson& m, ReleaseFixture&) { m["notes"] = utf8_notes; },
       ""},
      {"notes of 8,001 bytes",
       [&](OrderedJson& m, ReleaseFixture&) { m["notes"] = utf8_notes + "a"; },
       en(texts::kManifestLimits)},
      {"notes with tab and LF", [](OrderedJson& m, ReleaseFixture&) { m["notes"] = "a\tb\nc"; },
       ""},
      {"notes with CR", [](OrderedJson& m, ReleaseFixture&) { m["notes"] = "a\r\nb"; },
       en(texts::kManifestLimits)},
      {"empty notes", [](OrderedJson& m, ReleaseFixture&) { m["notes"] = ""; }, ""},
      {"no platforms",
       [](OrderedJson& m, ReleaseFixture&) { m["platforms"] = OrderedJson::object(); },
       en(texts::kManifestLimits)},
      {"three platforms",
       [](OrderedJson& m, ReleaseFixture& f) {
         // Three entries exceed the platform limit. linux-x86_64 alone gives the
         // unsupported-platform text, so the count is checked before the names.
         m["platforms"]["android-aarch64"] = f.android_entry();
         m["platforms"]["linux-x86_64"] = f.windows_entry();
       },
       en(texts::kManifestLimits)},
      {"android only",
       [](OrderedJson& m, ReleaseFixture& f) {
         m["platforms"] = OrderedJson::object();
         m["platforms"]["android-aarch64"] = f.android_entry();
       },
       ""},
      {"both faulty: android reported",
       [](OrderedJson& m, ReleaseFixture& f) {
         // Windows has a size of 0 and Android has min_sdk 33; the Android error is the one
         // reported.
         m["platforms"]["windows-x86_64"]["size"] = 0;
         m["platforms"]["android-aarch64"] = f.android_entry();
         m["platforms"]["android-aarch64"]["min_sdk"] = 33;
       },
       en(texts::kAndroidDataMissing)},
      {"unknown platform",
       [](OrderedJson& m, ReleaseFixture& f) {
         m["platforms"]["linux-x86_64"] = f.windows_entry();
       },
       en(texts::kUnsupportedPlatform)},
      {"url with query",
       [](OrderedJson& m, ReleaseFixture&) {
         // Any change to the exact artifact address, here a query, puts it outside the channel.
         m["platforms"]["windows-x86_64"]["url"] =
             m["platforms"]["windows-x86_64"]["url"].get<std::string>() + "?x=1";
       },
       en(texts::kOutsideChannel)},
      {"url host case",
       [](OrderedJson& m, ReleaseFixture&) {
         auto url = m["platforms"]["windows-x86_64"]["url"].get<std::string>();
         url[8] = 'L';
         m["platforms"]["windows-x86_64"]["url"] = url;
       },
       en(texts::kOutsideChannel)},
      {"size 0",
       [](OrderedJson& m, ReleaseFixture&) { m["platforms"]["windows-x86_64"]["size"] = 0; },
       en(texts::kInvalidSizeOrChecksum)},
      {"size 200 MiB",
       [](OrderedJson& m, ReleaseFixture&) {
         // The size may equal kInstallerLimit; one byte more is refused.
         m["platforms"]["windows-x86_64"]["size"] = kInstallerLimit;
       },
       ""},
      {"size 200 MiB + 1",
       [](OrderedJson& m, ReleaseFixture&) {
         m["platforms"]["windows-x86_64"]["size"] = kInstallerLimit + 1;
       },
       en(texts::kInvalidSizeOrChecksum)},
      {"upper-case sha256",
       [](OrderedJson& m, ReleaseFixture&) {
         // Only lower-case hex digits are accepted in the digest.
         m["platforms"]["windows-x86_64"]["sha256"] = std::string(64, 'A');
       },
       en(texts::kInvalidSizeOrChecksum)},
      {"signature of 16,385 bytes",
       [](OrderedJson& m, ReleaseFixture&) {
         // Past 16,384 bytes the signature is refused for its size, before any decoding is tried.
         m["platforms"]["windows-x86_64"]["signature"] = std::string(16'385, 'A');
       },
       en(texts::kSignatureTooLarge)},
      {"signature of 16,384 bytes is decoded",
       [](OrderedJson& m, ReleaseFixture&) {
         // At exactly 16,384 bytes the signature gets past the size check and fails only when
         // decoded.
         m["platforms"]["windows-x86_64"]["signature"] = std::string(16'384, 'A');
       },
       en(texts::kInvalidSignatureFormat)},
      {"signed for another version",
       [](OrderedJson& m, ReleaseFixture& f) {
         // The signature is valid for the artifact but names 0.1.45 while the manifest says
         // 0.1.46.
         m["platforms"]["windows-x86_64"]["signature"] =
             f.signer.sign_release(f.artifact, "0.1.45");
       },
       en(texts::kSignedVersionMismatch)},
      {"android field on windows",
       [](OrderedJson& m, ReleaseFixture&) { m["platforms"]["windows-x86_64"]["min_sdk"] = 34; },
       en(texts::kMixedPlatforms)},
      {"null optional = absent",
       [](OrderedJson& m, ReleaseFixture&) {
         // A null optional field counts as absent, while a null required field such as notes fails
         // the format check.
         m["platforms"]["windows-x86_64"]["min_sdk"] = nullptr;
       },
       ""},
      {"null notes", [](OrderedJson& m, ReleaseFixture&) { m["notes"] = nullptr; },
       en(texts::kInvalidMetadataFormat)},
      {"extra key", [](OrderedJson& m, ReleaseFixture&) { m["name"] = "Velmora"; },
       en(texts::kInvalidMetadataFormat)},
      {"extra artifact key",
       [](OrderedJson& m, ReleaseFixture&) { m["platforms"]["windows-x86_64"]["x"] = 1; },
       en(texts::kInvalidMetadataFormat)},
      {"size 1.0",
       [](OrderedJson& m, ReleaseFixture&) { m["platforms"]["windows-x86_64"]["size"] = 1.0; },
       en(texts::kInvalidMetadataFormat)},
      {"sequence -1", [](OrderedJson& m, ReleaseFixture&) { m["sequence"] = -1; },
       en(texts::kInvalidMetadataFormat)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fixture for each row keeps a row's change to f.version from reaching the next row.
    ReleaseFixture fixture;
    OrderedJson m = fixture.manifest();
    row.change(m, fixture);
    EXPECT_EQ(outcome(fixture, ReleaseFixture::text(m), {}, fixture.instant()), row.expected);
  }
}

TEST_F(UpdateTables, ManifestBytesSizesAndDuplicates) {
  // The size limits apply to the raw bytes, not to the parsed value.
  const std::string valid = ReleaseFixture::text(f.manifest());
  // Padding with white space after the value keeps the document valid.
  std::string at_limit = valid + std::string(kManifestLimit - valid.size(), ' ');
  // Exactly kManifestLimit bytes pass, and one more space gives the too-large text.
  EXPECT_EQ(outcome(f, at_limit, {}, f.instant()), "");
  EXPECT_EQ(outcome(f, at_limit + " ", {}, f.instant()), en(texts::kManifestTooLarge));
  // Anything other than white space after the JSON value is a format error.
  EXPECT_EQ(outcome(f, valid + "x", {}, f.instant()), en(texts::kInvalidMetadataFormat));

  // A repeated key is refused everywhere, the platform keys included.
  const std::string entry = json::write_ordered(f.windows_entry());
  std::string dup_platform = valid;
  // Inserts a second "windows-x86_64" key just before the first one, inside the platforms object.
  dup_platform.insert(dup_platform.find("\"windows-x86_64\""), "\"windows-x86_64\":" + entry + ",");
  EXPECT_EQ(outcome(f, dup_platform, {}, f.instant()), en(texts::kInvalidMetadataFormat));
  std::string dup_key = valid;
  // Index 1 is just after the opening brace, so a second "notes" key comes ahead of the real one.
  dup_key.insert(1, "\"notes\":\"x\",");
  EXPECT_EQ(outcome(f, dup_key, {}, f.instant()), en(texts::kInvalidMetadataFormat));
  std::string exponent = valid;
  // The 12 characters of "sequence":1 become an exponent form of the same value, which is refused
  // as a number format.
  exponent.replace(exponent.find("\"sequence\":1"), 12, "\"sequence\":1e0");
  EXPECT_EQ(outcome(f, exponent, {}, f.instant()), en(texts::kInvalidMetadataFormat));
}

TEST_F(UpdateTables, SequenceHashAndRollback) {
  const std::string seven = ReleaseFixture::text(f.manifest(7));
  // The fields are the automatic flag, the accepted sequence 7, the SHA-256 of these exact bytes
  // and the accepted version.
  const Preferences accepted{true, 7, crypto::sha256_hex(seven), "0.1.46"};
  // The same sequence with identical bytes is accepted again, so fetching the same manifest twice
  // is not an error.
  EXPECT_EQ(outcome(f, seven, accepted, f.instant()), "");
  // The same sequence with bytes that differ only by a trailing space counts as older metadata,
  // since the digest covers the raw bytes.
  EXPECT_EQ(outcome(f, seven + " ", accepted, f.instant()), en(texts::kOlderMetadata));
  EXPECT_EQ(outcome(f, ReleaseFixture::text(f.manifest(6)), accepted, f.instant()),
            en(texts::kOlderMetadata));
  EXPECT_EQ(outcome(f, ReleaseFixture::text(f.manifest(8)), accepted, f.instant()), "");

  ReleaseFixture older;
  older.version = "1.4.9";
  Preferences at_150{true, 7, std::string(64, '0'), "1.5.0"};
  // Sequence 8 is new, but 1.4.9 is below the accepted 1.5.0, so the release is refused as a
  // rollback.
  EXPECT_EQ(outcome(older, ReleaseFixture::text(older.manifest(8)), at_150, older.instant()),
            en(texts::kRollback));
  at_150.accepted_version = "not a version";  // ignored
  // With an accepted version that cannot be parsed, the rollback check is skipped and the same
  // manifest passes.
  EXPECT_EQ(outcome(older, ReleaseFixture::text(older.manifest(8)), at_150, older.instant()), "");
}

TEST_F(UpdateTables, ManifestKeepsTheDocumentAndExpiry) {
  const OrderedJson m = f.manifest();
  // On success the validator returns the parsed document, the expiry instant and the typed
  // manifest.
  auto verified = validate_release_manifest(ReleaseFixture::text(m), {}, f.instant(), f.origin);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->document, json::Json::parse(ReleaseFixture::text(m)));
  // The expiry is now + 2,592,000 s, the fixture's thirty days.
  EXPECT_EQ(verified->expires_at.seconds, f.now + 30 * 86'400);
  // The size is 4,105, the fixture artifact's length.
  EXPECT_EQ(verified->manifest.platforms.at("windows-x86_64").size, f.artifact.size());
}

TEST_F(UpdateTables, ReleaseOrigin) {
  // The origin keeps the scheme, host and port, and drops the channel path.
  EXPECT_EQ(*release_origin("https://localhost:8443/releases/velmora/beta/latest.json"),
            "https://localhost:8443");
  // Plain http, another channel, a query, user info and an empty host are each refused with the
  // channel text.
  for (const char* bad : {"http://localhost/releases/velmora/beta/latest.json",
                          "https://localhost/releases/velmora/stable/latest.json",
                          "https://localhost/releases/velmora/beta/latest.json?x",
                          "https://u@localhost/releases/velmora/beta/latest.json",
                          "https:///releases/velmora/beta/latest.json"}) {
    auto origin = release_origin(bad);
    ASSERT_FALSE(origin) << bad;
    EXPECT_EQ(origin.error(), en(texts::kInvalidChannel));
  }
}

TEST_F(UpdateTables, Signatures) {
  const std::string key = f.signer.public_key_setting();
  const std::string data = "manifest bytes";
  // A signature from the fixture's signer over the same bytes verifies against that signer's
  // public key setting.
  EXPECT_TRUE(verify_manifest_signature(data, f.signer.sign(data, {}), key));

  testkit::UpdateSigner other;
  testkit::UpdateSigner::Options legacy;
  legacy.prehashed = false;
  testkit::UpdateSigner::Options bad_global;
  bad_global.corrupt_global = true;
  struct Row {
    const char* name;
    std::string signature;
    std::string key;
    std::string expected;
  };
  std::string non_canonical = f.signer.sign(data, {});
  // If the text ends in '=', that character becomes 'A'; then an '=' is appended. Either way the
  // padding is no longer canonical, and lenient decoding is not allowed.
  non_canonical.back() = '=' == non_canonical.back() ? 'A' : non_canonical.back();
  non_canonical += "=";
  // Bad key text gives kKeyUnavailable, and well-formed base64 that is not a key gives
  // kInvalidKey. A correctly signed but non-prehashed signature is still invalid.
  const std::vector<Row> rows = {
      {"legacy kind", f.signer.sign(data, legacy), key, en(texts::kSignatureInvalid)},
      {"another key", other.sign(data, {}), key, en(texts::kSignatureInvalid)},
      {"other data", f.signer.sign(data + "!", {}), key, en(texts::kSignatureInvalid)},
      {"trusted comment changed", f.signer.sign(data, bad_global), key,
       en(texts::kSignatureInvalid)},
      {"not base64", "%%%", key, en(texts::kInvalidSignatureFormat)},
      {"padding broken", non_canonical, key, en(texts::kInvalidSignatureFormat)},
      {"key not base64", f.signer.sign(data, {}), "***", en(texts::kKeyUnavailable)},
      {"key not a key file", f.signer.sign(data, {}), crypto::base64_encode("hello"),
       en(texts::kInvalidKey)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ok = verify_manifest_signature(data, row.signature, row.key);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), row.expected);
  }
  // The setting may carry a final line feed and surrounding blanks.
  EXPECT_TRUE(verify_manifest_signature(data, " " + f.signer.sign(data, {}) + "\n", key + "\n"));
}

TEST_F(UpdateTables, StreamingVerificationMatchesTheWholeFile) {
  auto key = load_update_public_key(f.signer.public_key_setting());
  auto sig = parse_update_signature(f.signer.sign_release(f.artifact, f.version));
  ASSERT_TRUE(key && sig);
  // Feeds the data in 1,000-byte slices, so a result that differs from whole-file verification
  // would show up at the slice boundaries.
  auto run = [&](std::string_view data) {
    auto v = StreamingVerifier::start(*key, *sig);
    EXPECT_TRUE(v);
    for (std::size_t at = 0; at < data.size(); at += 1000) (*v)->update(data.substr(at, 1000));
    return (*v)->finish();
  };
  EXPECT_TRUE(run(f.artifact));
  // One extra byte makes finish() fail.
  EXPECT_FALSE(run(f.artifact + "x"));
  testkit::UpdateSigner::Options legacy;
  legacy.prehashed = false;
  auto legacy_sig = parse_update_signature(f.signer.sign(f.artifact, legacy));
  ASSERT_TRUE(legacy_sig);
  // A non-prehashed signature is refused when streaming starts, not when it finishes.
  auto refused = StreamingVerifier::start(*key, *legacy_sig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), en(texts::kInvalidFileSignature));
}

TEST_F(UpdateTables, SignedVersion) {
  struct Row {
    std::string comment;
    std::string approved;
    bool passes;
  };
  // The trusted comment's fields are tab-separated. A leading 'v' on the version is accepted
  // there, build metadata is not, and a missing version field fails.
  const std::vector<Row> rows = {
      {"timestamp:1\tversion:v0.1.46", "0.1.46", true},
      {"version:0.1.46", "0.1.46", true},
      {"timestamp:1\tversion:0.1.46+build1", "0.1.46", false},
      {"timestamp:1", "0.1.46", false},
      {"version:0.1.47\tversion:0.1.46", "0.1.46", false},  // only the first field counts
      {"version:nonsense\tversion:0.1.46", "0.1.46", false},
      {"file:x version:0.1.46", "0.1.46", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.comment);
    testkit::UpdateSigner::Options options;
    options.trusted_comment = row.comment;
    // Signs dummy data; only the trusted comment matters to check_signed_version.
    auto sig = parse_update_signature(f.signer.sign("x", options));
    ASSERT_TRUE(sig);
    EXPECT_EQ(check_signed_version(*sig, row.approved).ok(), row.passes);
  }
}

TEST_F(UpdateTables, SemanticVersions) {
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "18446744073709551616.0.0", "v1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  EXPECT_TRUE(parse_semver("18446744073709551615.0.0-rc.1+build.007"));
  struct Row {
    const char* a;
    const char* b;
    bool newer;
  };
  // Build metadata never affects order. Numeric identifiers compare as numbers (rc.10 > rc.9),
  // alphanumeric ranks above numeric, and a longer identifier list ranks above its prefix.
  for (const Row& row : std::vector<Row>{{"0.1.46", "0.1.45", true},
                                         {"0.1.45", "0.1.45", false},
                                         {"0.1.44", "0.1.45", false},
                                         {"1.0.0", "1.0.0-rc.1", true},
                                         {"1.0.0-rc.10", "1.0.0-rc.9", true},
                                         {"1.0.0-rc.a", "1.0.0-rc.9", true},
                                         {"1.0.0-rc.1.1", "1.0.0-rc.1", true},
                                         {"0.1.45+build2", "0.1.45+build1", false},
                                         {"0.1.45+build1", "0.1.45", false}}) {
    EXPECT_EQ(is_newer_version(*parse_semver(row.a), *parse_semver(row.b)), row.newer)
        << row.a << " vs " << row.b;
  }
  // "1.2.3-" is 6 bytes, so 58 more make 64 and pass, while 65 fail.
  EXPECT_TRUE(is_popup_version(std::string("1.2.3-") + std::string(58, 'a')));
  EXPECT_FALSE(is_popup_version(std::string("1.2.3-") + std::string(59, 'a')));
  EXPECT_FALSE(is_popup_version(""));
}

TEST_F(UpdateTables, PreferencesFile) {
  testkit::TempDir dir;
  const auto path = dir / "app-updates.json";
  // A missing file is not an error; it loads as default Preferences.
  auto absent = load_preferences_file(path);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, Preferences{});

  struct Row {
    const char* name;
    std::string content;
    std::string expected;  // "" = loads
  };
  const std::string digest(64, 'a');
  // Unknown, null and repeated keys make the file unreadable. When the sequence is above zero, the
  // digest must be lower-case and the version present. When the sequence is 0, the other fields
  // are not checked.
  const std::vector<Row> rows = {
      {"empty object", "{}", ""},
      {"extra key", R"({"automatic":true,"x":1})", en(texts::kCannotReadHistory)},
      {"automatic null", R"({"automatic":null})", en(texts::kCannotReadHistory)},
      {"repeated key", R"({"automatic":true,"automatic":false})", en(texts::kCannotReadHistory)},
      {"sequence 5, version null",
       R"({"accepted_sequence":5,"accepted_manifest_sha256":")" + digest +
           R"(","accepted_version":null})",
       en(texts::kInvalidHistory)},
      {"sequence 5, upper-case digest",
       R"({"accepted_sequence":5,"accepted_manifest_sha256":")" + std::string(64, 'A') +
           R"(","accepted_version":"1.0.0"})",
       en(texts::kInvalidHistory)},
      {"sequence 0, anything else",
       R"({"accepted_sequence":0,"accepted_manifest_sha256":"zz","accepted_version":"x"})", ""},
      {"16,384 bytes", "{}" + std::string(16'382, ' '), ""},
      {"16,385 bytes", "{}" + std::string(16'383, ' '), en(texts::kInvalidFile)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::write_file(path, row.content);
    auto loaded = load_preferences_file(path);
    EXPECT_EQ(loaded ? "" : loaded.error(), row.expected);
  }
  // The comma operator writes the file first and then loads it.
  auto empty = (testkit::write_file(path, "{}"), load_preferences_file(path));
  ASSERT_TRUE(empty);
  // A file without "automatic" loads it as false, whereas no file gives Preferences{}, which the
  // writer saves as true.
  EXPECT_FALSE(empty->automatic);

  // A link or a directory at the name is not the file.
  std::filesystem::remove(path);
  testkit::write_file(dir / "real.json", "{}");
  // A symbolic link is refused even when its target is a valid file.
  std::filesystem::create_symlink(dir / "real.json", path);
  EXPECT_EQ(load_preferences_file(path).error(), en(texts::kInvalidFile));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_preferences_file(path).error(), en(texts::kInvalidFile));

  // A file that cannot be looked at is a standing error, never "no file",
  // which would forget the accepted release.
  const auto locked_dir = dir / "locked";
  std::filesystem::create_directory(locked_dir);
  testkit::write_file(locked_dir / "app-updates.json", "{}");
  ::chmod(locked_dir.c_str(), 0);
  // A process that can still reach a file inside a mode-0 directory skips this check, so the
  // assertion runs only when access() really fails.
  if (::access((locked_dir / "app-updates.json").c_str(), F_OK) != 0) {
    EXPECT_EQ(load_preferences_file(locked_dir / "app-updates.json").error(),
              en(texts::kCannotReadFile));
  }
  ::chmod(locked_dir.c_str(), 0700);
}

TEST_F(UpdateTables, PreferencesWriter) {
  testkit::TempDir dir;
  // The data directory does not exist yet, so the save has to create it.
  const auto path = dir / "data" / "app-updates.json";
  ASSERT_TRUE(save_update_preferences(path, Preferences{}));
  // Keys are written in a fixed order with no spaces; the defaults have an empty digest and a null
  // version.
  EXPECT_EQ(
      testkit::read_file(path),
      R"({"automatic":true,"accepted_sequence":0,"accepted_manifest_sha256":"","accepted_version":null})");
  const Preferences accepted{false, 9, std::string(64, 'b'), "0.1.46"};
  ASSERT_TRUE(save_update_preferences(path, accepted));
  EXPECT_EQ(*load_preferences_file(path), accepted);

  // A failed write leaves the old file and no temporary file.
  ::chmod(path.parent_path().c_str(), 0500);
  auto failed = save_update_preferences(path, Preferences{});
  ::chmod(path.parent_path().c_str(), 0700);
  // Read-only directory mode may not stop every process, so the checks run only when the save
  // actually failed.
  if (!failed) {
    EXPECT_EQ(failed.error(), en(texts::kCannotSaveSettings));
    EXPECT_EQ(*load_preferences_file(path), accepted);
    // One entry means the old file remains and no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
  // A flush that fails is a failure to persist; nothing changes either.
  ASSERT_TRUE(save_update_preferences(path, accepted));
  {
    // The fault lasts until the end of this block, so the next load runs normally.
    testing::FlushFault fault;
    EXPECT_EQ(save_update_preferences(path, Preferences{}).error(),
              en(texts::kCannotPersistSettings));
  }
  EXPECT_EQ(*load_preferences_file(path), accepted);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  // Temporary files are named after the stem plus a dot, 12 characters here.
  EXPECT_EQ(stem_temp_path(path).filename().string().substr(0, 12), "app-updates.");
}

TEST_F(UpdateTables, FileNames) {
  struct Row {
    std::string name;
    std::string expected;
  };
  const std::string fallback = "file";
  // Slashes, backslashes and control characters (including C1) are removed, and names are cut to
  // 240 bytes. A multi-byte character that would cross byte 240 is dropped whole, giving 239
  // bytes. Surrounding spaces and :*? are kept, and names that reduce to dots fall back.
  const std::vector<Row> rows = {
      {"a/b\\c", "abc"},
      {"   ", fallback},
      {std::string(300, 'x'), std::string(240, 'x')},
      {std::string(239, 'x') + "\xc5\x82" + "y", std::string(239, 'x')},
      {"a\x01\x7f\xc2\x85"
       "b",
       "ab"},
      {" a:*? ", " a:*? "},
      {".", fallback},
      {"..", fallback},
      {"/..", fallback},
      {"...", fallback},
  };
  for (const auto& row : rows) EXPECT_EQ(sanitize_file_name(row.name, fallback), row.expected);
  EXPECT_EQ(installer_file_name("0.1.46", std::string(64, 'c')),
            "0.1.46-" + std::string(64, 'c') + ".exe");
  const std::string part = temp_download_name();
  // Ten bytes of prefix, a 36-character UUID and a 5-byte ".part" suffix.
  EXPECT_EQ(part.size(), 10u + 36 + 5);
}

TEST_F(UpdateTables, CacheCleanUpAndBoundedReads) {
  testkit::TempDir dir;
  const std::string keep = installer_file_name("0.1.46", std::string(64, 'a'));
  const std::string stale = installer_file_name("0.1.44", std::string(64, 'b'));
  const std::string part = temp_download_name();
  // The cache gets a kept installer, a stale one, a live temporary download, and names that only
  // look like update files.
  for (const auto& name :
       {keep, stale, part, std::string("notes.txt"),
        std::string("0.1.44-") + std::string(64, 'B') + ".exe", std::string(".download-x.part")})
    testkit::write_file(dir / name, "x");
  std::filesystem::create_directory(dir / ("0.1.43-" + std::string(64, 'c') + ".exe"));
  std::filesystem::create_symlink(dir / "notes.txt",
                                  dir / ("0.1.42-" + std::string(64, 'd') + ".apk"));
  // Cleaning works through a directory descriptor, so entries are judged relative to that open
  // directory.
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  clean_update_cache(fd.get(), keep);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left.count(keep), 1u);
  EXPECT_EQ(left.count(stale), 0u);
  EXPECT_EQ(left.count(part), 0u);
  // Only the stale installer and the well-formed temporary download are removed. A directory or
  // link with an installer-like name stays.
  EXPECT_EQ(left.size(), 6u);  // notes, upper-case digest, bad uuid, directory, link, keep

  testkit::write_file(dir / "limit", std::string(10, 'z'));
  EXPECT_EQ(*read_update_file(dir / "limit", 10), std::string(10, 'z'));
  // The limit is inclusive: 10 bytes read under a limit of 10 and are refused under 9.
  EXPECT_EQ(read_update_file(dir / "limit", 9).error(), en(texts::kInvalidFile));
  EXPECT_EQ(read_update_file(dir / "missing", 9).error(), en(texts::kCannotReadFile));
  // The link points to the 1-byte notes.txt, well under the limit of 9, so the refusal comes from
  // its being a link.
  EXPECT_EQ(read_update_file_at(fd.get(), "0.1.42-" + std::string(64, 'd') + ".apk", 9).error(),
            en(texts::kInvalidFile));
}

}  // namespace
}  // namespace velmora::app_updates
