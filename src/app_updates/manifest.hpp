#pragma once
// The signed release manifest of the beta channel ("latest.json") and the
// rules every field must pass before a release is accepted.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/preferences.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::app_updates {

inline constexpr std::string_view kManifestPath = "/releases/velmora/beta/latest.json";
inline constexpr std::string_view kWindowsPlatform = "windows-x86_64";
inline constexpr std::string_view kAndroidPlatform = "android-aarch64";
inline constexpr std::size_t kManifestLimit = 65'536;
inline constexpr std::uint64_t kInstallerLimit = 209'715'200;

// A UTC instant exact to the nanosecond.
struct UtcInstant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

struct ParsedDate {
  UtcInstant instant;
  bool zero_offset = false;  // "Z", "z" or "+00:00" ("-00:00" is not)
};

// RFC 3339 date-time: "T", "t" or a space between date and time, optional
// fraction, "Z"/"z" or a numeric offset.
std::optional<ParsedDate> parse_rfc3339(std::string_view text);
UtcInstant to_instant(std::chrono::system_clock::time_point t);

struct Artifact {
  std::string url;
  std::string signature;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> version_code;
  std::optional<std::string> signer_sha256;
  std::optional<std::uint32_t> min_sdk;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string application_id;
  std::string channel;
  std::uint64_t sequence = 0;
  std::string version;
  std::string pub_date;
  std::string expires_at;
  std::string notes;
  std::map<std::string, Artifact> platforms;  // ascending key order
};

struct VerifiedManifest {
  Manifest manifest;
  json::Json document;  // the same bytes as a generic JSON value
  UtcInstant expires_at;
};

// The release origin (scheme and authority) of the configured manifest
// address, which must be https and end in the channel's manifest path.
Result<std::string> release_origin(std::string_view manifest_url);

// origin + "/releases/velmora/<dir>/<v>/Velmora_<v>_<suffix>", or none for
// another platform key.
std::optional<std::string> artifact_address(std::string_view origin, std::string_view platform,
                                            std::string_view version);

// The strict reader (unknown, repeated or mistyped keys refused; null for an
// optional key is absent); none for any fault.
std::optional<Manifest> read_manifest(const json::Json& document);

Result<VerifiedManifest> validate_release_manifest(std::string_view bytes,
                                                   const Preferences& accepted, UtcInstant now,
                                                   std::string_view origin);

Status validate_update_artifact(std::string_view platform, const Artifact& artifact,
                                std::string_view version, std::string_view origin);

}  // namespace velmora::app_updates
