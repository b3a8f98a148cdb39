/*
 * Bodies of the attachment-download commands. Each one passes the calling window's label, and for
 * registration its url, to the download functions together with the shared tracker. The wait
 * command turns the wait's outcome into exactly one answer on its Reply.
 */
#include "attachment_download/commands.hpp"

#include <optional>

#include "ui_language/ui_language.hpp"

namespace velmora::attachment_download {

using ui_language::text;

Result<json::Json> register_attachment_download(core::Window window, DownloadTracker& tracker,
                                                std::string url) {
  return register_download(window.label, window.url, tracker, std::move(url));
}

void wait_attachment_download(core::Window window, DownloadTracker& tracker, std::string id,
                              core::Reply reply) {
  // The wait is begun on the calling task, so a refusal is answered at once and no blocking work
  // is queued.
  auto begun = begin_download_wait(tracker, window.label, id);
  if (!begun.ok()) {
    reply.fail(begun.error());
    return;
  }
  auto entry = std::move(begun).value();
  tracker.runtime.blocking_then(
      [entry, &tracker, id] { return await_download(entry, tracker, id); },
      [reply](std::optional<Status> outcome) {
        // An empty outcome means the blocking step produced no result, and it is answered with the
        // translated interrupted text rather than left unanswered.
        if (!outcome) {
          reply.fail(text(texts::kInterrupted));
        } else if (!outcome->ok()) {
          reply.fail(outcome->error());
        } else {
          reply.ok(nullptr);
        }
      });
}

Status cancel_attachment_download(core::Window window, DownloadTracker& tracker, std::string id) {
  return cancel_download(window.label, tracker, id);
}

void save_mobile_attachment(core::App&, std::string, std::string, core::Reply reply) {
  reply.fail(text(texts::kAndroidOnly));
}

}  // namespace velmora::attachment_download
