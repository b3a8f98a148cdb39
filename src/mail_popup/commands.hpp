#pragma once
// The commands of the new-mail popup's page; only the window
// "mail-notification" may call them.

#include <cstdint>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_popup {

Result<json::OrderedJson> read_mail_popup(core::App& app, core::Window window);
Status ready_mail_popup(core::App& app, core::Window window, std::uint64_t generation);
Status open_mail_popup(core::App& app, core::Window window, std::uint64_t generation);
Status dismiss_mail_popup(core::App& app, core::Window window, std::uint64_t generation);

}  // namespace velmora::mail_popup
