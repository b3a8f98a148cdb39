#pragma once
// The quiet-state test on a Linux desktop, asked in this order:
//   1. the notification server's "Inhibited" property
//      (org.freedesktop.Notifications, "do not disturb"), when it has one;
//   2. the screen saver's active state (org.freedesktop.ScreenSaver);
//   3. on X11, whether the active window (_NET_ACTIVE_WINDOW) is full screen
//      (_NET_WM_STATE_FULLSCREEN).
// A question that cannot be answered (no session bus, no such service, no X
// display) says "not busy": on a desktop without these services every popup
// would otherwise be held back for ever. Uses its own D-Bus and X
// connections, never the GUI thread's.

#include <chrono>

#include "platform/services.hpp"

namespace velmora::platform::linux_desktop {

class DesktopQuiet : public Quiet {
 public:
  explicit DesktopQuiet(std::chrono::milliseconds call_limit = std::chrono::milliseconds(500))
      : call_limit_(call_limit) {}
  bool user_busy() override;

  // The three questions, each answering true only when it learned "busy".
  bool notifications_inhibited();
  bool screen_saver_active();
  bool fullscreen_window_active();

 private:
  std::chrono::milliseconds call_limit_;
};

}  // namespace velmora::platform::linux_desktop
