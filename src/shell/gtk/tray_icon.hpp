#pragma once
// The notification-area icon on Linux: a StatusNotifierItem exported on the
// session bus when a StatusNotifierWatcher runs there, else a GtkStatusIcon
// that an XEmbed tray can take in. Both report clicks as TrayEvent on the GTK
// main thread; all calls are made on that thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host.hpp"

namespace velmora::shell::gtk {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Whether some notification area really shows the icon now.
  virtual bool shown() = 0;
  // The icon's rectangle in physical pixels, when it can be told.
  virtual std::optional<platform::Rect> rect() = 0;
  virtual void set_tooltip(const std::string& text) = 0;

  // Makes the icon the session offers; false with the reason when the picture
  // cannot be read.
  static std::unique_ptr<TrayIcon> create(const platform::TrayIconOptions& options,
                                          std::string* error);
};

}  // namespace velmora::shell::gtk
