#pragma once
// The update commands of the main window, and the hooks the save-before-quit
// exit calls.

#include <memory>
#include <string>

#include "app_updates/manager.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "desktop_runtime/runtime.hpp"

namespace velmora::app_updates {

// Window "main" showing the local pages (no explicit port), else the refusal.
Status check_update_main_window(const core::Window& window);
// Window "app-update-progress" showing exactly the progress page of the local
// pages: no user, port or fragment, path "/" or "/index.html", query
// "updater" or "updater=".
Status check_update_progress_window(const core::Window& window);

Result<json::OrderedJson> read_app_update(core::App& app, core::Window window);
Result<json::OrderedJson> set_app_update_preferences(core::App& app, core::Window window,
                                                     bool automatic);
Result<json::OrderedJson> cancel_app_update(core::App& app, core::Window window);
void check_app_update(core::App& app, core::Window window, core::Reply reply);
void download_app_update(core::App& app, core::Window window, core::Reply reply);
void install_app_update(core::App& app, core::Window window, core::Reply reply);
void open_app_update_window(core::App& app, core::Window window, core::Reply reply);
Result<json::OrderedJson> read_app_update_window(core::App& app, core::Window window);
void app_update_window_action(core::App& app, core::Window window, std::string run_id,
                              std::string action, core::Reply reply);

// The download or the install of an admitted operation, on a blocking worker;
// the guard is released before `reply` hears the record published last.
void run_update_download(core::App& app, UpdateManager& manager,
                         std::shared_ptr<OperationGuard> guard, core::Reply reply);
void run_update_install(core::App& app, UpdateManager& manager,
                        std::shared_ptr<OperationGuard> guard, core::Reply reply);

// Fills the exit's updater hooks.
void attach(desktop_runtime::DesktopNeighbours& neighbours);

}  // namespace velmora::app_updates
