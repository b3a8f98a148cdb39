#pragma once
// The update check: the signed manifest over HTTPS, its acceptance, and the
// updater service's view of a newer release.

#include <optional>
#include <string>

#include "app_updates/manager.hpp"
#include "app_updates/signature.hpp"
#include "core/app.hpp"
#include "platform/services.hpp"

namespace velmora::app_updates {

// Our own updater-service layer: the configured key and endpoint, an
// evaluation of the release document, a second verification of installer
// bytes, and the hand-over to the platform's installer. Without an installer
// (a build that cannot replace itself) it cannot be built.
class UpdaterService {
 public:
  static Result<UpdaterService> build(const UpdateSettings& settings,
                                      platform::UpdateInstaller* installer);
  // No release when the document's version is not newer than the running one.
  Result<std::optional<UpdaterRelease>> evaluate(const json::Json& document) const;
  Status verify(std::string_view bytes, const UpdaterRelease& release) const;
  Status verify_digest(const SignedDigest& digest, const UpdaterRelease& release) const;
  bool install(std::string_view bytes, const UpdaterRelease& release) const;

 private:
  UpdaterService(const UpdateSettings& settings, platform::UpdateInstaller* installer)
      : settings_(settings), installer_(installer) {}
  UpdateSettings settings_;
  platform::UpdateInstaller* installer_;
};

Result<VerifiedManifest> fetch_release_manifest(core::App& app, UpdateManager& manager);

Result<UpdaterRelease> check_with_framework_updater(core::App& app, UpdateManager& manager,
                                                    const json::Json& document,
                                                    const Artifact& artifact,
                                                    const std::string& version);

// The offer still applies to this device and has not expired.
Status check_offer_artifact(const UpdateOffer& offer, const UpdateManager& manager);

// After the blocking check: records its outcome (status, offer, checkedAt)
// and publishes. The error is a command error (a broken lock).
Result<AppUpdateStatus> finish_update_check(core::App& app, UpdateManager& manager,
                                            std::optional<Result<VerifiedManifest>> outcome);

// Marks "checking" for a new attempt and publishes.
Status begin_update_check(core::App& app, UpdateManager& manager);

}  // namespace velmora::app_updates
