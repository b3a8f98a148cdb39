/*
 * Runs the update check and vets what it returns. fetch_release_manifest copies the preferences
 * under the manager's lock, then downloads the manifest and its detached signature, verifies and
 * validates them, and stores the accepted sequence, digest and version in the preferences file and
 * in state. finish_update_check turns that outcome into a phase and an offer. Along the way it
 * asks UpdaterService to evaluate the same document and checks that the service's view matches the
 * manifest's artifact. begin_update_check must run first, so that each attempt starts with a fresh
 * runId and a cleared status, and UpdaterService also verifies installer signatures and hands
 * verified bytes to the platform installer.
 */
#include "app_updates/check.hpp"

#include "app_updates/client.hpp"
#include "app_updates/semver.hpp"
#include "app_updates/signature.hpp"
#include "app_updates/texts.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

// Connect and stall limits come from the manager, and the overall deadline is the manager's
// check_total.
RequestLimits check_limits(const UpdateManager& manager) {
  return {manager.limits.connect, manager.limits.read_stall, manager.limits.check_total};
}

}  // namespace

// A service is refused unless the manifest address has a release origin, the configured public key
// loads and an installer is present, checked in that order; the first failure decides the text.
Result<UpdaterService> UpdaterService::build(const UpdateSettings& settings,
                                             platform::UpdateInstaller* installer) {
  if (!release_origin(settings.manifest_url)) return fail(text(texts::kInvalidChannel));
  if (!load_update_public_key(settings.pubkey)) return fail(text(texts::kInvalidConfiguration));
  if (!installer) return fail(text(texts::kUpdaterUnavailable));
  return UpdaterService(settings, installer);
}

// Needs a string "version" and a platforms entry for kWindowsPlatform holding string "url" and
// "signature", and both the offered and the running version must parse as semver; anything else is
// kUpdaterRejected. An equal or older offer succeeds with no release, e.g. offered 1.4.0 against
// running 1.4.0.
Result<std::optional<UpdaterRelease>> UpdaterService::evaluate(const json::Json& document) const {
  const auto rejected = [] { return fail(text(texts::kUpdaterRejected)); };
  const json::Json* version = json::member(document, "version");
  const json::Json* platforms = json::member(document, "platforms");
  const json::Json* entry = platforms ? json::member(*platforms, kWindowsPlatform) : nullptr;
  if (!version || !entry || !json::as_string(*version)) return rejected();
  auto url = json::as_string((*entry)["url"]);
  auto signature = json::as_string((*entry)["signature"]);
  auto offered = parse_semver(*json::as_string(*version));
  auto current = parse_semver(settings_.current_version);
  if (!url || !signature || !offered || !current) return rejected();
  if (!is_newer_version(*offered, *current)) return std::optional<UpdaterRelease>();
  return std::optional<UpdaterRelease>(
      UpdaterRelease{*json::as_string(*version), *url, *signature, document});
}

// Hashes the bytes and leaves the signature check to verify_digest.
Status UpdaterService::verify(std::string_view bytes, const UpdaterRelease& release) const {
  return verify_digest(signed_digest_of(bytes), release);
}

// The signature must verify against the configured key over the prehashed digest. When
// require_signed_version is set, the signature must also parse and carry release.version. Both
// failures give the same kInstallerSignatureMismatch text.
Status UpdaterService::verify_digest(const SignedDigest& digest,
                                     const UpdaterRelease& release) const {
  if (!verify_prehashed_signature(digest, release.signature, settings_.pubkey))
    return fail(text(texts::kInstallerSignatureMismatch));
  if (settings_.require_signed_version) {
    auto signature = parse_update_signature(release.signature);
    if (!signature || !check_signed_version(*signature, release.version))
      return fail(text(texts::kInstallerSignatureMismatch));
  }
  return {};
}

// Passes the bytes and version to the platform installer with the configured install mode; the
// installer's detail text is dropped and only its yes/no result is returned.
bool UpdaterService::install(std::string_view bytes, const UpdaterRelease& release) const {
  std::string detail;  // the platform's own description is not shown
  return installer_->start(bytes, release.version, settings_.install_mode, &detail);
}

Result<VerifiedManifest> fetch_release_manifest(core::App& app, UpdateManager& manager) {
  // The preferences are copied and the lock is dropped before any network read, so the lock is
  // never held during the downloads; a stored preferences_error stops the check before it starts.
  Preferences copied;
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    if (s->preferences_error) return fail(*s->preferences_error);
    copied = s->preferences;
  }
  auto origin = release_origin(manager.settings.manifest_url);
  if (!origin) return origin.failure();
  const std::string base = manager.settings.manifest_url;
  auto manifest = read_limited_body(base, check_limits(manager), kManifestLimit);
  if (!manifest) return manifest.failure();
  // Cancellation is polled only between steps, so a request already under way finishes or times
  // out first.
  if (manager.cancel_requested) return fail(std::string(kCancelMarker));
  // The signature is read from the manifest address plus ".sig", with its own size cap.
  auto signature = read_limited_body(base + ".sig", check_limits(manager), kSignatureLimit);
  if (!signature) return signature.failure();
  // The signature body must be valid UTF-8 before it is verified.
  if (!utf8::valid(*signature)) return fail(text(texts::kInvalidManifestSignature));
  if (auto ok = verify_manifest_signature(*manifest, *signature, manager.settings.pubkey); !ok)
    return ok.failure();
  // Validation sees the preferences as they were copied at the start, the current wall time and
  // the manifest's origin.
  auto verified =
      validate_release_manifest(*manifest, copied, to_instant(manager.clock->wall_now()), *origin);
  if (!verified) return verified.failure();
  if (manager.cancel_requested) return fail(std::string(kCancelMarker));

  // The accepted record holds the manifest's sequence, the SHA-256 hex of the exact downloaded
  // bytes, and its version.
  Preferences accepted = copied;
  accepted.accepted_sequence = verified->manifest.sequence;
  accepted.accepted_manifest_sha256 = crypto::sha256_hex(*manifest);
  accepted.accepted_version = verified->manifest.version;
  auto path = update_preferences_path(app);
  // The lock is taken again and held through the write. The file is saved before state changes, so
  // memory never reports preferences the disk lacks.
  auto s = manager.state.lock();
  if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
  // A preference change made while the check ran is kept.
  accepted.automatic = s->preferences.automatic;
  if (!path) return path.failure();
  if (auto saved = save_update_preferences(*path, accepted); !saved) return saved.failure();
  s->preferences = accepted;
  return verified;
}

// Rebuilds the service from the current settings on each call. A document the service finds not
// newer is a failure here (kNotNewer), because the caller asks only when the manifest is already
// newer. The release must then match the manifest's document, version, url and signature exactly.
Result<UpdaterRelease> check_with_framework_updater(core::App& app, UpdateManager& manager,
                                                    const json::Json& document,
                                                    const Artifact& artifact,
                                                    const std::string& version) {
  auto service = UpdaterService::build(manager.settings, app.services().update_installer);
  if (!service) return service.failure();
  auto evaluated = service->evaluate(document);
  if (!evaluated) return evaluated.failure();
  if (!*evaluated) return fail(text(texts::kNotNewer));
  const UpdaterRelease& release = **evaluated;
  if (!json::strict_equal(release.document, document) || release.version != version ||
      release.url != artifact.url || release.signature != artifact.signature)
    return fail(text(texts::kInstallerMetadataMismatch));
  return release;
}

// An offer still holds only when all of these are true: the channel is "beta", the platform entry
// equals the offered artifact, the validator accepts the artifact for its version and origin, and
// the wall time is strictly before expires_at. At exactly expires_at the result is kOfferExpired.
Status check_offer_artifact(const UpdateOffer& offer, const UpdateManager& manager) {
  const auto& platforms = offer.manifest.manifest.platforms;
  const auto entry = platforms.find(std::string(kWindowsPlatform));
  if (offer.manifest.manifest.channel != "beta" || entry == platforms.end() ||
      !(entry->second == offer.artifact))
    return fail(text(texts::kPackageMismatch));
  auto origin = release_origin(manager.settings.manifest_url);
  if (!origin) return origin.failure();
  if (auto ok = validate_update_artifact(kWindowsPlatform, offer.artifact,
                                         offer.manifest.manifest.version, *origin);
      !ok)
    return ok;
  if (!(to_instant(manager.clock->wall_now()) < offer.manifest.expires_at))
    return fail(text(texts::kOfferExpired));
  return {};
}

// Clears the previous attempt's error, offer, installer file and pending install. The new runId
// makes window actions for older attempts stale. Publishing happens after the lock is released.
Status begin_update_check(core::App& app, UpdateManager& manager) {
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    s->status.status = UpdatePhase::checking;
    s->status.runId = crypto::uuid_v4();
    s->status.failedPhase.reset();
    s->status.error.reset();
    s->offer.reset();
    s->installer_file.reset();
    s->install_pending = false;
  }
  publish_update_status(app, manager);
  return {};
}

// checkedAt is stamped first, so a failed check still records when it ran; a poisoned lock skips
// only that stamp.
Result<AppUpdateStatus> finish_update_check(core::App& app, UpdateManager& manager,
                                            std::optional<Result<VerifiedManifest>> outcome) {
  {
    auto s = manager.state.lock();
    if (!s.poisoned()) s->status.checkedAt = checked_at_text(manager.clock->wall_now());
  }
  // No outcome means the blocking step produced nothing, and this is reported as an interrupted
  // check.
  if (!outcome) return record_update_failure(app, manager, text(texts::kCheckInterrupted));
  if (!*outcome) return record_update_failure(app, manager, outcome->error());
  const VerifiedManifest& verified = **outcome;

  auto current = running_version(manager);
  if (!current) return record_update_failure(app, manager, current.error());
  const bool newer = is_newer_version(*parse_semver(verified.manifest.version), *current);
  // A manifest with no entry for this platform fails even when it offers nothing newer.
  const auto entry = verified.manifest.platforms.find(std::string(kWindowsPlatform));
  if (entry == verified.manifest.platforms.end())
    return record_update_failure(app, manager, text(texts::kNoFileForDevice));
  std::optional<UpdateOffer> offer;
  // Only a newer version builds an offer, and only after the framework updater agrees. Otherwise
  // offer stays empty and replaces any earlier one.
  if (newer) {
    auto release = check_with_framework_updater(app, manager, verified.document, entry->second,
                                                verified.manifest.version);
    if (!release) return record_update_failure(app, manager, release.error());
    offer = UpdateOffer{verified, entry->second, verified.manifest.version, *release};
  }
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    // A cancel that arrived during the check overrides its result; the lock is released before
    // record_update_failure is called.
    if (manager.cancel_requested) {
      s.unlock();
      return record_update_failure(app, manager, std::string(kCancelMarker));
    }
    auto& status = s->status;
    status.latestVersion = verified.manifest.version;
    status.notes = verified.manifest.notes;
    status.downloadedBytes = 0;
    // totalBytes holds the artifact size only when there is something to download.
    status.totalBytes =
        newer ? std::optional<std::uint64_t>(entry->second.size) : std::optional<std::uint64_t>();
    status.status = newer ? UpdatePhase::available : UpdatePhase::upToDate;
    s->offer = std::move(offer);
  }
  return publish_update_status(app, manager);
}

}  // namespace velmora::app_updates
