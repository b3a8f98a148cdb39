#pragma once
// The update progress window "app-update-progress": its opening and close
// button, and the test that an action still concerns the current attempt. Once built, the window
// lives until the program ends; its close button only hides it.

#include <string_view>

#include "app_updates/manager.hpp"
#include "core/app.hpp"

namespace velmora::app_updates {

inline constexpr std::string_view kProgressWindowPage = "index.html?updater";
inline constexpr std::string_view kUpdateWindowVisibleEvent = "velmora:update-window-visible";
inline constexpr int kProgressWindowWidth = 688;
inline constexpr int kProgressWindowHeight = 420;
inline constexpr int kProgressWindowMinWidth = 360;
inline constexpr int kProgressWindowMinHeight = 420;

// The record still has `run_id` and is in `expected`.
Status check_update_attempt(UpdateManager& manager, std::string_view run_id, UpdatePhase expected);

// Builds the window (hidden) on first use, fits it to its monitor, shows and
// focuses it. Never called on the event-loop thread: it waits for window work
// there while holding the window lock.
Status open_update_progress_window(core::App& app);

// The window's close request: refused, the window hides instead. Always true
// (the window stays).
bool on_update_progress_window_event(core::App& app);

}  // namespace velmora::app_updates
