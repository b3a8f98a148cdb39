#pragma once
// "app-updates.json": the automatic-check preference and the anchor of the
// no-rollback rules (the last accepted manifest's sequence, digest and
// version). Read once at start-up, rewritten whole on each change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace velmora::app_updates {

struct Preferences {
  bool automatic = true;
  std::uint64_t accepted_sequence = 0;
  std::string accepted_manifest_sha256;
  std::optional<std::string> accepted_version;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

inline constexpr std::string_view kPreferencesFile = "app-updates.json";
inline constexpr std::size_t kPreferencesLimit = 16'384;

// Compact JSON, keys in the order automatic, accepted_sequence,
// accepted_manifest_sha256, accepted_version.
std::string preferences_to_json(const Preferences& preferences);

// The reading rules: unknown or repeated keys refused, missing keys take
// automatic false / 0 / "" / none, null only for accepted_version; then the
// validity rule for a record with an accepted manifest. The texts are the
// standing errors of the loader.
Result<Preferences> parse_preferences(std::string_view bytes);

// Writes `path` through "app-updates.<uuid>.tmp" (created exclusively,
// flushed, renamed over); after a failure the old file stays and no temporary
// file is left.
Status save_update_preferences(const std::filesystem::path& path, const Preferences& preferences);

// The start-up outcome for `path`: the defaults when the file does not exist,
// the record, or the standing error text. Only "no such file" counts as no
// file: any other failure to look at it is an error, so that a file that
// cannot be read never resets the accepted release.
Result<Preferences> load_preferences_file(const std::filesystem::path& path);

// "<stem>.<uuid v4>.tmp" beside `final_path`.
std::filesystem::path stem_temp_path(const std::filesystem::path& final_path);

// 64 characters of 0-9 and a-f.
bool is_lower_hex_digest(std::string_view text);

}  // namespace velmora::app_updates
