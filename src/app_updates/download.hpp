#pragma once
// The download of the approved installer into the per-user cache, and the
// proofs a file must pass before anything may hand it on.
//
// All file work happens relative to one opened cache directory, whose files
// are opened without following links; nothing unverified is ever renamed to
// the final name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/manager.hpp"
#include "app_updates/update_files.hpp"
#include "core/app.hpp"

namespace velmora::app_updates {

// The cache directory "velmora-updates", created 0700 when absent; a link or
// another kind of file there is refused.
Result<UniqueFd> open_update_cache(core::App& app);

// Length, SHA-256, signature and signed version of the bytes in memory.
Status check_installer_bytes(std::string_view content, const UpdateOffer& offer,
                             const UpdateManager& manager);

// The file `name` of the cache: still this device's offer, a regular file of
// the signed size, its bytes proven, and the updater service's own check.
Status verify_downloaded_update(core::App& app, UpdateManager& manager, int dir_fd,
                                const std::string& name, const UpdateOffer& offer);

// Blocking: a verified installer in the cache (reused when present), or the
// error text (the cancel marker when cancelled).
Result<std::filesystem::path> download_update_file(core::App& app, UpdateManager& manager,
                                                   const UpdateOffer& offer);

// Marks "downloading" for a new attempt and publishes; a copy of the offer.
Result<UpdateOffer> begin_update_download(core::App& app, UpdateManager& manager);

// Records what the blocking download gave (none: the worker was lost).
Result<AppUpdateStatus> finish_update_download(
    core::App& app, UpdateManager& manager, std::optional<Result<std::filesystem::path>> outcome);

}  // namespace velmora::app_updates
