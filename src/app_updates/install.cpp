/*
 * An update install runs in stages. begin_update_install copies the offer and the installer path
 * under the state lock. verify_update_install then proves the cached file on a blocking worker.
 * finish_update_install marks "installing" and starts the save-before-quit exit, and once the
 * windows have saved, the exit calls continue_update_install. That call starts
 * start_update_installer on another blocking worker, which proves the bytes once more and ends the
 * program. manager.cancel_requested is checked between the stages, and every failure goes through
 * record_update_failure.
 */
#include "app_updates/install.hpp"

#include "app_updates/check.hpp"
#include "app_updates/download.hpp"
#include "app_updates/texts.hpp"
#include "desktop_runtime/exit.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

std::string cancel_marker() { return std::string(kCancelMarker); }

}  // namespace

Result<InstallJob> begin_update_install(core::App& app, UpdateManager& manager) {
  // An exit already under way is refused before the file is read again, and
  // without touching the status.
  if (desktop_runtime::is_app_exiting(app))
    return fail(text(desktop_runtime::texts::kAlreadySaving));
  auto s = manager.state.lock();
  if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
  // A retry after an error gets a new run id and failed phase "installing". This happens before
  // the offer and file are checked, so even a refused retry leaves the new run id in the status.
  if (s->status.status == UpdatePhase::error) {
    s->status.runId = crypto::uuid_v4();
    s->status.failedPhase = UpdatePhase::installing;
    s->status.error.reset();
  }
  if (!s->offer || !s->installer_file) return fail(text(texts::kDownloadFirst));
  return InstallJob{*s->offer, *s->installer_file};
}

Status verify_update_install(core::App& app, UpdateManager& manager, const InstallJob& job) {
  auto dir = open_update_cache(app);
  if (!dir) return dir.failure();
  // Only the file name of the stored path is used, and it is opened relative to a freshly opened
  // cache directory.
  return verify_downloaded_update(app, manager, dir->get(), job.installer.filename().string(),
                                  job.offer);
}

Result<AppUpdateStatus> finish_update_install(core::App& app, UpdateManager& manager,
                                              std::optional<Status> verified) {
  // No result at all means the verification worker was lost.
  if (!verified) return record_update_failure(app, manager, text(texts::kVerificationInterrupted));
  if (!*verified) return record_update_failure(app, manager, verified->error());
  if (manager.cancel_requested) return record_update_failure(app, manager, cancel_marker());
  // The exit may have begun during the verification.
  if (desktop_runtime::is_app_exiting(app))
    return fail(text(desktop_runtime::texts::kAlreadySaving));
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    if (auto marked = mark_update_installing(*s, manager.cancel_requested); !marked) {
      // The lock is released before the failure is recorded.
      s.unlock();
      return record_update_failure(app, manager, marked.error());
    }
  }
  // The windows see "installing" before they are asked to save.
  publish_update_status(app, manager);
  // The argument true starts the exit as one made for an update, and a refusal is recorded as an
  // update failure.
  if (auto exiting = desktop_runtime::prepare_exit(app, true); !exiting)
    return record_update_failure(app, manager, exiting.error());
  // A cancel that arrived while the exit was being prepared records an update error and cancels
  // the exit that was just begun.
  if (manager.cancel_requested) {
    record_update_error(app, "");
    desktop_runtime::cancel_exit(app);
  }
  return publish_update_status(app, manager);
}

bool continue_update_install(core::App& app) {
  auto* manager = app.try_state<UpdateManager>();
  if (!manager) return false;
  std::optional<InstallJob> job;
  std::optional<std::string> missing;
  {
    auto s = manager->state.lock();
    if (s.poisoned() || !s->install_pending || manager->cancel_requested) return false;
    // The flag is cleared at once, so a second call from the exit finds nothing pending.
    s->install_pending = false;
    // Without an offer or a file there is nothing to start: record it, so the
    // updater does not stay "installing" for good.
    if (!s->offer) {
      missing = text(texts::kCheckFirst);
    } else if (!s->installer_file) {
      missing = text(texts::kCannotLocateDownloaded);
    } else {
      job = InstallJob{*s->offer, *s->installer_file};
    }
  }
  if (missing) {
    record_update_failure(app, *manager, *missing);
    return false;
  }
  // The worker keeps `app` by reference and the manager by pointer, and it takes its own moved
  // copy of the job.
  app.runtime().spawn_blocking(
      [&app, manager, job = std::move(*job)] { start_update_installer(app, *manager, job); });
  return true;
}

void start_update_installer(core::App& app, UpdateManager& manager, const InstallJob& job) {
  const auto launch = [&]() -> Status {
    if (auto ok = check_offer_artifact(job.offer, manager); !ok) return ok;
    auto dir = open_update_cache(app);
    if (!dir) return dir.failure();
    auto bytes =
        read_update_file_at(dir->get(), job.installer.filename().string(), kInstallerLimit);
    if (!bytes) return bytes.failure();
    if (auto ok = check_installer_bytes(*bytes, job.offer, manager); !ok) return ok;
    // The bytes proven here, never the file again, go to the installer.
    auto service = UpdaterService::build(manager.settings, app.services().update_installer);
    if (!service || !service->verify(*bytes, job.offer.release) ||
        !service->install(*bytes, job.offer.release))
      return fail(text(texts::kCouldNotStartInstaller));
    return {};
  };
  // A failed launch is recorded and also shown as a desktop error, and the program keeps running.
  if (auto started = launch(); !started) {
    record_update_failure(app, manager, started.error());
    desktop_runtime::emit_desktop_error(app, started.error());
    return;
  }
  // Status 0 is reached only after the service accepted the proven bytes for installation.
  app.host().exit(0);
}

}  // namespace velmora::app_updates
