/*
 * Reads, checks and saves the updater's acceptance history and automatic-update choice as a small
 * JSON file. load_preferences_file treats a missing file as defaults and reads at most
 * kPreferencesLimit bytes. parse_preferences then refuses unknown keys and mistyped values and
 * demands a full, consistent record once a sequence has been accepted. save_update_preferences
 * writes through replace_file using a uniquely named temporary file beside the target.
 */
#include "app_updates/preferences.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app_updates/semver.hpp"
#include "app_updates/texts.hpp"
#include "app_updates/update_files.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using json::Json;
using ui_language::text;

}  // namespace

bool is_lower_hex_digest(std::string_view s) {
  // Exactly 64 characters from 0-9 and a-f; uppercase hex is refused.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path stem_temp_path(const std::filesystem::path& final_path) {
  // A fresh UUID in the name keeps writers from sharing a temporary file, which stays in the
  // target's own directory.
  return final_path.parent_path() / (final_path.stem().string() + "." + crypto::uuid_v4() + ".tmp");
}

std::string preferences_to_json(const Preferences& p) {
  json::OrderedJson out;
  out["automatic"] = p.automatic;
  out["accepted_sequence"] = p.accepted_sequence;
  out["accepted_manifest_sha256"] = p.accepted_manifest_sha256;
  out["accepted_version"] =
      p.accepted_version ? json::OrderedJson(*p.accepted_version) : json::OrderedJson(nullptr);
  return json::write_ordered(out);
}

Result<Preferences> parse_preferences(std::string_view bytes) {
  const auto unreadable = [] { return fail(text(texts::kCannotReadHistory)); };
  auto parsed = json::parse_strict(bytes);
  if (!std::holds_alternative<Json>(parsed)) return unreadable();
  const Json& doc = std::get<Json>(parsed);
  if (!doc.is_object()) return unreadable();
  // Keys the file leaves out keep these values: automatic off, sequence 0, empty hash, no version.
  Preferences p{false, 0, "", std::nullopt};
  for (const auto& [key, value] : doc.items()) {
    if (key == "automatic") {
      auto v = json::as_bool(value);
      if (!v) return unreadable();
      p.automatic = *v;
    } else if (key == "accepted_sequence") {
      auto v = json::as_u64(value);
      if (!v) return unreadable();
      p.accepted_sequence = *v;
    } else if (key == "accepted_manifest_sha256") {
      auto v = json::as_string(value);
      if (!v) return unreadable();
      p.accepted_manifest_sha256 = std::move(*v);
    } else if (key == "accepted_version") {
      // A null accepted_version counts as absent.
      if (value.is_null()) continue;
      auto v = json::as_string(value);
      if (!v) return unreadable();
      p.accepted_version = std::move(*v);
    } else {
      return unreadable();
    }
  }
  // Once a sequence is accepted, validate_release_manifest compares against the hash and version,
  // so both must be present and valid.
  if (p.accepted_sequence != 0 && (!is_lower_hex_digest(p.accepted_manifest_sha256) ||
                                   !p.accepted_version || !parse_semver(*p.accepted_version)))
    return fail(text(texts::kInvalidHistory));
  return p;
}

Status save_update_preferences(const std::filesystem::path& path, const Preferences& p) {
  if (!path.has_parent_path()) return fail(text(texts::kInvalidDirectory));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(text(texts::kCannotSaveSettings));
  const auto failed =
      replace_file(path, preferences_to_json(p), stem_temp_path(path), TempCreate::exclusive);
  if (!failed) return {};
  // Failures at the flush or final replace step get the cannot-persist text, earlier steps the
  // cannot-save text.
  const bool persisting =
      failed->step == ReplaceStep::flush || failed->step == ReplaceStep::replace;
  return fail(text(persisting ? texts::kCannotPersistSettings : texts::kCannotSaveSettings));
}

Result<Preferences> load_preferences_file(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a final symlink; only ENOENT or ENOTDIR mean no file and give defaults,
  // and any other error refuses.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Preferences{};
    return fail(text(texts::kCannotReadFile));
  }
  auto bytes = read_update_file(path, kPreferencesLimit);
  if (!bytes) return bytes.failure();
  return parse_preferences(*bytes);
}

}  // namespace velmora::app_updates
