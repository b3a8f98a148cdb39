/*
 * Parses and checks the beta channel's release manifest before an offer is accepted.
 * validate_release_manifest caps the size, parses the bytes strictly and checks their UTF-8. It
 * then runs read_manifest, which refuses unknown keys, missing or null required keys and mistyped
 * values, and checks the channel identity, version, dates, notes and platform count. The
 * anti-replay rule against the accepted sequence and hash and the rollback rule follow, and
 * validate_update_artifact runs last for each platform entry. Dates are read by a hand-written RFC
 * 3339 parser into UtcInstant and compared exactly to the nanosecond.
 */
#include "app_updates/manifest.hpp"

#include <initializer_list>
#include <set>

#include "app_updates/semver.hpp"
#include "app_updates/signature.hpp"
#include "app_updates/texts.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using json::Json;
using ui_language::text;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // Bounds are checked first, so a short string gives none instead of reading past its end.
  if (at + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!digit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parse_rfc3339 checks the month range before calling this.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int y, int m, int d) {
  // January and February count as months 10 and 11 of the previous year. For 1970-01-01: y 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = static_cast<int>(y - era * 400);
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The keys of a record: all known, the required ones present and not null.
bool keys_allowed(const Json& obj, std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional) {
  if (!obj.is_object()) return false;
  std::set<std::string_view> known(required);
  known.insert(optional.begin(), optional.end());
  // Any unknown key refuses the object before required keys are checked; optional keys are allowed
  // but never demanded.
  for (const auto& [key, value] : obj.items()) {
    if (known.count(key) == 0) return false;
  }
  for (auto key : required) {
    const Json* value = json::member(obj, key);
    if (!value || value->is_null()) return false;
  }
  return true;
}

std::optional<std::uint32_t> as_u32(const Json& value) {
  auto v = json::as_u64(value);
  // Values above UINT32_MAX are refused rather than truncated.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Artifact> read_artifact(const Json& obj) {
  if (!keys_allowed(obj, {"url", "signature", "sha256", "size"},
                    {"version_code", "signer_sha256", "min_sdk"}))
    return std::nullopt;
  Artifact a;
  auto url = json::as_string(obj["url"]);
  auto signature = json::as_string(obj["signature"]);
  auto sha256 = json::as_string(obj["sha256"]);
  auto size = json::as_u64(obj["size"]);
  if (!url || !signature || !sha256 || !size) return std::nullopt;
  a.url = std::move(*url);
  a.signature = std::move(*signature);
  a.sha256 = std::move(*sha256);
  a.size = *size;
  // An optional field that is present must have the right type; a mistyped one rejects the whole
  // artifact rather than being ignored.
  if (const Json* v = json::optional_member(obj, "version_code")) {
    if (!(a.version_code = json::as_u64(*v))) return std::nullopt;
  }
  if (const Json* v = json::optional_member(obj, "signer_sha256")) {
    if (!(a.signer_sha256 = json::as_string(*v))) return std::nullopt;
  }
  if (const Json* v = json::optional_member(obj, "min_sdk")) {
    if (!(a.min_sdk = as_u32(*v))) return std::nullopt;
  }
  return a;
}

bool notes_within_limits(std::string_view notes) {
  // The 8000 limit counts bytes, not characters.
  if (notes.size() > 8000 || !utf8::valid(notes)) return false;
  std::size_t pos = 0;
  while (pos < notes.size()) {
    const char32_t cp = utf8::next(notes, pos);
    // Every decoded code point is checked, so any control character other than tab and newline,
    // carriage return included, refuses the notes.
    if (utf8::is_control(cp) && cp != U'\t' && cp != U'\n') return false;
  }
  return true;
}

}  // namespace

// Fields are read at fixed positions in the layout YYYY-MM-DD?HH:MM:SS. A seconds value of 60 is
// accepted and then adds up to the same instant as the next minute's :00.
std::optional<ParsedDate> parse_rfc3339(std::string_view s) {
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  // Digits past the ninth add nothing once scale reaches zero, so they are accepted but truncated;
  // ".5" gives 500000000 ns, and "." alone is refused.
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::uint32_t scale = 100'000'000;
    while (at < s.size() && digit(s[at])) {
      nanos += static_cast<std::uint32_t>(s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  // An offset is mandatory; text ending after the seconds or the fraction is refused.
  if (at >= s.size()) return std::nullopt;
  ParsedDate out;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    out.zero_offset = true;
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const auto oh = digits(s, at + 1, 2);
    const auto om = digits(s, at + 4, 2);
    if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is signed so that subtracting it gives UTC: "+02:00" is 7200, and 12:00+02:00
    // becomes 10:00Z.
    offset = (*oh * 60 + *om) * 60 * (s[at] == '-' ? -1 : 1);
    out.zero_offset = s[at] == '+' && offset == 0;
    at += 6;
  } else {
    return std::nullopt;
  }
  // Trailing characters after the offset are refused.
  if (at != s.size()) return std::nullopt;
  out.instant.seconds = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3600 +
                        *minute * 60 + *second - offset;
  out.instant.nanos = nanos;
  return out;
}

UtcInstant to_instant(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps nanos non-negative, as UtcInstant ordering needs: -1 ns becomes seconds
  // -1 with nanos 999999999.
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

Result<std::string> release_origin(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  const auto invalid = [] { return fail(text(texts::kInvalidChannel)); };
  // The path after the authority must equal kManifestPath exactly, so an appended query or
  // fragment fails too. '@', '?' and '#' are refused inside the authority, and a port stays part
  // of the returned origin.
  if (url.substr(0, scheme.size()) != scheme) return invalid();
  const auto slash = url.find('/', scheme.size());
  if (slash == std::string_view::npos) return invalid();
  const std::string_view authority = url.substr(scheme.size(), slash - scheme.size());
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos ||
      url.substr(slash) != kManifestPath)
    return invalid();
  return std::string(url.substr(0, slash));
}

// The check in validate_update_artifact compares the artifact URL for exact equality with this
// address, so any other host, directory or file name is refused.
std::optional<std::string> artifact_address(std::string_view origin, std::string_view platform,
                                            std::string_view version) {
  std::string_view dir;
  std::string_view suffix;
  if (platform == kWindowsPlatform) {
    dir = "beta";
    suffix = "x64-setup.exe";
  } else if (platform == kAndroidPlatform) {
    dir = "android-beta";
    suffix = "android-arm64.apk";
  } else {
    return std::nullopt;
  }
  std::string out(origin);
  out.append("/releases/velmora/").append(dir).append("/").append(version);
  out.append("/Velmora_").append(version).append("_").append(suffix);
  return out;
}

std::optional<Manifest> read_manifest(const Json& doc) {
  // Every listed key is required and none is optional. An empty platforms object passes here and
  // is refused later by validate_release_manifest.
  if (!keys_allowed(doc,
                    {"schema_version", "product", "application_id", "channel", "sequence",
                     "version", "pub_date", "expires_at", "notes", "platforms"},
                    {}))
    return std::nullopt;
  Manifest m;
  auto schema = as_u32(doc["schema_version"]);
  auto sequence = json::as_u64(doc["sequence"]);
  if (!schema || !sequence || !doc["platforms"].is_object()) return std::nullopt;
  m.schema_version = *schema;
  m.sequence = *sequence;
  // The string fields go through one table of key and member pointer, so each is checked the same
  // way.
  for (auto [key, field] : {std::pair{"product", &m.product},
                            {"application_id", &m.application_id},
                            {"channel", &m.channel},
                            {"version", &m.version},
                            {"pub_date", &m.pub_date},
                            {"expires_at", &m.expires_at},
                            {"notes", &m.notes}}) {
    auto value = json::as_string(doc[key]);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  for (const auto& [key, value] : doc["platforms"].items()) {
    auto artifact = read_artifact(value);
    if (!artifact) return std::nullopt;
    m.platforms.emplace(key, std::move(*artifact));
  }
  return m;
}

// Checks in order: known platform, URL equal to the derived address and at most 512 bytes, size
// from 1 to kInstallerLimit with a lowercase hex SHA-256, a signature that parses and passes
// check_signed_version. A Windows entry must carry no Android field; an Android entry needs a
// version code in 1..2147483647, min_sdk exactly 34 and a lowercase hex signer digest.
Status validate_update_artifact(std::string_view platform, const Artifact& a,
                                std::string_view version, std::string_view origin) {
  const auto address = artifact_address(origin, platform, version);
  if (!address) return fail(text(texts::kUnsupportedPlatform));
  if (a.url != *address || a.url.size() > 512) return fail(text(texts::kOutsideChannel));
  if (a.size < 1 || a.size > kInstallerLimit || !is_lower_hex_digest(a.sha256))
    return fail(text(texts::kInvalidSizeOrChecksum));
  auto signature = parse_update_signature(a.signature);
  if (!signature) return signature.failure();
  if (auto confirmed = check_signed_version(*signature, version); !confirmed) return confirmed;
  if (platform == kWindowsPlatform) {
    if (a.version_code || a.signer_sha256 || a.min_sdk) return fail(text(texts::kMixedPlatforms));
  } else if (!a.version_code || *a.version_code < 1 || *a.version_code > 2'147'483'647 ||
             !a.min_sdk || *a.min_sdk != 34 || !a.signer_sha256 ||
             !is_lower_hex_digest(*a.signer_sha256)) {
    return fail(text(texts::kAndroidDataMissing));
  }
  return {};
}

Result<VerifiedManifest> validate_release_manifest(std::string_view bytes,
                                                   const Preferences& accepted, UtcInstant now,
                                                   std::string_view origin) {
  // The size cap comes first, so an oversized body is never parsed.
  if (bytes.size() > kManifestLimit) return fail(text(texts::kManifestTooLarge));
  auto parsed = json::parse_strict(bytes);
  // A parse failure and invalid UTF-8 in the raw bytes give the same format error.
  if (!std::holds_alternative<Json>(parsed) || !utf8::valid(bytes))
    return fail(text(texts::kInvalidMetadataFormat));
  auto manifest = read_manifest(std::get<Json>(parsed));
  if (!manifest) return fail(text(texts::kInvalidMetadataFormat));
  const Manifest& m = *manifest;

  if (m.schema_version != 1 || m.product != "velmora" || m.application_id != "pl.quon.mail" ||
      m.channel != "beta" || m.sequence == 0)
    return fail(text(texts::kNotBetaChannel));
  const auto version = parse_semver(m.version);
  // The version must round-trip: text() has to reproduce the string byte for byte, so any other
  // spelling parse_semver accepts is refused.
  if (!version || m.version.size() > 40 || version->text() != m.version || !version->plain())
    return fail(text(texts::kInvalidVersion));
  const auto pub = parse_rfc3339(m.pub_date);
  if (!pub) return fail(text(texts::kInvalidDate));
  const auto expires = parse_rfc3339(m.expires_at);
  if (!expires) return fail(text(texts::kInvalidExpiry));
  // pub_date may lie up to 600 seconds after now: with now at 1000 s, 1600 s passes and
  // 1600.000000001 s does not.
  const UtcInstant latest_pub{now.seconds + 600, now.nanos};
  // Both dates must use a zero offset. now must lie strictly before expiry, and pub_date strictly
  // before expires_at.
  if (!pub->zero_offset || !expires->zero_offset || pub->instant > latest_pub ||
      !(now < expires->instant) || !(pub->instant < expires->instant))
    return fail(text(texts::kExpiredOrBadDate));
  if (!notes_within_limits(m.notes) || m.platforms.empty() || m.platforms.size() > 2)
    return fail(text(texts::kManifestLimits));
  // A lower sequence is refused, and the same sequence passes only for the byte-identical
  // document, compared by SHA-256 of the raw bytes. With nothing accepted yet (sequence 0) any
  // sequence passes, since 0 itself was refused above.
  if (m.sequence < accepted.accepted_sequence ||
      (m.sequence == accepted.accepted_sequence &&
       crypto::sha256_hex(bytes) != accepted.accepted_manifest_sha256))
    return fail(text(texts::kOlderMetadata));
  if (accepted.accepted_version) {
    // A stored version that does not parse skips the rollback check rather than refusing the
    // manifest.
    if (auto previous = parse_semver(*accepted.accepted_version);
        previous && is_version_rollback(*version, *previous))
      return fail(text(texts::kRollback));
  }
  // Platforms are checked in ascending key order and the first failure is returned.
  for (const auto& [key, artifact] : m.platforms) {
    if (auto ok = validate_update_artifact(key, artifact, m.version, origin); !ok)
      return ok.failure();
  }
  // The expiry instant kept here is what retry_mode and update_popup_offer compare against.
  VerifiedManifest out{std::move(*manifest), std::move(std::get<Json>(parsed)), expires->instant};
  return out;
}

}  // namespace velmora::app_updates
