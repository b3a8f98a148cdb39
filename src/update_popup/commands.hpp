#pragma once
// The commands of the update popup's page; only the window
// "update-notification" showing its local page may call them.

#include <cstdint>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::update_popup {

// The payload of the live showing, or null (nothing live, closing, exiting).
Result<json::OrderedJson> read_update_popup(core::App& app, core::Window window);
Status ready_update_popup(core::App& app, core::Window window, std::uint64_t generation);
// "Later" and "Download": answered by the controller within 15 seconds.
void dismiss_update_popup(core::App& app, core::Window window, std::uint64_t generation,
                          core::Reply reply);
void download_update_popup(core::App& app, core::Window window, std::uint64_t generation,
                           core::Reply reply);

}  // namespace velmora::update_popup
