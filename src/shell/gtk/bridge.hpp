#pragma once
// The command bridge between a window's pages and the shell: the script
// message handler that answers `invoke`, and the events sent to the pages.
// Private to the shell.

#include "shell/gtk/windows.hpp"

namespace velmora::shell::gtk {

// Gives a new window its content manager: the script message handler with
// reply, answered by the shell, and the frame guard that keeps the bridge to
// the top frame.
void attach_bridge(GtkShell::Win& win);

}  // namespace velmora::shell::gtk
