/*
 * Filters WebKit's own context menu: one switch allows the copying and text-editing actions, and a
 * second pass marks which entries of a menu stay, dropping separators left at the ends or doubled.
 */
#include "shell/gtk/context_menu.hpp"

#include <cstddef>

namespace velmora::shell::gtk {

bool menu_action_allowed(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    // Everything not listed is dropped, NO_ACTION included.
    default:
      return false;
  }
}

std::vector<bool> kept_menu_entries(const std::vector<MenuEntry>& entries) {
  std::vector<bool> keep(entries.size(), false);
  // A separator waits until a kept item follows a kept item before it.
  bool item_before = false;
  std::ptrdiff_t pending_separator = -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].separator) {
      // A separator before any kept item is never pending, and only the first of several in a row
      // is remembered.
      if (item_before && pending_separator < 0) pending_separator = static_cast<std::ptrdiff_t>(i);
      continue;
    }
    // A dropped item leaves the pending separator in place, so separators around removed items
    // collapse. For [copy, sep, reload, sep, paste] the result is true, true, false, false, true.
    if (!menu_action_allowed(entries[i].action)) continue;
    if (pending_separator >= 0) keep[static_cast<std::size_t>(pending_separator)] = true;
    pending_separator = -1;
    keep[i] = true;
    item_before = true;
  }
  return keep;
}

}  // namespace velmora::shell::gtk
