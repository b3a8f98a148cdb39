#pragma once
// The shell's record of one window and what the other pieces of the shell
// read from it. Private to the shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"

namespace velmora::shell::gtk {

struct GtkShell::Win {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  DownloadHandler on_download;
  std::vector<std::function<void(WindowEvent)>> watchers;
  std::function<bool()> on_close;  // true keeps the window open
  std::function<void()> on_focus_lost;
  bool crashed = false;  // the web process ended; no page since
  guint watchdog = 0;
  int restarts = 0;
  bool ready = false;
  bool page_confirms_close = false;  // outside close requests go to the page
  bool closing_by_page = false;      // the page's own close, until its delete event arrives
  bool decorated = true;
  bool resizable = true;
  int last_x = INT_MIN, last_y = INT_MIN, last_w = -1, last_h = -1;
};

// One answer being served to its page (answer_route.cpp).
struct GtkShell::ServedAnswer {
  // Until the response starts: the request and its body.
  WebKitURISchemeRequest* request = nullptr;
  GInputStream* body = nullptr;
  GWeakRef stream;  // the body, for as long as WebKit reads it
};

// The window's scale factor (device pixels per GTK unit), at least 1.
int scale_of(GtkShell::Win& win);

}  // namespace velmora::shell::gtk
