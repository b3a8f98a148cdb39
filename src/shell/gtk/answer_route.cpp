// Serves command answers fetched by their page with a one-time token (see
// answer_stream.hpp): the response body is an input stream that hands WebKit
// the answer's pieces as the command writes them.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "shell/gtk/answer_stream.hpp"
#include "shell/gtk/piece_stream.hpp"
#include "shell/gtk/windows.hpp"

namespace velmora::shell::gtk {

namespace {

void finish_refused(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

}  // namespace

void GtkShell::serve_answer(WebKitURISchemeRequest* request, std::string_view token) {
  Win* win = find_view(webkit_uri_scheme_request_get_web_view(request));
  const char* page = win ? webkit_web_view_get_uri(win->view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::optional<OfferedAnswer> offered;
  if (page && is_app_page(page, origins_) &&
      answer_request_origin_allowed(origin, std::string(kOriginBase))) {
    offered = answer_tokens_.take(token, win->label, page, std::chrono::steady_clock::now());
  }
  if (!offered) {
    finish_refused(request, 404, "Not Found");
    return;
  }

  auto queue = std::make_shared<PieceQueue>();
  GInputStream* stream = piece_stream_new(queue);
  const std::uint64_t id = ++served_serial_;
  // The response starts with the first piece, so that an answer that fails
  // before it can still be refused as a whole.
  auto& served = served_[id];
  served = std::make_unique<ServedAnswer>();
  served->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  served->body = stream;
  g_weak_ref_init(&served->stream, stream);

  core::Call call;
  call.name = offered->command;
  call.args = std::move(offered->args);
  call.window = core::Window{offered->label, offered->page};
  call.pieces = [this, queue, id](std::string&& piece) {
    if (!queue->push(std::move(piece))) return false;
    enqueue([this, id] { answer_progress(id, false); });
    return true;
  };
  call.answer = [this, queue, id](core::Answer answer) {
    if (!answer.ok()) {
      queue->fail();
    } else if (!answer.raw() || !answer.raw()->empty()) {
      // A command that answers whole: its text is the one piece.
      std::string text = answer.raw() ? *answer.raw() : answer.value().dump();
      if (queue->push(std::move(text))) queue->finish();
    } else {
      queue->finish();
    }
    enqueue([this, id] { answer_progress(id, true); });
  };
  if (!dispatcher_ || !dispatcher_->invoke_handler(call)) {
    queue->fail();
    answer_progress(id, true);
  }
}

void GtkShell::answer_progress(std::uint64_t id, bool last) {
  auto it = served_.find(id);
  if (it == served_.end()) return;
  ServedAnswer& served = *it->second;
  if (served.request) {
    GInputStream* stream = served.body;
    std::size_t none = 0;
    if (piece_stream_queue(stream).read(nullptr, 0, none) == PieceQueue::Read::failed) {
      finish_refused(served.request, 500, "Internal Server Error");
    } else {
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, "application/json");
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(served.request, response);
      g_object_unref(response);
    }
    g_object_unref(served.request);
    served.request = nullptr;
    g_object_unref(served.body);
    served.body = nullptr;
  }
  if (GObject* stream = static_cast<GObject*>(g_weak_ref_get(&served.stream))) {
    piece_stream_wake(G_INPUT_STREAM(stream));
    g_object_unref(stream);
  }
  if (last) {
    g_weak_ref_clear(&served.stream);
    served_.erase(it);
  }
}

}  // namespace velmora::shell::gtk
