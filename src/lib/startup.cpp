/*
 * Carries start-up from process launch to the event loop and handles later launches. run first
 * claims the single-instance role (a process that hands its arguments over exits with 0),
 * registers the opener, the shared states and the commands, then builds the application context on
 * a dedicated thread, lets the shell build the window system, and runs setup_app. setup_app
 * registers the updater, creates the main window from its record, fits and watches it, and shows
 * it unless "--background" was given. Each StartupSteps member that is set replaces or extends one
 * default step. Any start-up failure is printed as one line to standard error and answered with
 * kStartFailureStatus.
 */
#include "lib/startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app_updates/manager.hpp"
#include "app_updates/progress_window.hpp"
#include "attachment_download/attachment_download.hpp"
#include "desktop_startup/splash.hpp"
#include "lib/command_table.hpp"
#include "core/storage_lock.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_popup/popup.hpp"
#include "mail_trash/engine_hooks.hpp"
#include "ui_language/ui_language.hpp"
#include "update_popup/popup.hpp"
#include "window_bounds/window_bounds.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

namespace {

// The stack size asked for the thread that builds the application context: 8 × 1024 × 1024 bytes.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Writes `line` as one line: line breaks inside it become spaces.
void print_line(std::string line) {
  // Every CR and LF becomes a space, so a multi-line reason still prints as one line: "a\r\nb"
  // becomes "a  b".
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // Flushed at once so the message is out even when the process ends right after.
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Prefixes the reason with the localized "could not start" text, joined by ": ".
std::string could_not_start(const std::string& reason) {
  return ui_language::text(texts::kCouldNotStart) + ": " + reason;
}

// Copies the record's fields one to one; any WindowSpec field not listed keeps its default, and
// the caller adds the download handler.
platform::WindowSpec request_from_record(const config::WindowRecord& record) {
  platform::WindowSpec request;
  request.label = record.label;
  request.page = record.page;
  request.title = record.title;
  request.width = record.width;
  request.height = record.height;
  request.min_width = record.min_width;
  request.min_height = record.min_height;
  request.visible = record.visible;
  request.resizable = record.resizable;
  request.decorations = record.decorations;
  request.focus = record.focus;
  request.background_rgba = record.background_rgba;
  return request;
}

}  // namespace

// Compares whole arguments only, so "--background=1" does not count.
bool has_background_flag(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == kBackgroundFlag) return true;
  }
  return false;
}

void register_shared_states(App& app) {
  // The order is fixed; states of modules that are not part of this build yet
  // take their places between these when they arrive.
  app.manage(std::make_shared<StorageLock>());
  // UpdateManager
  app.manage(std::make_shared<window_bounds::MinimumSizes>());
  app.manage(std::make_shared<desktop_startup::StartupState>());
  app.manage(std::make_shared<mail_engine::EngineGate>());
  mail_popup::register_popup_state(app);
  // Must run before the hook assignment below, which looks this state up with try_state and
  // dereferences the result without a check.
  update_popup::register_update_popup_state(app);
  // A download begun from the update popup shows its progress in the update window.
  app.try_state<update_popup::PopupState>()->open_progress_window =
      app_updates::open_update_progress_window;
  app.manage(std::make_shared<attachment_download::DownloadTracker>(app.runtime()));
  // Not shared states of their own: how the synchronisation and the fetch
  // reach the message actions and the Sent reconciliation.
  mail_trash::register_engine_hooks(app);
}

// The window is shown before it is restored, fitted to the monitors and focused; a failed restore
// is ignored, while a failed show, fit or focus is answered as the error.
Status show_main_window(App& app) {
  auto& host = app.host();
  if (!host.has_window("main")) return fail("the window `main` does not exist");
  if (!host.show_window("main")) return fail("failed to show the window `main`");
  if (auto state = host.window_state("main"); state && state->minimized)
    host.restore_window("main");
  if (auto fitted = window_bounds::fit_window_to_monitors(app, "main", false); !fitted.ok()) {
    return fitted;
  }
  if (!host.focus_window("main")) return fail("failed to focus the window `main`");
  return {};
}

// Called only after shell.build succeeded. Without a custom step the updater is registered from
// the configured settings, using only the first endpoint, or an empty string when none is listed.
Status setup_app(App& app, const config::AppContext& context, const std::vector<std::string>& args,
                 const StartupSteps& steps) {
  ui_language::init_ui_language(app);

  if (steps.register_updater) {
    if (auto status = steps.register_updater(app); !status.ok()) return status;
  } else {
    // UpdateManager needs the configured updater settings, so it joins the
    // shared states here rather than in register_shared_states.
    const auto& updater = context.config.updater;
    app_updates::register_update_manager(
        app, {context.config.version, updater.endpoints.empty() ? "" : updater.endpoints.front(),
              updater.pubkey, updater.require_signed_version, updater.windows_install_mode});
  }

  // The main window record is required; without it start-up fails with the localized "main window
  // configuration is missing" text.
  const config::WindowRecord* record = context.window("main");
  if (!record) return fail(ui_language::text(texts::kMainWindowMissing));

  auto& host = app.host();
  platform::WindowSpec request = request_from_record(*record);
  // Download events of this window go to the attachment download module, and its answer is
  // returned to the host.
  request.on_download = [&app](const std::string& label, const platform::DownloadEvent& event) {
    return attachment_download::on_download_event(app, label, event);
  };
  std::string error;
  if (!host.create_window(request, &error)) return fail(std::move(error));

  if (steps.setup_desktop) {
    if (auto status = steps.setup_desktop(app); !status.ok()) return status;
  }
  if (steps.load_update_preferences) {
    steps.load_update_preferences(app);
  } else {
    app_updates::load_update_preferences(app);
  }

  // If no main window exists at this point, setup ends successfully without fitting, watching or
  // showing anything.
  if (!host.has_window("main")) return {};
  if (auto fitted = window_bounds::fit_window_to_monitors(app, "main", true); !fitted.ok()) {
    return fitted;
  }
  window_bounds::watch_window_geometry(app, "main");

  // With "--background" the main window is left as created and start-up counts as done; otherwise
  // a splash step takes over showing, or the main window is shown directly.
  if (has_background_flag(args)) return {};
  if (steps.open_startup_window) return steps.open_startup_window(app);
  // No splash in this build: start-up is complete once the main window shows.
  return show_main_window(app);
}

// Runs for each later launch. A background launch changes nothing; otherwise the splash step gets
// the first chance, and only when it is absent or declines is the main window shown, through the
// custom step when one is set.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd,
                        const StartupSteps& steps) {
  (void)cwd;
  if (has_background_flag(args)) return;
  if (steps.show_startup_window && steps.show_startup_window(app)) return;
  // A main window that cannot be shown is not reported.
  if (steps.show_main_window) {
    (void)steps.show_main_window(app);
  } else {
    (void)show_main_window(app);
  }
}

// The builder runs on a new pthread so that it gets an 8 MiB stack; the caller blocks in
// pthread_join, so the Job on this stack outlives the thread and is shared without locking.
Result<config::AppContext> create_app_context(const config::AssetSet& assets,
                                              const ContextBuilder& build) {
  struct Job {
    const config::AssetSet* assets;
    const ContextBuilder* build;
    std::optional<config::AppContext> context;
    std::string failure;
  } job{&assets, &build, std::nullopt, {}};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  // The thread is created only when the stack size was accepted; either error code leads to the
  // same failure text, and the attribute object is destroyed in both cases.
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* raw) -> void* {
          auto* job = static_cast<Job*>(raw);
          // An exception must not leave this thread: it would abort the process.
          try {
            // A builder set in StartupSteps replaces the program's own config::build_app_context.
            job->context.emplace(*job->build ? (*job->build)(*job->assets)
                                             : config::build_app_context(*job->assets));
          } catch (const std::exception& error) {
            job->failure = error.what();
          } catch (...) {
            job->failure = "unknown error";
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  // An empty context means the builder threw; the text is then the exception's what() or "unknown
  // error".
  if (!job.context)
    return fail("the generated application context failed during creation: " + job.failure);
  return std::move(*job.context);
}

int run(Shell& shell, App& app, const config::AssetSet& assets,
        const std::vector<std::string>& args, const StartupSteps& steps) {
  // Services: single instance first, then the opener.
  auto election = shell.register_single_instance(
      [&app, &steps](std::vector<std::string> second_args, std::string cwd) {
        on_second_instance(app, second_args, cwd, steps);
      });
  // A process whose arguments went to the running instance exits with 0 without building anything.
  if (election.outcome == Shell::Election::Outcome::handed_over) return 0;
  if (election.outcome == Shell::Election::Outcome::failed) {
    print_line(could_not_start(election.error));
    return kStartFailureStatus;
  }
  shell.register_opener();

  // Shared states and commands are in place before the context is built and before any window
  // exists.
  register_shared_states(app);
  Dispatcher dispatcher(app);
  register_commands(dispatcher);

  auto context = create_app_context(assets, steps.build_context);
  if (!context.ok()) {
    print_line(context.error());
    return kStartFailureStatus;
  }

  // Runs after a successful build and before shell.build, so a change here reaches both the shell
  // and setup_app.
  if (steps.adjust_context) steps.adjust_context(*context);

  Status built = shell.build(*context, dispatcher);
  // setup_app runs only when shell.build succeeded, since the Host can create windows only after
  // it; a failure of either prints the same prefixed line.
  if (built.ok()) built = setup_app(app, *context, args, steps);
  if (!built.ok()) {
    print_line(could_not_start(built.error()));
    return kStartFailureStatus;
  }
  return shell.run_event_loop();
}

}  // namespace velmora::lib
