/*
 * Keeps the updater's shared status record behind a poison-aware lock and turns each change into a
 * published JSON event. Callers change UpdateState under state.lock() and then call
 * publish_update_status. It bumps the revision, recomputes canRetry from retry_mode, snapshots the
 * record and emits it to the main and progress windows, and it hands a registered popup link the
 * version that may be offered now. A poisoned lock makes publication fall back to a fresh error
 * record. begin_update_operation admits one operation at a time through operation_busy, which the
 * returned OperationGuard releases.
 */
#include "app_updates/manager.hpp"

#include <ctime>

#include "app_updates/texts.hpp"
#include "desktop_runtime/exit.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

// Maps an empty optional to JSON null, so every key of the record is present whether or not it has
// a value.
template <class T>
json::OrderedJson or_null(const std::optional<T>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

}  // namespace

// A retry needs the error phase, no pending install, readable preferences and an offer whose
// manifest has not expired; expiry is exclusive, so now equal to expires_at gives none.
// Downloading or verifying failures restart the download, while a failed install is retried only
// while the installer path is still recorded.
RetryMode retry_mode(const UpdateState& s, UtcInstant now) {
  if (s.status.status != UpdatePhase::error || s.install_pending || s.preferences_error ||
      !s.offer || !(now < s.offer->manifest.expires_at))
    return RetryMode::none;
  const auto failed = s.status.failedPhase;
  if (failed == UpdatePhase::downloading || failed == UpdatePhase::verifying)
    return RetryMode::download;
  if (failed == UpdatePhase::installing && s.installer_file) return RetryMode::install;
  return RetryMode::none;
}

std::string_view phase_text(UpdatePhase phase) {
  // Indexed by the enum's underlying value, so the order here must match UpdatePhase's declaration
  // order and a new phase needs its name at the same position.
  static constexpr std::string_view names[] = {
      "idle",  "checking",   "upToDate",           "available", "downloading", "verifying",
      "ready", "installing", "permissionRequired", "error",     "cancelled",   "unsupported"};
  return names[static_cast<int>(phase)];
}

std::string worded_now(const std::string& error) {
  // Each known text is matched against both its language variants, so a message stored before a
  // language switch is shown in the current language.
  const auto same = [&](const BiText& pair) { return error == pair.pl || error == pair.en; };
  for (const BiText& pair : texts::kRecordErrors) {
    if (same(pair)) return text(pair);
  }
  // The exit protocol's texts reach the record when an installation had to wait.
  for (const BiText& pair : {desktop_runtime::texts::kDraftsNotConfirmed,
                             desktop_runtime::texts::kGuardTimedOutUpdate}) {
    if (same(pair)) return text(pair);
  }
  return error;
}

// Key order is fixed by insertion into OrderedJson, absent optionals are written as null rather
// than omitted, and the error is reworded each time the record is serialized.
json::OrderedJson status_to_json(const AppUpdateStatus& s) {
  json::OrderedJson out;
  out["runId"] = s.runId;
  out["revision"] = s.revision;
  out["currentVersion"] = s.currentVersion;
  out["latestVersion"] = or_null(s.latestVersion);
  out["status"] = phase_text(s.status);
  out["downloadedBytes"] = s.downloadedBytes;
  out["totalBytes"] = or_null(s.totalBytes);
  out["notes"] = or_null(s.notes);
  out["error"] = s.error ? json::OrderedJson(worded_now(*s.error)) : json::OrderedJson(nullptr);
  out["checkedAt"] = or_null(s.checkedAt);
  out["automatic"] = s.automatic;
  out["failedPhase"] =
      s.failedPhase ? json::OrderedJson(phase_text(*s.failedPhase)) : json::OrderedJson(nullptr);
  out["canRetry"] = s.canRetry;
  return out;
}

UpdateManager::UpdateManager(UpdateSettings s, std::shared_ptr<Clock> c, ClientLimits l)
    : settings(std::move(s)), clock(std::move(c)), limits(l) {
  auto locked = state.lock();
  // Setting runId and version at construction keeps a snapshot well formed even before preferences
  // load.
  locked->status = new_update_status(settings.current_version);
}

AppUpdateStatus new_update_status(std::string_view current_version) {
  AppUpdateStatus s;
  s.runId = crypto::uuid_v4();
  s.currentVersion = std::string(current_version);
  return s;
}

std::string checked_at_text(Clock::WallTime time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Keeps the millisecond part non-negative: -1500 ms divides into -1 s and -500 ms, which become
  // -2 s and 500 ms.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm tm{};
  // gmtime_r converts in UTC, which matches the fixed +00:00 suffix appended below.
  gmtime_r(&seconds, &tm);
  char out[40];
  std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text(out, n);
  if (millis != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03ld", millis);
    text += fraction;
  }
  return text + "+00:00";
}

Result<AppUpdateStatus> update_status_snapshot(UpdateManager& manager) {
  auto s = manager.state.lock();
  // A poisoned lock yields the status-unavailable text instead of data that may be half updated.
  if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
  return s->status;
}

AppUpdateStatus publish_update_status(core::App& app, UpdateManager& manager) {
  {
    auto s = manager.state.lock();
    if (!s.poisoned()) {
      // The revision stops at UINT64_MAX instead of wrapping to zero, so the published revision
      // never decreases.
      if (s->status.revision != UINT64_MAX) ++s->status.revision;
      // canRetry is recomputed against the current wall time, so an offer that expired since the
      // last change stops being retryable at the next publication.
      s->status.canRetry = retry_mode(*s, to_instant(manager.clock->wall_now())) != RetryMode::none;
    }
  }
  // The scoped block above has released the lock, which update_status_snapshot and
  // update_popup_offer each take again.
  auto snapshot = update_status_snapshot(manager);
  AppUpdateStatus record;
  if (snapshot) {
    record = std::move(*snapshot);
  } else {
    // Listeners still receive a well-formed record: fresh runId, revision 0, error phase and the
    // status-unavailable text.
    record = new_update_status(manager.settings.current_version);
    record.status = UpdatePhase::error;
    record.error = text(texts::kStatusUnavailable);
  }
  const json::OrderedJson payload = status_to_json(record);
  // A window that does not exist simply does not hear it.
  app.host().emit_to("main", std::string(kAppUpdateEvent), json::Json::parse(payload.dump()));
  app.host().emit_to(std::string(kProgressWindowLabel), std::string(kAppUpdateEvent),
                     json::Json::parse(payload.dump()));
  if (auto* popup = app.try_state<UpdatePopupLink>(); popup && popup->offer) {
    auto offered = update_popup_offer(manager);
    // A version failing is_popup_version is passed on as nullopt, the same as no offer.
    if (offered && !is_popup_version(*offered)) offered.reset();
    popup->offer(app, offered);
  }
  return record;
}

// The failed phase is recorded before the switch: ready and permissionRequired count as
// installing, other non-error phases as themselves, and a repeated failure in the error phase
// keeps the earlier failedPhase that retry_mode reads. The cancel marker yields cancelled with no
// error text.
AppUpdateStatus record_update_failure(core::App& app, UpdateManager& manager,
                                      const std::string& message) {
  {
    auto s = manager.state.lock();
    if (!s.poisoned()) {
      auto& status = s->status;
      // retry_mode and update_popup_offer both refuse while install_pending is set, so it must be
      // cleared here.
      s->install_pending = false;
      if (status.status == UpdatePhase::ready || status.status == UpdatePhase::permissionRequired) {
        status.failedPhase = UpdatePhase::installing;
      } else if (status.status != UpdatePhase::error) {
        status.failedPhase = status.status;
      }
      if (message == kCancelMarker) {
        status.status = UpdatePhase::cancelled;
        status.error.reset();
      } else {
        status.status = UpdatePhase::error;
        status.error = message;
      }
    }
  }
  return publish_update_status(app, manager);
}

void record_update_error(core::App& app, const std::string& message) {
  auto* manager = app.try_state<UpdateManager>();
  if (!manager) return;
  {
    auto s = manager->state.lock();
    // Without a pending install the message is dropped, but the record is still republished with a
    // new revision.
    if (!s.poisoned() && s->install_pending) {
      s->install_pending = false;
      s->status.status = s->installer_file ? UpdatePhase::ready : UpdatePhase::available;
      // An empty message clears the error rather than storing an empty string.
      s->status.error = message.empty() ? std::nullopt : std::optional<std::string>(message);
    }
  }
  publish_update_status(app, *manager);
}

void record_update_error_text(core::App& app, std::string_view message) {
  record_update_error(app, std::string(message));
}

// Takes UpdateState directly, so the caller must already hold the manager's lock. The marker
// returned on cancel becomes the cancelled phase when passed to record_update_failure.
Status mark_update_installing(UpdateState& state, bool cancel_requested) {
  if (cancel_requested) return fail(std::string(kCancelMarker));
  state.install_pending = true;
  state.status.status = UpdatePhase::installing;
  state.status.error.reset();
  return {};
}

std::optional<std::string> update_popup_offer(UpdateManager& manager) {
  // The wall time is read before taking the lock.
  const UtcInstant now = to_instant(manager.clock->wall_now());
  auto s = manager.state.lock();
  // latestVersion must equal the offer's version. The offer also has to parse as a version newer
  // than the running one, and an unparsable current version suppresses it.
  if (s.poisoned() || s->preferences_error || !s->offer ||
      s->status.status != UpdatePhase::available || s->install_pending ||
      !(now < s->offer->manifest.expires_at) || s->status.latestVersion != s->offer->version)
    return std::nullopt;
  const auto offered = parse_semver(s->offer->version);
  const auto current = parse_semver(s->status.currentVersion);
  if (!offered || !current || !is_newer_version(*offered, *current)) return std::nullopt;
  return s->offer->version;
}

Result<std::shared_ptr<OperationGuard>> begin_update_operation(UpdateManager& manager) {
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    // The installing phase is checked in the record as well as the busy flag, so no operation
    // starts while the record shows an install.
    if (s->status.status == UpdatePhase::installing) return fail(text(texts::kAlreadyInstalling));
  }
  bool expected = false;
  // Only the caller that flips false to true proceeds; a concurrent second caller gets the wait
  // text.
  if (!manager.operation_busy.compare_exchange_strong(expected, true))
    return fail(text(texts::kWaitForCurrent));
  // The cancel flag is cleared only after admission, so a refused caller cannot erase a cancel
  // aimed at the running operation.
  manager.cancel_requested = false;
  return std::make_shared<OperationGuard>(manager);
}

Result<SemVer> running_version(const UpdateManager& manager) {
  auto v = parse_semver(manager.settings.current_version);
  if (!v) return fail(text(texts::kInvalidAppVersion));
  return *v;
}

void register_update_manager(core::App& app, UpdateSettings settings, std::shared_ptr<Clock> clock,
                             ClientLimits limits) {
  app.manage(std::make_shared<UpdateManager>(std::move(settings), std::move(clock), limits));
}

Result<std::filesystem::path> update_preferences_path(core::App& app) {
  auto dir = app.app_data_dir();
  // A missing or empty data directory counts as unlocatable, so the file is never resolved
  // relative to the working directory.
  if (!dir || dir->empty()) return fail(text(texts::kCannotLocateSettings));
  return *dir / kPreferencesFile;
}

void load_update_preferences(core::App& app) {
  auto* manager = app.try_state<UpdateManager>();
  if (!manager) return;
  // Starting from the cannot-locate failure lets a missing data directory take the same error path
  // as a bad file.
  Result<Preferences> outcome = fail(text(texts::kCannotLocateSettings));
  if (auto path = update_preferences_path(app)) outcome = load_preferences_file(*path);
  auto s = manager->state.lock();
  // With a poisoned lock nothing is recorded.
  if (s.poisoned()) return;
  s->status.currentVersion = manager->settings.current_version;
  if (outcome) {
    s->preferences = *outcome;
    s->status.automatic = outcome->automatic;
  } else {
    // preferences_error then blocks retry and popup offers, and the preferences keep their
    // defaults.
    s->preferences_error = outcome.error();
    s->status.status = UpdatePhase::error;
    s->status.error = outcome.error();
    s->status.automatic = false;
  }
}

}  // namespace velmora::app_updates
