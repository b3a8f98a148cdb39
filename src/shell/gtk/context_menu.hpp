#pragma once
// Which items of WebKit's own context menu a view keeps. Only WebKit's enums
// are used here (no GTK call), so the rule is tested without a display.
//
// The rule holds for the whole view: the hit test does not tell whether the
// click was inside a message frame, and the application's pages need none of
// the navigating items either. What stays copies (the selection, a link's
// address) or edits a text field (cut, paste, delete, select all, spelling,
// input methods, emoji). Anything that opens, downloads, navigates, reloads or
// inspects is dropped: opening a link goes through the program's own link
// rules, and a download WebKit started itself would bypass the back end's.

#include <webkit2/webkit2.h>

#include <vector>

namespace velmora::shell::gtk {

bool menu_action_allowed(WebKitContextMenuAction action);

struct MenuEntry {
  WebKitContextMenuAction action = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  bool separator = false;
};

// For each entry, whether it stays: the allowed actions, and a separator only
// between two kept items (never first, last or doubled).
std::vector<bool> kept_menu_entries(const std::vector<MenuEntry>& entries);

}  // namespace velmora::shell::gtk
