#pragma once
// The start-up commands, each open only to the windows that take part in the
// start-up (the main window and the splash), and the reader of the phase
// argument.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "desktop_startup/splash.hpp"
#include "support/text.hpp"

namespace velmora::desktop_startup {

Result<OrderedJson> read_startup_status(core::App& app, core::Window window);
Result<OrderedJson> report_startup_status(core::App& app, core::Window window, std::string run_id,
                                          StartupPhase phase, std::optional<std::string> error,
                                          std::optional<bool> retry_supported);
Result<OrderedJson> retry_startup_splash(core::App& app, core::Window window, std::string run_id);
void complete_startup_splash_command(core::App& app, core::Window window, std::string run_id,
                                     core::Reply reply);

}  // namespace velmora::desktop_startup

namespace velmora::core {

template <>
struct ArgConverter<desktop_startup::StartupPhase> {
  static constexpr std::string_view type_name = "start-up phase";
  static std::variant<desktop_startup::StartupPhase, std::string> convert(const Json& v);
};

}  // namespace velmora::core
