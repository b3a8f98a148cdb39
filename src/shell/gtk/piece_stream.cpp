#include "shell/gtk/piece_stream.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace velmora::shell::gtk {

namespace {

// Reads are answered on the main thread, as soon as pieces are there.
struct PieceStream {
  GInputStream parent;
  std::shared_ptr<PieceQueue>* queue;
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

void wake(PieceStream* self) {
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

void piece_stream_read_async(GInputStream* stream, void* buffer, gsize count, int io_priority,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer data) {
  PieceStream* self = VELMORA_PIECE_STREAM(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  // A read that finds bytes waiting completes from the main loop in its next
  // round, at the task's priority. While the answer is being written bytes are
  // nearly always waiting, so reads at a busy priority would follow each other
  // without a break and starve everything below them: the page's messages to
  // the shell (the small commands of start-up), which WebKit dispatches at
  // G_PRIORITY_HIGH_IDLE, and drawing. Completing them at idle priority lets
  // all other work in first and still reads at full speed when there is none.
  g_task_set_priority(task, std::max(io_priority, G_PRIORITY_DEFAULT_IDLE));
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
                                g_idle_add_full(
                                    G_PRIORITY_DEFAULT,
                                    [](gpointer s) {
                                      wake(VELMORA_PIECE_STREAM(s));
                                      return G_SOURCE_REMOVE;
                                    },
                                    g_object_ref(stream), g_object_unref);
                              }),
                              stream, nullptr);
  }
}

gssize piece_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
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
  self->queue = new std::shared_ptr<PieceQueue>();
  self->waiting = nullptr;
  self->cancellable = nullptr;
  self->cancel_handler = 0;
}

GType piece_stream_get_type() {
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

}  // namespace

GInputStream* piece_stream_new(std::shared_ptr<PieceQueue> queue) {
  auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  *stream->queue = std::move(queue);
  return G_INPUT_STREAM(stream);
}

PieceQueue& piece_stream_queue(GInputStream* stream) {
  return **VELMORA_PIECE_STREAM(stream)->queue;
}

void piece_stream_wake(GInputStream* stream) { wake(VELMORA_PIECE_STREAM(stream)); }

}  // namespace velmora::shell::gtk
