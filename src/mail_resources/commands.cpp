/*
 * Runs the remote-content commands of received mail on the runtime's blocking pool and turns each
 * outcome into a reply. An empty outcome fails with a fixed text, a failed Result passes on its
 * own error, and a value answers ok. The avatar lookup works from the database file in the app
 * data directory.
 */
#include "mail_resources/commands.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include "mail_store/database.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_resources {

void fetch_mail_image(Runtime& runtime, std::string url, core::Reply reply,
                      const FetchOptions& options) {
  runtime.blocking_then(
      [url = std::move(url), options]() {
        // The deadline is taken when the pool task starts, so time spent waiting for the pool does
        // not count against it.
        const auto deadline = std::chrono::steady_clock::now() + kMailImageTime;
        // Icons are not accepted for mail images, so ICO data is refused.
        return fetch_remote_image(url, kMailImageLimit, deadline, false, options);
      },
      [reply](std::optional<Result<std::string>> out) {
        // The pool produced no result at all, as opposed to a failed one.
        if (!out) {
          reply.fail(ui_language::text(texts::kCouldNotDownload));
        } else if (!out->ok()) {
          reply.fail(out->error());
        } else {
          reply.ok(std::move(*out).value());
        }
      });
}

void get_sender_avatar_with(core::App& app, std::string domain, core::Reply reply,
                            AvatarOptions options) {
  auto dir = app.app_data_dir();
  // Without a data directory the reply fails before any work is queued.
  if (!dir) {
    reply.fail(ui_language::text(texts::kNoAppDirectory));
    return;
  }
  std::filesystem::path database = *dir / std::string(mail_store::kDatabaseFileName);
  app.runtime().blocking_then(
      [database = std::move(database), domain = std::move(domain), options = std::move(options)]() {
        return fetch_sender_avatar(database, domain, options);
      },
      [reply](std::optional<Result<std::optional<std::string>>> out) {
        if (!out) {
          reply.fail(ui_language::text(texts::kAvatarIncomplete));
        } else if (!out->ok()) {
          reply.fail(out->error());
        } else if (out->value()) {
          reply.ok(*out->value());
        } else {
          // A lookup that found no avatar answers null rather than failing.
          reply.ok(nullptr);
        }
      });
}

void get_sender_avatar(core::App& app, std::string domain, core::Reply reply) {
  get_sender_avatar_with(app, std::move(domain), std::move(reply), AvatarOptions{});
}

}  // namespace velmora::mail_resources
