/*
 * Serves the application's custom scheme on a WebKit context. Each request counts as ours only for
 * host localhost with no port, no userinfo, and a GET, HEAD or absent method. A GET under
 * kAnswerPathPrefix goes to the AnswerRoute with the rest of the path as its token. Any other path
 * is looked up in the context's asset set and decompressed, then returned with 200, its content
 * type, nosniff and, for HTML, the page's Content-Security-Policy. Everything else gets an empty
 * 404.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

#include "config/assets.hpp"
#include "shell/gtk/answer_stream.hpp"
#include "shell/gtk/policy.hpp"

namespace velmora::shell::gtk {

namespace {

// Heap-allocated at registration and deleted by WebKit's destroy notify, so it lives as long as
// the scheme does.
struct SchemeData {
  const config::AppContext* context;
  AnswerRoute answers;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeData*>(data);
  const config::AppContext* context = scheme->context;
  auto not_found = [&] {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 &&
                    g_uri_get_port(uri) == -1 && !g_uri_get_userinfo(uri) &&
                    (!method || g_strcmp0(method, "GET") == 0 || g_strcmp0(method, "HEAD") == 0);
  // The path is copied before the URI is unreferenced, because g_uri_get_path points into the URI.
  std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (ours && method && g_strcmp0(method, "GET") == 0 && path.starts_with(kAnswerPathPrefix)) {
    scheme->answers(request, std::string_view(path).substr(kAnswerPathPrefix.size()));
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  const config::AssetSet* assets = context ? context->assets : nullptr;
  // A request that is not ours, a missing asset or a failed decompression all leave body empty,
  // and so all end in the 404.
  const config::Asset* asset = ours && assets ? assets->find(path) : nullptr;
  std::optional<std::string> body = asset ? config::decompress(*asset) : std::nullopt;
  if (!body) {
    not_found();
    return;
  }
  const std::string full_type(asset->content_type);
  // The parameters are stripped for WebKit's content type, while the full value goes in the
  // header: "text/html; charset=utf-8" gives "text/html". Without ';', npos keeps the whole
  // string.
  const std::string mime = full_type.substr(0, full_type.find(';'));
  const gsize size = body->size();
  // The body is copied into GLib-owned memory because the std::string dies when this function
  // returns.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", full_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // context is non-null here, since an asset is only found through context->assets.
  if (mime == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                context->csp_for_page(path).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// kScheme is turned into a std::string for each call so that WebKit gets a null-terminated name.
void register_asset_scheme(WebKitWebContext* web_context, const config::AppContext& context,
                           AnswerRoute answers) {
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kScheme).c_str(), on_scheme_request,
      new SchemeData{&context, std::move(answers)},
      [](gpointer data) { delete static_cast<SchemeData*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
}

}  // namespace velmora::shell::gtk
