// The anchor of the mailbox view benchmark: a plain WebKitGTK window, the size
// of the app's main window and on the same web context settings, with none of
// the app's code.
//
//   bench_plain_window              shows an empty page
//   bench_plain_window DATA.json    shows a page that fetches DATA.json from its
//                                   own origin, parses it and keeps the value
//
// It prints "ready" on stdout once the empty page has loaded, or once the page
// holds the parsed data.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kScheme = "plain";
constexpr const char* kPage =
    "<!doctype html><meta charset=utf-8><title>plain</title><body><script>"
    "fetch('data.json').then((r) => r.text()).then((text) => {"
    "  window.mail = JSON.parse(text);"
    "  window.webkit.messageHandlers.plain.postMessage(window.mail.messages.length);"
    "});</script>";

const char* data_path = nullptr;

void say_ready() {
  std::puts("ready");
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) say_ready();
}

void on_message(WebKitUserContentManager*, gpointer, gpointer) { say_ready(); }

void respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  if (g_str_has_suffix(path, "/data.json")) {
    GError* error = nullptr;
    GMappedFile* file = g_mapped_file_new(data_path, FALSE, &error);
    if (file == nullptr) {
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    respond(request, g_mapped_file_get_bytes(file), "application/json");
    g_mapped_file_unref(file);
    return;
  }
  respond(request, g_bytes_new_static(kPage, std::char_traits<char>::length(kPage)), "text/html");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [DATA.json]\n", argv[0]);
    return 2;
  }
  data_path = argc == 2 ? argv[1] : nullptr;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  if (data_path != nullptr) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "plain");
    g_signal_connect(content, "script-message-received::plain", G_CALLBACK(on_message), nullptr);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Plain WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (data_path != nullptr)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "plain://data/index.html");
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>plain</title>",
                              nullptr);
  gtk_main();
  return 0;
}
