/*
 * Reads and writes the popup's deferral file, a three-key JSON object that holds back the offer of
 * one version until a Unix time. Reading is strict: any extra key, wrong type, or failed validity
 * check makes the whole file an error instead of being partly used. An expiry read from disk is
 * capped at now plus one deferral span. Writing validates first, creates the directory, and
 * replaces the file through an exclusively created temporary file.
 */
#include <limits>
#include <system_error>

#include "app_updates/preferences.hpp"
#include "app_updates/semver.hpp"
#include "support/atomic_file.hpp"
#include "update_popup_model/model.hpp"

namespace velmora::update_popup_model {

namespace {

using json::Json;

// Writing and reading apply the same checks: schema 1, a version the popup accepts, and a positive
// expiry.
bool deferral_valid(const Deferral& d) {
  return d.schemaVersion == 1 && app_updates::is_popup_version(d.version) && d.untilUnix > 0;
}

// Exactly the three keys; anything else, a repeated key or a wrong type is
// no deferral.
std::optional<Deferral> parse_deferral(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!std::holds_alternative<Json>(parsed)) return std::nullopt;
  const Json& doc = std::get<Json>(parsed);
  if (!doc.is_object() || doc.size() != 3) return std::nullopt;
  const Json* schema = json::member(doc, "schemaVersion");
  const Json* version = json::member(doc, "version");
  const Json* until = json::member(doc, "untilUnix");
  if (!schema || !version || !until) return std::nullopt;
  const auto s = json::as_u64(*schema);
  auto v = json::as_string(*version);
  const auto u = json::as_i64(*until);
  // The range check comes before the cast, because a schemaVersion of 257 would otherwise wrap to
  // 1 and pass validation.
  if (!s || *s > std::numeric_limits<std::uint8_t>::max() || !v || !u) return std::nullopt;
  return Deferral{static_cast<std::uint8_t>(*s), std::move(*v), *u};
}

}  // namespace

Result<std::optional<Deferral>> read_update_popup_deferral(const std::filesystem::path& path,
                                                           std::int64_t now_unix) {
  std::string bytes;
  if (const auto ec = read_file_limited(path, kDeferralFileLimit, bytes)) {
    // A missing file is the normal "no deferral" case, not an error. A file that is too large gets
    // its own message.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<Deferral>();
    if (ec == std::errc::file_too_large) return fail(std::string(texts::kDeferralTooLarge));
    return fail(std::string(texts::kCannotReadDeferral));
  }
  auto deferral = parse_deferral(bytes);
  if (!deferral || !deferral_valid(*deferral))
    return fail(std::string(texts::kInvalidDeferralFile));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // However far in the future the stored expiry is, it holds back an offer for at most one span
  // from now. With now at 1,000, any larger stored value becomes 1,000 + kDeferralSeconds,
  // saturating at the int64 maximum.
  const std::int64_t ceiling =
      now_unix > kMax - kDeferralSeconds ? kMax : now_unix + kDeferralSeconds;
  if (deferral->untilUnix > ceiling) deferral->untilUnix = ceiling;
  return deferral;
}

Status write_update_popup_deferral(const std::filesystem::path& path, const Deferral& deferral) {
  if (!deferral_valid(deferral)) return fail(std::string(texts::kInvalidDeferral));
  if (!path.has_parent_path()) return fail(std::string(texts::kInvalidDeferralDirectory));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(std::string(texts::kCannotSaveDeferral));
  json::OrderedJson out = json::OrderedJson::object();
  out["schemaVersion"] = deferral.schemaVersion;
  out["version"] = deferral.version;
  out["untilUnix"] = deferral.untilUnix;
  const auto failed = replace_file(path, json::write_ordered(out),
                                   app_updates::stem_temp_path(path), TempCreate::exclusive);
  if (!failed) return {};
  // Failures in the flush or replace steps get the "cannot persist" message; failures in earlier
  // steps get "cannot save".
  const bool persisting =
      failed->step == ReplaceStep::flush || failed->step == ReplaceStep::replace;
  return fail(std::string(persisting ? texts::kCannotPersistDeferral : texts::kCannotSaveDeferral));
}

}  // namespace velmora::update_popup_model
