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
#include "shell/gtk/windows.hpp"

namespace velmora::shell::gtk {

namespace {

// --- the body stream: reads are answered on the main thread, as soon as
// pieces are there ---

struct PieceStream {
  // The GInputStream must come first so the GObject casts between it and PieceStream work.
  GInputStream parent;
  // Held through a heap-allocated shared_ptr because GObject does not run C++ constructors on
  // instance memory; init allocates it and finalize deletes it. The command's callbacks keep their
  // own copies, so the queue outlives the stream while a writer still runs.
  std::shared_ptr<PieceQueue>* queue;
  // At most one read is parked at a time; its buffer and count below are kept for
  // piece_stream_wake to fill later.
  GTask* waiting;  // a read that found nothing yet
  void* buffer;
  gsize count;
  GCancellable* cancellable;  // the waiting read's, with our handler
  gulong cancel_handler;
};
struct PieceStreamClass {
  GInputStreamClass parent_class;
};

GType piece_stream_get_type();
#define VELMORA_PIECE_STREAM(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), piece_stream_get_type(), PieceStream))

// Completes `task` from the queue; false when nothing is there yet.
bool answer_read(PieceQueue& queue, GTask* task, void* buffer, gsize count) {
  std::size_t copied = 0;
  switch (queue.read(static_cast<char*>(buffer), count, copied)) {
    case PieceQueue::Read::data:
      g_task_return_int(task, static_cast<gssize>(copied));
      return true;
    case PieceQueue::Read::end:
      g_task_return_int(task, 0);
      return true;
    case PieceQueue::Read::failed:
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "the answer failed");
      return true;
    case PieceQueue::Read::empty:
      break;
  }
  if (g_cancellable_is_cancelled(g_task_get_cancellable(task))) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
    return true;
  }
  return false;
}

void piece_stream_forget_cancel(PieceStream* self) {
  if (self->cancel_handler) g_cancellable_disconnect(self->cancellable, self->cancel_handler);
  self->cancel_handler = 0;
  self->cancellable = nullptr;
}

// Main thread: a waiting read gets what has arrived meanwhile.
void piece_stream_wake(PieceStream* self) {
  // The task is taken off the stream before trying and put back only when the queue is still
  // empty, so a completed task is never left parked; its reference is dropped only once it has a
  // result.
  if (!self->waiting) return;
  GTask* task = self->waiting;
  self->waiting = nullptr;
  if (answer_read(**self->queue, task, self->buffer, self->count)) {
    piece_stream_forget_cancel(self);
    g_object_unref(task);
  } else {
    self->waiting = task;
  }
}

// Blocking read for synchronous readers: it waits on the queue until data, end, failure or close,
// and a closed queue with nothing left reads as end. The GCancellable is not consulted, so only
// the queue's state ends the wait.
gssize piece_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError** error) {
  PieceQueue& queue = **VELMORA_PIECE_STREAM(stream)->queue;
  for (;;) {
    std::size_t copied = 0;
    switch (queue.read(static_cast<char*>(buffer), count, copied)) {
      case PieceQueue::Read::data:
        return static_cast<gssize>(copied);
      case PieceQueue::Read::end:
        return 0;
      case PieceQueue::Read::failed:
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the answer failed");
        return -1;
      case PieceQueue::Read::empty:
        if (queue.closed()) return 0;
        queue.wait_readable();
    }
  }
}

// Tries the queue at once; when it is empty the task is parked and completed later by
// piece_stream_wake, called from answer_progress when a piece arrives or from the idle source a
// cancellation schedules.
void piece_stream_read_async(GInputStream* stream, void* buffer, gsize count, int,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer data) {
  PieceStream* self = VELMORA_PIECE_STREAM(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  if (answer_read(**self->queue, task, buffer, count)) {
    g_object_unref(task);
    return;
  }
  self->waiting = task;
  self->buffer = buffer;
  self->count = count;
  if (cancellable) {
    // Cancelling wakes the read on the main thread, where it ends. The wake
    // always runs later, from the main loop: WebKit cancels on the main
    // thread, and disconnecting the handler from inside its own emission
    // would wait for itself for ever.
    self->cancellable = cancellable;
    self->cancel_handler =
        g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer stream) {
                                // The idle source holds its own reference to the stream, released
                                // by g_object_unref when the source is removed, so the stream
                                // survives until the wake has run.
                                g_idle_add_full(
                                    G_PRIORITY_DEFAULT,
                                    [](gpointer s) {
                                      piece_stream_wake(VELMORA_PIECE_STREAM(s));
                                      return G_SOURCE_REMOVE;
                                    },
                                    g_object_ref(stream), g_object_unref);
                              }),
                              stream, nullptr);
  }
}

gssize piece_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  // Gives the byte count, 0 at end, or -1 with the error set by answer_read.
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean piece_stream_close(GInputStream* stream, GCancellable*, GError**) {
  (*VELMORA_PIECE_STREAM(stream)->queue)->close();
  return TRUE;
}

void piece_stream_finalize(GObject* object) {
  PieceStream* self = VELMORA_PIECE_STREAM(object);
  (*self->queue)->close();  // a writer still at work stops
  delete self->queue;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void piece_stream_class_init(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = piece_stream_finalize;
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = piece_stream_read;
  input->read_async = piece_stream_read_async;
  input->read_finish = piece_stream_read_finish;
  input->close_fn = piece_stream_close;
}

void piece_stream_init(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<PieceStream*>(instance);
  // The queue starts empty; serve_answer fills it right after creating the stream.
  self->queue = new std::shared_ptr<PieceQueue>();
  self->waiting = nullptr;
  self->cancellable = nullptr;
  self->cancel_handler = 0;
}

GType piece_stream_get_type() {
  // The type is registered once, through a thread-safe function-local static.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(PieceStreamClass);
    info.class_init = piece_stream_class_init;
    info.instance_size = sizeof(PieceStream);
    info.instance_init = piece_stream_init;
    return g_type_register_static(G_TYPE_INPUT_STREAM, "VelmoraPieceStream", &info, GTypeFlags(0));
  }();
  return type;
}

// Answers with an empty body and the given status; the local references are dropped once the
// request has been finished with the response.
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

// Answers only when the request's view belongs to a known window showing an app page, the Origin
// header is absent or the app's own, and the token is still on offer for that window and page;
// every refusal is the same 404. Otherwise it creates the queue and stream, records a ServedAnswer
// under a new serial id and runs the command, whose callbacks fill the queue and post
// answer_progress to the main loop.
void GtkShell::serve_answer(WebKitURISchemeRequest* request, std::string_view token) {
  Win* win = find_view(webkit_uri_scheme_request_get_web_view(request));
  const char* page = win ? webkit_web_view_get_uri(win->view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::optional<OfferedAnswer> offered;
  if (page && is_app_page(page, origins_) &&
      answer_request_origin_allowed(origin, std::string(kOriginBase))) {
    // take uses the token up even when the window or page does not match, so a refused fetch
    // cannot be retried with it.
    offered = answer_tokens_.take(token, win->label, page, std::chrono::steady_clock::now());
  }
  if (!offered) {
    finish_refused(request, 404, "Not Found");
    return;
  }

  auto queue = std::make_shared<PieceQueue>();
  auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  *stream->queue = queue;
  // Ids come from a counter, so a progress posted after its entry was erased finds nothing and
  // returns.
  const std::uint64_t id = ++served_serial_;
  // The response starts with the first piece, so that an answer that fails
  // before it can still be refused as a whole.
  auto& served = served_[id];
  served = std::make_unique<ServedAnswer>();
  // The entry holds the request and a strong reference to the body until the response starts;
  // afterwards only the weak reference reaches the stream, and only while WebKit keeps it.
  served->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  served->body = G_INPUT_STREAM(stream);
  g_weak_ref_init(&served->stream, stream);

  core::Call call;
  call.name = offered->command;
  call.args = std::move(offered->args);
  call.window = core::Window{offered->label, offered->page};
  // Runs on the command's side; push blocks while the queue is over its limit, and a false result,
  // once the reader has closed, tells the command to stop. Each accepted piece posts a non-final
  // progress.
  call.pieces = [this, queue, id](std::string&& piece) {
    if (!queue->push(std::move(piece))) return false;
    enqueue([this, id] { answer_progress(id, false); });
    return true;
  };
  // A non-empty raw text or a JSON value is pushed as the single piece; an empty raw text means
  // the pieces were already pushed, so only finish is needed. Example: a command answering the
  // value {"a":1} without pieces gets the body {"a":1} from dump().
  call.answer = [this, queue, id](core::Answer answer) {
    if (!answer.ok()) {
      queue->fail();
    } else if (!answer.raw() || !answer.raw()->empty()) {
      // A command that answers whole: its text is the one piece.
      std::string text = answer.raw() ? *answer.raw() : answer.value().dump();
      // When the reader has already closed, the push fails and finish is skipped.
      if (queue->push(std::move(text))) queue->finish();
    } else {
      queue->finish();
    }
    enqueue([this, id] { answer_progress(id, true); });
  };
  // With no dispatcher or a refused call, the queue is failed and progress runs directly, so the
  // request is answered with a 500.
  if (!dispatcher_ || !dispatcher_->invoke_handler(call)) {
    queue->fail();
    answer_progress(id, true);
  }
}

// The first call starts the response: 500 with an empty body when the queue has failed by then,
// otherwise 200 streaming the body with unknown length (-1). Later calls only wake a parked read,
// and the final call erases the entry. Example: a failure after the first piece leaves the 200
// already sent, and the next read returns an error instead.
void GtkShell::answer_progress(std::uint64_t id, bool last) {
  auto it = served_.find(id);
  if (it == served_.end()) return;
  ServedAnswer& served = *it->second;
  if (served.request) {
    GInputStream* stream = served.body;
    PieceQueue& queue = **VELMORA_PIECE_STREAM(stream)->queue;
    std::size_t none = 0;
    // With size 0 nothing is copied; since failure is checked first in read, this only tests the
    // failed state, and data, end or empty all start the response.
    if (queue.read(nullptr, 0, none) == PieceQueue::Read::failed) {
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
  // The stream may already be finalized if WebKit dropped it, in which case there is no read to
  // wake.
  if (GObject* stream = static_cast<GObject*>(g_weak_ref_get(&served.stream))) {
    piece_stream_wake(VELMORA_PIECE_STREAM(stream));
    g_object_unref(stream);
  }
  if (last) {
    // The weak reference is cleared before its memory goes away with the erased entry.
    g_weak_ref_clear(&served.stream);
    served_.erase(it);
  }
}

}  // namespace velmora::shell::gtk
