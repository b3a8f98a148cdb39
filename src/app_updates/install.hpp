#pragma once
// Installation: the downloaded installer is verified again, the windows are
// asked to save (the save-before-quit exit for an update), and only then are
// its bytes, read and proven once more in memory, handed to the installer.

#include "app_updates/manager.hpp"
#include "core/app.hpp"

namespace velmora::app_updates {

// Steps before the verification (refused while the program is already
// saving before it quits); the copy of the offer and installer name.
struct InstallJob {
  UpdateOffer offer;
  std::filesystem::path installer;
};
Result<InstallJob> begin_update_install(core::App& app, UpdateManager& manager);
// Blocking: the cached file proven again.
Status verify_update_install(core::App& app, UpdateManager& manager, const InstallJob& job);
// After the verification: "installing", the exit for an update, publication.
Result<AppUpdateStatus> finish_update_install(core::App& app, UpdateManager& manager,
                                              std::optional<Status> verified);

// Called by the exit once every window saved: starts the installer launch on
// a blocking worker (true), or records why it cannot (false).
bool continue_update_install(core::App& app);

// Blocking: reads and proves the installer in memory, hands those bytes over
// and ends the program with status 0; a failure is recorded and shown.
void start_update_installer(core::App& app, UpdateManager& manager, const InstallJob& job);

}  // namespace velmora::app_updates
