/*
 * Builds a signed release for tests: a fixed artifact, a manifest whose dates sit around a fixed
 * instant, and signatures from the fixture's own signer. manifest() calls windows_entry(), which
 * signs the artifact for the current version, so a test that changes version must rebuild the
 * entry to keep the two in step. text() writes the manifest in insertion order, and
 * manifest_signature() signs exactly the bytes it is given, so the string that is signed must be
 * the one that is validated.
 */
#pragma once
// A signed release for tests: an artifact, its manifest on a given origin and
// the manifest's signature, all made with a per-run key.

#include <ctime>
#include <string>

#include "app_updates/manifest.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "testkit/update_signer.hpp"

namespace velmora::testing {

// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time.
inline std::string rfc3339(std::int64_t unix_seconds) {
  // gmtime_r gives UTC fields, so the text never depends on the local zone. A four-digit year
  // yields 20 characters, the 'T' at index 10; tests rely on this when they take substr(0, 19) to
  // drop the 'Z' or overwrite index 10.
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

struct ReleaseFixture {
  testkit::UpdateSigner signer;
  std::string origin = "https://localhost";
  std::string version = "0.1.46";
  // 4,096 plus 9 bytes makes 4,105, so the streaming test's 1,000-byte slices give five updates,
  // the last one 105 bytes.
  std::string artifact = std::string(4096, 'x') + "installer";
  // pub_date is now - 3,600 and expires_at is now + 2,592,000, which is thirty days.
  std::int64_t now = 1'765'000'000;  // the manifest's dates lie around this

  json::OrderedJson windows_entry() const {
    json::OrderedJson a;
    // The address is dereferenced without a check, so the fixture's origin, platform and version
    // must always yield one.
    a["url"] = *app_updates::artifact_address(origin, app_updates::kWindowsPlatform, version);
    // The signature binds the artifact to this version, so changing version without rebuilding the
    // entry gives a version mismatch.
    a["signature"] = signer.sign_release(artifact, version);
    a["sha256"] = crypto::sha256_hex(artifact);
    a["size"] = artifact.size();
    return a;
  }
  json::OrderedJson android_entry() const {
    json::OrderedJson a;
    a["url"] = *app_updates::artifact_address(origin, app_updates::kAndroidPlatform, version);
    // The Android artifact is the 3-byte text "apk", so its digest and the size of 3 agree with
    // each other.
    a["signature"] = signer.sign_release("apk", version);
    a["sha256"] = crypto::sha256_hex("apk");
    a["size"] = 3;
    a["version_code"] = 146;
    a["signer_sha256"] = std::string(64, 'a');
    a["min_sdk"] = 34;
    return a;
  }
  // The sequence defaults to 1; rollback tests pass larger values.
  json::OrderedJson manifest(std::uint64_t sequence = 1) const {
    json::OrderedJson m;
    m["schema_version"] = 1;
    m["product"] = "velmora";
    m["application_id"] = "pl.quon.mail";
    m["channel"] = "beta";
    m["sequence"] = sequence;
    m["version"] = version;
    m["pub_date"] = rfc3339(now - 3600);
    m["expires_at"] = rfc3339(now + 30 * 86'400);
    m["notes"] = "Fixes.";
    // Only the Windows entry is present by default; rows add or replace platforms.
    m["platforms"]["windows-x86_64"] = windows_entry();
    return m;
  }
  static std::string text(const json::OrderedJson& m) { return json::write_ordered(m); }
  std::string manifest_signature(const std::string& bytes) const { return signer.sign(bytes, {}); }
  app_updates::UtcInstant instant() const { return {now, 0}; }
};

}  // namespace velmora::testing
