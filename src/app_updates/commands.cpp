#include "app_updates/commands.hpp"

#include "app_updates/check.hpp"
#include "app_updates/download.hpp"
#include "app_updates/install.hpp"
#include "app_updates/texts.hpp"
#include "core/local_origin.hpp"
#include "desktop_runtime/exit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

// An explicit port after the host of the address.
bool has_explicit_port(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  authority = authority.substr(
      authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return authority.find(':') != std::string_view::npos;
}

Result<UpdateManager*> manager_of(core::App& app) {
  auto* manager = app.try_state<UpdateManager>();
  if (!manager) return fail(text(texts::kStatusUnavailable));
  return manager;
}

// The window check and the admission of the commands that run an operation.
Result<std::pair<UpdateManager*, std::shared_ptr<OperationGuard>>> admit_operation(
    core::App& app, const core::Window& window) {
  if (auto ok = check_update_main_window(window); !ok) return ok.failure();
  auto manager = manager_of(app);
  if (!manager) return manager.failure();
  auto guard = begin_update_operation(**manager);
  if (!guard) return guard.failure();
  return std::pair{*manager, *guard};
}

}  // namespace

Status check_update_main_window(const core::Window& window) {
  if (window.label != "main") return fail(text(texts::kMainWindowOnly));
  if (!window.url) return fail(text(texts::kCannotVerifyWindow));
  if (!core::is_local_origin(*window.url) || has_explicit_port(*window.url))
    return fail(text(texts::kLocalWindowOnly));
  return {};
}

Result<json::OrderedJson> read_app_update(core::App& app, core::Window window) {
  if (auto ok = check_update_main_window(window); !ok) return ok.failure();
  auto manager = manager_of(app);
  if (!manager) return manager.failure();
  auto snapshot = update_status_snapshot(**manager);
  if (!snapshot) return snapshot.failure();
  return status_to_json(*snapshot);
}

Result<json::OrderedJson> set_app_update_preferences(core::App& app, core::Window window,
                                                     bool automatic) {
  if (auto ok = check_update_main_window(window); !ok) return ok.failure();
  auto manager = manager_of(app);
  if (!manager) return manager.failure();
  {
    auto s = (*manager)->state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    if (s->preferences_error) return fail(*s->preferences_error);
    auto path = update_preferences_path(app);
    if (!path) return path.failure();
    Preferences changed = s->preferences;
    changed.automatic = automatic;
    // The lock stays held across the write: two writers never interleave.
    if (auto saved = save_update_preferences(*path, changed); !saved) return saved.failure();
    s->preferences = changed;
    s->status.automatic = automatic;
  }
  return status_to_json(publish_update_status(app, **manager));
}

Result<json::OrderedJson> cancel_app_update(core::App& app, core::Window window) {
  if (auto ok = check_update_main_window(window); !ok) return ok.failure();
  auto manager = manager_of(app);
  if (!manager) return manager.failure();
  bool cancel_exit = false;
  {
    auto s = (*manager)->state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    if (s->install_pending) {
      (*manager)->cancel_requested = true;
      s->install_pending = false;
      s->status.status = s->installer_file ? UpdatePhase::ready : UpdatePhase::available;
      cancel_exit = true;
    } else if (s->status.status == UpdatePhase::installing) {
      return fail(text(texts::kInstallStarted));
    } else if ((*manager)->operation_busy) {
      (*manager)->cancel_requested = true;
    }
  }
  if (cancel_exit) desktop_runtime::cancel_exit(app);
  return status_to_json(publish_update_status(app, **manager));
}

void check_app_update(core::App& app, core::Window window, core::Reply reply) {
  auto admitted = admit_operation(app, window);
  if (!admitted) return reply.fail(admitted.error());
  auto [manager, guard] = std::move(*admitted);
  if (auto begun = begin_update_check(app, *manager); !begun) {
    guard.reset();
    return reply.fail(begun.error());
  }
  app.runtime().blocking_then([&app, manager] { return fetch_release_manifest(app, *manager); },
                              [&app, manager, reply, guard = std::move(guard)](
                                  std::optional<Result<VerifiedManifest>> outcome) mutable {
                                auto finished =
                                    finish_update_check(app, *manager, std::move(outcome));
                                // Released before the answer: whoever hears it may begin the next
                                // operation.
                                guard.reset();
                                if (!finished) return reply.fail(finished.error());
                                reply.ok(status_to_json(*finished));
                              });
}

void download_app_update(core::App& app, core::Window window, core::Reply reply) {
  auto admitted = admit_operation(app, window);
  if (!admitted) return reply.fail(admitted.error());
  auto [manager, guard] = std::move(*admitted);
  auto offer = begin_update_download(app, *manager);
  if (!offer) {
    guard.reset();
    return reply.fail(offer.error());
  }
  app.runtime().blocking_then(
      [&app, manager, offer = std::move(*offer)] {
        return download_update_file(app, *manager, offer);
      },
      [&app, manager, reply,
       guard = std::move(guard)](std::optional<Result<std::filesystem::path>> outcome) mutable {
        auto finished = finish_update_download(app, *manager, std::move(outcome));
        // Released before the answer: whoever hears it may begin the next operation.
        guard.reset();
        if (!finished) return reply.fail(finished.error());
        reply.ok(status_to_json(*finished));
      });
}

void install_app_update(core::App& app, core::Window window, core::Reply reply) {
  auto admitted = admit_operation(app, window);
  if (!admitted) return reply.fail(admitted.error());
  auto [manager, guard] = std::move(*admitted);
  auto job = begin_update_install(*manager);
  if (!job) {
    guard.reset();
    return reply.fail(job.error());
  }
  app.runtime().blocking_then(
      [&app, manager, job = std::move(*job)] { return verify_update_install(app, *manager, job); },
      [&app, manager, reply, guard = std::move(guard)](std::optional<Status> verified) mutable {
        auto finished = finish_update_install(app, *manager, std::move(verified));
        // Released before the answer: whoever hears it may begin the next operation.
        guard.reset();
        if (!finished) return reply.fail(finished.error());
        reply.ok(status_to_json(*finished));
      });
}

void attach(desktop_runtime::DesktopNeighbours& neighbours) {
  neighbours.continue_update_install = [](core::App& app) { return continue_update_install(app); };
  neighbours.record_update_error = [](core::App& app, const std::string& message) {
    record_update_error(app, message);
  };
  neighbours.record_update_error_text = [](core::App& app, const std::string& message) {
    record_update_error_text(app, message);
  };
}

}  // namespace velmora::app_updates
