/*
 * Implements the window-facing update commands: reading the status record, changing the automatic
 * preference, cancelling, and starting a check, download or install. Each command first checks
 * which window called it. The main window must be labelled "main" at a local origin with no
 * explicit port, and the progress window must show the updater page. Commands that run an
 * operation take an OperationGuard from the manager, keep it inside the completion callback of a
 * blocking task, and release it before replying. Shared state is read and changed under the
 * manager's lock.
 */
#include "app_updates/commands.hpp"

#include "app_updates/check.hpp"
#include "app_updates/download.hpp"
#include "app_updates/install.hpp"
#include "app_updates/progress_window.hpp"
#include "app_updates/texts.hpp"
#include "core/local_origin.hpp"
#include "desktop_runtime/exit.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

// The parts of an address the window check looks at.
struct AddressParts {
  std::string_view authority;
  std::string_view path;
  // Absent when the address has no '?', and empty when it ends in '?'.
  std::optional<std::string_view> query;
  // Records only whether a '#' appeared; the fragment's text is discarded.
  bool fragment = false;
};

std::optional<AddressParts> split_address(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  AddressParts parts;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  const auto slash = rest.find('/');
  parts.authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  return parts;
}

// Whether the address names a port after its host (an empty one included).
bool has_explicit_port(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?', '#' or backslash, and userinfo up to the last '@' is
  // dropped, so "user:pw@host" has no port but "host:" does.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  return authority.find(':') != std::string_view::npos;
}

Result<UpdateManager*> manager_of(core::App& app) {
  // Null when no UpdateManager state is registered with the app.
  auto* manager = app.try_state<UpdateManager>();
  if (!manager) return fail(text(texts::kStatusUnavailable));
  return manager;
}

// The record as the windows see it.
Result<json::OrderedJson> current_record(core::App& app) {
  auto manager = manager_of(app);
  if (!manager) return manager.failure();
  auto snapshot = update_status_snapshot(**manager);
  if (!snapshot) return snapshot.failure();
  return status_to_json(*snapshot);
}

// The window check and the admission of the commands that run an operation.
Result<std::pair<UpdateManager*, std::shared_ptr<OperationGuard>>> admit_operation(
    core::App& app, const core::Window& window) {
  // The window is checked before a guard is requested, so a refused window never takes the
  // operation slot.
  if (auto ok = check_update_main_window(window); !ok) return ok.failure();
  auto manager = manager_of(app);
  if (!manager) return manager.failure();
  auto guard = begin_update_operation(**manager);
  if (!guard) return guard.failure();
  // The guard is shared so it can move into a completion callback; the operation stays admitted
  // until its last owner resets it.
  return std::pair{*manager, *guard};
}

}  // namespace

Status check_update_main_window(const core::Window& window) {
  if (window.label != "main") return fail(text(texts::kMainWindowOnly));
  if (!window.url) return fail(text(texts::kCannotVerifyWindow));
  // A local origin that names any port, even an empty one, is refused.
  if (!core::is_local_origin(*window.url) || has_explicit_port(*window.url))
    return fail(text(texts::kLocalWindowOnly));
  return {};
}

Status check_update_progress_window(const core::Window& window) {
  if (!window.url) return fail(text(texts::kCannotVerifyWindow));
  const std::string_view url = *window.url;
  const auto parts = split_address(url);
  // Every condition must hold: no userinfo, no fragment, a query of exactly "updater" or
  // "updater=", a local origin without a port, and a path of "/" or "/index.html"; so
  // "?updater&x=1" fails. Any miss, or a wrong label, gives the same kProgressWindowOnly text.
  const bool page = parts && parts->authority.find('@') == std::string_view::npos &&
                    !parts->fragment && (parts->query == "updater" || parts->query == "updater=") &&
                    core::is_local_origin(url) && !has_explicit_port(url) &&
                    (parts->path == "/" || parts->path == "/index.html");
  if (!page || window.label != kProgressWindowLabel) return fail(text(texts::kProgressWindowOnly));
  return {};
}

Result<json::OrderedJson> read_app_update(core::App& app, core::Window window) {
  if (auto ok = check_update_main_window(window); !ok) return ok.failure();
  return current_record(app);
}

Result<json::OrderedJson> set_app_update_preferences(core::App& app, core::Window window,
                                                     bool automatic) {
  if (auto ok = check_update_main_window(window); !ok) return ok.failure();
  auto manager = manager_of(app);
  if (!manager) return manager.failure();
  {
    auto s = (*manager)->state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    // A stored preferences_error blocks changes, just as it blocks checks.
    if (s->preferences_error) return fail(*s->preferences_error);
    auto path = update_preferences_path(app);
    if (!path) return path.failure();
    Preferences changed = s->preferences;
    changed.automatic = automatic;
    // The lock stays held across the write: two writers never interleave.
    if (auto saved = save_update_preferences(*path, changed); !saved) return saved.failure();
    // Memory changes only after the save succeeds, and the status copy of automatic is kept in
    // step with it.
    s->preferences = changed;
    s->status.automatic = automatic;
  }
  // Publishing happens after the lock scope has ended.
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
    // A pending install is called off. The phase returns to ready if an installer file is kept and
    // to available otherwise, and the exit is cancelled once the lock is released.
    if (s->install_pending) {
      (*manager)->cancel_requested = true;
      s->install_pending = false;
      s->status.status = s->installer_file ? UpdatePhase::ready : UpdatePhase::available;
      cancel_exit = true;
    } else if (s->status.status == UpdatePhase::installing) {
      // Once installing has begun, cancelling is refused.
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
  // If the check cannot be marked as begun, the guard is released right away so the slot is free.
  if (auto begun = begin_update_check(app, *manager); !begun) {
    guard.reset();
    return reply.fail(begun.error());
  }
  // The first callable does the network fetch. Its result, or nullopt when it produced none, goes
  // to the second callable, and finish_update_check reports nullopt as an interrupted check. app
  // is captured by reference, so it must outlive the task.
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

void run_update_download(core::App& app, UpdateManager& manager,
                         std::shared_ptr<OperationGuard> guard, core::Reply reply) {
  // begin_update_download yields the offer that the blocking download then uses; on failure the
  // guard is freed before the reply.
  auto offer = begin_update_download(app, manager);
  if (!offer) {
    guard.reset();
    return reply.fail(offer.error());
  }
  app.runtime().blocking_then(
      [&app, &manager, offer = std::move(*offer)] {
        return download_update_file(app, manager, offer);
      },
      [&app, &manager, reply,
       guard = std::move(guard)](std::optional<Result<std::filesystem::path>> outcome) mutable {
        auto finished = finish_update_download(app, manager, std::move(outcome));
        // Released before the answer: whoever hears it may begin the next operation.
        guard.reset();
        if (!finished) return reply.fail(finished.error());
        reply.ok(status_to_json(*finished));
      });
}

void run_update_install(core::App& app, UpdateManager& manager,
                        std::shared_ptr<OperationGuard> guard, core::Reply reply) {
  // This follows the same pattern as the download: begin_update_install prepares a job,
  // verify_update_install runs in the blocking step, and finish_update_install records the result.
  auto job = begin_update_install(app, manager);
  if (!job) {
    guard.reset();
    return reply.fail(job.error());
  }
  app.runtime().blocking_then(
      [&app, &manager, job = std::move(*job)] { return verify_update_install(app, manager, job); },
      [&app, &manager, reply, guard = std::move(guard)](std::optional<Status> verified) mutable {
        auto finished = finish_update_install(app, manager, std::move(verified));
        // Released before the answer: whoever hears it may begin the next operation.
        guard.reset();
        if (!finished) return reply.fail(finished.error());
        reply.ok(status_to_json(*finished));
      });
}

void download_app_update(core::App& app, core::Window window, core::Reply reply) {
  auto admitted = admit_operation(app, window);
  if (!admitted) return reply.fail(admitted.error());
  auto [manager, guard] = std::move(*admitted);
  // The progress window opens before the download starts; if it cannot be opened, the operation is
  // released and refused.
  if (auto opened = open_update_progress_window(app); !opened) {
    guard.reset();
    return reply.fail(opened.error());
  }
  run_update_download(app, *manager, std::move(guard), std::move(reply));
}

void install_app_update(core::App& app, core::Window window, core::Reply reply) {
  auto admitted = admit_operation(app, window);
  if (!admitted) return reply.fail(admitted.error());
  auto [manager, guard] = std::move(*admitted);
  // No progress window is opened for an install started from the main window.
  run_update_install(app, *manager, std::move(guard), std::move(reply));
}

void open_app_update_window(core::App& app, core::Window window, core::Reply reply) {
  if (auto ok = check_update_main_window(window); !ok) return reply.fail(ok.error());
  if (auto opened = open_update_progress_window(app); !opened) return reply.fail(opened.error());
  // The record is passed on as a Result, so a snapshot failure reaches the reply as an error.
  reply(current_record(app));
}

Result<json::OrderedJson> read_app_update_window(core::App& app, core::Window window) {
  if (auto ok = check_update_progress_window(window); !ok) return ok.failure();
  return current_record(app);
}

void app_update_window_action(core::App& app, core::Window window, std::string run_id,
                              std::string action, core::Reply reply) {
  if (auto ok = check_update_progress_window(window); !ok) return reply.fail(ok.error());
  auto found = manager_of(app);
  if (!found) return reply.fail(found.error());
  UpdateManager& manager = **found;
  // Hiding actions skip the run id check, so a window left from an older attempt can still be
  // closed.
  const bool hides = action == "close" || action == "later" || action == "background";
  UpdatePhase seen;
  RetryMode mode;
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return reply.fail(text(texts::kStatusUnavailable));
    if (!hides && run_id != s->status.runId) return reply.fail(text(texts::kAttemptNotCurrent));
    seen = s->status.status;
    // Phase and retry mode are read under one lock and used after it is released.
    mode = retry_mode(*s, to_instant(manager.clock->wall_now()));
  }

  if (hides) {
    // Every window is told the progress window is no longer visible before it is hidden.
    app.host().emit_all(std::string(kUpdateWindowVisibleEvent), json::Json(false));
    if (!app.host().hide_window(window.label))
      return reply.fail("failed to hide the window `" + window.label + "`");
    return reply(current_record(app));
  }
  // Apart from hiding, only "retry", or "restart" while the phase is ready, is allowed.
  if (action != "retry" && (action != "restart" || seen != UpdatePhase::ready))
    return reply.fail(text(texts::kActionUnavailable));

  // The attempt is checked again once the guard is held, because state may have changed after the
  // lock above was released. Retry needs the error phase and restart the ready phase, both under
  // the same run id.
  auto guard = begin_update_operation(manager);
  if (!guard) return reply.fail(guard.error());
  const UpdatePhase expected = action == "retry" ? UpdatePhase::error : UpdatePhase::ready;
  if (auto current = check_update_attempt(manager, run_id, expected); !current) {
    guard->reset();
    return reply.fail(current.error());
  }
  // Restart, or a retry in install mode, runs the install again. A retry in download mode runs the
  // download again, and any other mode frees the guard and refuses.
  if (action == "restart" || mode == RetryMode::install)
    return run_update_install(app, manager, std::move(*guard), std::move(reply));
  if (mode == RetryMode::download)
    return run_update_download(app, manager, std::move(*guard), std::move(reply));
  guard->reset();
  reply.fail(text(texts::kCannotRetryNow));
}

// Registers this module's install continuation and its two error recorders in the desktop
// runtime's neighbour hooks.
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
