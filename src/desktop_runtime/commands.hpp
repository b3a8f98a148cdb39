#pragma once
// The desktop runtime's command entry points that need the caller's window,
// and the readers of its command arguments.

#include <string>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "desktop_runtime/settings.hpp"
#include "support/text.hpp"

namespace velmora::desktop_runtime {

Status confirm_app_exit(core::App& app, core::Window window, std::string request_id);
// The exit request the calling window still has to answer (its id), or null.
Result<OrderedJson> read_app_exit_request(core::App& app, core::Window window);

}  // namespace velmora::desktop_runtime

namespace velmora::core {

template <>
struct ArgConverter<desktop_runtime::DesktopSettings> {
  static constexpr std::string_view type_name = "desktop settings record";
  static std::variant<desktop_runtime::DesktopSettings, std::string> convert(const Json& v) {
    return desktop_runtime::desktop_settings_from_json(v);
  }
};

template <>
struct ArgConverter<desktop_runtime::DesktopSettingKey> {
  static constexpr std::string_view type_name = "desktop setting key";
  static std::variant<desktop_runtime::DesktopSettingKey, std::string> convert(const Json& v) {
    return desktop_runtime::desktop_setting_key_from_json(v);
  }
};

}  // namespace velmora::core
