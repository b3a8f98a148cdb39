#pragma once
// The picture of the notification-area icon.

#include <string>

namespace velmora::tray_menu {

// PNG bytes.
std::string tray_icon_image();

}  // namespace velmora::tray_menu
