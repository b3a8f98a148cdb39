#pragma once
// The two language commands. Both are asynchronous and open only to a window
// of the local origin (setting the language only to the main window); both hold
// the language lock from just after that check until they answer.

#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/text.hpp"

namespace velmora::ui_language {

Status check_language_window(const core::Window& window, bool require_main);

void read_ui_language_settings(core::App& app, core::Window window, core::Reply reply);
void set_ui_language_settings(core::App& app, core::Window window, std::string preference,
                              std::string language, core::Reply reply);

}  // namespace velmora::ui_language
