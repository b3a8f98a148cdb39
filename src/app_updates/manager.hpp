#pragma once
// UpdateManager: the one shared state of the updater. It holds the status
// record every window shows, the release the last check approved, the
// acceptance preferences, the downloaded installer and the two flags that keep
// update operations apart. Every change is followed by a publication of the
// record ("velmora:app-update") to "main" and "app-update-progress".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/manifest.hpp"
#include "app_updates/preferences.hpp"
#include "app_updates/semver.hpp"
#include "core/app.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::app_updates {

enum class UpdatePhase {
  idle,
  checking,
  upToDate,
  available,
  downloading,
  verifying,
  ready,
  installing,
  permissionRequired,
  error,
  cancelled,
  unsupported
};
std::string_view phase_text(UpdatePhase phase);

inline constexpr std::string_view kCancelMarker = "__velmora_update_cancelled__";
inline constexpr std::string_view kAppUpdateEvent = "velmora:app-update";
inline constexpr std::string_view kProgressWindowLabel = "app-update-progress";

struct AppUpdateStatus {
  std::string runId;
  std::uint64_t revision = 0;
  std::string currentVersion;
  std::optional<std::string> latestVersion;
  UpdatePhase status = UpdatePhase::idle;
  std::uint64_t downloadedBytes = 0;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  std::optional<std::string> checkedAt;
  bool automatic = true;
  std::optional<UpdatePhase> failedPhase;
  bool canRetry = false;
};

// An error text of the record in the language in effect now: a known text is
// worded again, any other stays as it came.
std::string worded_now(const std::string& error);
json::OrderedJson status_to_json(const AppUpdateStatus& status);

// The release as the updater service read it from the approved document.
struct UpdaterRelease {
  std::string version;
  std::string url;
  std::string signature;
  json::Json document;
};

// The release a check approved; the download and the installation work on it.
struct UpdateOffer {
  VerifiedManifest manifest;
  Artifact artifact;  // the "windows-x86_64" entry
  std::string version;
  UpdaterRelease release;
};

struct UpdateState {
  AppUpdateStatus status;
  std::optional<UpdateOffer> offer;
  Preferences preferences;
  std::optional<std::string> preferences_error;
  std::optional<std::filesystem::path> installer_file;
  bool install_pending = false;
};

// The updater settings of the built-in configuration.
struct UpdateSettings {
  std::string current_version;
  std::string manifest_url;  // its scheme and authority are the release origin
  std::string pubkey;        // base64 of the minisign public-key file
  bool require_signed_version = true;
  std::string install_mode;
};

// Time limits of the updater's HTTPS requests; tests shorten them.
struct ClientLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::seconds read_stall{15};
  std::chrono::milliseconds check_total{8'000};
  std::chrono::milliseconds download_total{600'000};
};

class UpdateManager {
 public:
  UpdateManager(UpdateSettings settings, std::shared_ptr<Clock> clock, ClientLimits limits = {});

  const UpdateSettings settings;
  const std::shared_ptr<Clock> clock;
  const ClientLimits limits;
  PoisonLock<UpdateState> state;
  std::atomic<bool> operation_busy{false};
  std::atomic<bool> cancel_requested{false};
};

// What a retry of the failed attempt would run; canRetry is true unless none.
enum class RetryMode { none, download, install };
RetryMode retry_mode(const UpdateState& state, UtcInstant now);

// The record as created: a fresh runId, "idle", automatic true.
AppUpdateStatus new_update_status(std::string_view current_version);

// "YYYY-MM-DDTHH:MM:SS.mmm+00:00", the fraction left out when it is zero.
std::string checked_at_text(Clock::WallTime time);

Result<AppUpdateStatus> update_status_snapshot(UpdateManager& manager);
AppUpdateStatus publish_update_status(core::App& app, UpdateManager& manager);
AppUpdateStatus record_update_failure(core::App& app, UpdateManager& manager,
                                      const std::string& text);
// Abandons a pending install (back to "ready", or "available" without a
// file) with `text` as the error, then publishes; nothing changes without one.
void record_update_error(core::App& app, const std::string& text);
void record_update_error_text(core::App& app, std::string_view text);
// With cancel requested: the cancel marker and no change.
Status mark_update_installing(UpdateState& state, bool cancel_requested);
std::optional<std::string> update_popup_offer(UpdateManager& manager);

// The update popup lives above this module; when it is registered, every
// publication hands it the version that may be offered now (none: nothing).
struct UpdatePopupLink {
  std::function<void(core::App&, const std::optional<std::string>&)> offer;
};

// Admission of one check, download or install: released on every path when
// the guard goes.
class OperationGuard {
 public:
  explicit OperationGuard(UpdateManager& manager) : manager_(&manager) {}
  OperationGuard(OperationGuard&& other) noexcept
      : manager_(std::exchange(other.manager_, nullptr)) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  ~OperationGuard() {
    if (manager_) manager_->operation_busy = false;
  }

 private:
  UpdateManager* manager_;
};
Result<std::shared_ptr<OperationGuard>> begin_update_operation(UpdateManager& manager);

// The settings' version as a semantic version, or "Invalid app version.".
Result<SemVer> running_version(const UpdateManager& manager);

// Start-up: registers the manager.
void register_update_manager(core::App& app, UpdateSettings settings,
                             std::shared_ptr<Clock> clock = system_clock(),
                             ClientLimits limits = {});
// Start-up: loads "app-updates.json" into the manager; never fails.
void load_update_preferences(core::App& app);
Result<std::filesystem::path> update_preferences_path(core::App& app);

}  // namespace velmora::app_updates
