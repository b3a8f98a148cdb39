#pragma once
// The body stream of an answer fetched by its page (answer_route.cpp): a
// GInputStream whose reads take the bytes of a PieceQueue as they arrive. It
// uses GIO only, so its tests need no display. Main thread only, except the
// queue's writer side.

#include <gio/gio.h>

#include <memory>

#include "shell/gtk/answer_stream.hpp"

namespace velmora::shell::gtk {

// A new stream (one reference) reading `queue`. Closing or finalising it
// closes the queue, which stops a writer still at work.
GInputStream* piece_stream_new(std::shared_ptr<PieceQueue> queue);

// The queue `stream` reads.
PieceQueue& piece_stream_queue(GInputStream* stream);

// Completes a waiting read with what has arrived meanwhile (call after the
// writer pushed, finished or failed).
void piece_stream_wake(GInputStream* stream);

}  // namespace velmora::shell::gtk
