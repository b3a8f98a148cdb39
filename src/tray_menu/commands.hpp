#pragma once
// The quick menu's commands: five for its own window "tray-menu", one for the
// main window, and the reader of the action argument.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/text.hpp"
#include "tray_menu/state.hpp"

namespace velmora::tray_menu {

void read_tray_menu(core::App& app, core::Window window, core::Reply reply);
Status ready_tray_menu(core::App& app, core::Window window, std::uint64_t generation);
Status dismiss_tray_menu(core::App& app, core::Window window, std::uint64_t generation);
void set_tray_sound(core::App& app, core::Window window, std::uint64_t generation, bool value,
                    core::Reply reply);
void tray_menu_action(core::App& app, core::Window window, std::uint64_t generation,
                      TrayAction action, core::Reply reply);
Result<json::OrderedJson> take_tray_navigation(core::App& app, core::Window window);

}  // namespace velmora::tray_menu

namespace velmora::core {

template <>
struct ArgConverter<tray_menu::TrayAction> {
  static constexpr std::string_view type_name = "TrayAction";
  static std::variant<tray_menu::TrayAction, std::string> convert(const Json& v);
};

}  // namespace velmora::core
