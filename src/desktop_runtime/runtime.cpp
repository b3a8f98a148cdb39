/*
 * Sets up the desktop shell's shared state and serves it. setup_desktop loads the settings file,
 * using the defaults when it is absent or unreadable, and applies the autostart flag. It then
 * registers DesktopNeighbours and RuntimeState, starts the delivery and mail check threads that
 * are provided, and hooks the main window's close request. The other functions build on that
 * state: neighbours and desktop_timers give an empty or a lazily created fallback, the main-window
 * functions refuse while an exit runs, and the wake and wait helpers let the background threads
 * pause across a final exit and resume after a cancel.
 */
#include "desktop_runtime/runtime.hpp"

#include <system_error>
#include <thread>

#include "desktop_runtime/exit.hpp"
#include "core/exit_flag.hpp"
#include "support/atomic_file.hpp"
#include "support/thread_name.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"
#include "window_bounds/window_bounds.hpp"

namespace velmora::desktop_runtime {

namespace {

using ui_language::text;

// Far beyond any settings file the program writes; only a damaged file is larger.
constexpr std::size_t kSettingsReadLimit = 16 * 1024 * 1024;

// Only the first `{name}` is replaced, and a pattern without the mark comes back unchanged.
// Example: fill("at {path}", "path", "/x") gives "at /x".
std::string fill(std::string pattern, std::string_view name, const std::string& value) {
  const std::string mark = "{" + std::string(name) + "}";
  if (auto at = pattern.find(mark); at != std::string::npos)
    pattern.replace(at, mark.size(), value);
  return pattern;
}

struct LoadedSettings {
  DesktopSettings settings;
  // Set when the file exists but could not be read or understood: the text
  // that tells the user, naming the file.
  std::optional<std::string> problem;
};

LoadedSettings load_settings(const std::filesystem::path& path) {
  LoadedSettings out;
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; such a failure is treated like a
  // missing file.
  const auto file = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(file))
    return out;  // no file (or no way to look at it): the defaults
  auto unreadable = [&](const std::string& reason) {
    std::string message = fill(text(texts::kSettingsFileUnreadable), "path", path.string());
    // The reason is made valid UTF-8 and cut to 300 characters before it goes into the message.
    out.problem = fill(std::move(message), "reason", first_characters(utf8::sanitize(reason)));
    // A problem always comes with the default settings, never with partly read ones.
    out.settings = DesktopSettings{};
    return out;
  };
  std::string body;
  // A set error from the limited read marks the file as unreadable.
  if (auto read = read_file_limited(path, kSettingsReadLimit, body))
    return unreadable(read.message());
  auto parsed = parse_desktop_settings(body);
  if (!parsed.ok()) return unreadable(parsed.error());
  out.settings = *parsed;
  return out;
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

// Starts a detached thread, named unless `name` is empty.
Status start_thread(std::optional<ThreadName> name, std::function<void()> body) {
  try {
    // The thread takes its own copies of the name and the body, so it needs nothing from this
    // frame after the detach.
    std::thread thread([name, body = std::move(body)] {
      if (name) name_this_thread(*name);
      body();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return fail(std::string("failed to spawn thread: ") + error.what());
  }
  return {};
}

}  // namespace

const DesktopNeighbours& neighbours(core::App& app) {
  // A static empty set lets callers test each hook without first checking whether any neighbours
  // were registered.
  static const DesktopNeighbours none;
  const auto* registered = app.try_state<DesktopNeighbours>();
  return registered ? *registered : none;
}

Timers& desktop_timers(core::App& app) {
  // Created on first use and then reused; a DesktopTimers that is already registered is kept.
  auto& registered = app.state_or_create<DesktopTimers>([] {
    return std::make_shared<DesktopTimers>(DesktopTimers{std::make_shared<ThreadTimers>()});
  });
  return *registered.timers;
}

void emit_tray_status_changed(core::App& app) {
  const auto& hooks = neighbours(app);
  if (hooks.tray_menu_open && hooks.tray_menu_open(app))
    app.host().emit_to("tray-menu", std::string(kTrayStatusChangedEvent), nullptr);
}

std::string first_characters(std::string_view text, std::size_t n) {
  return std::string(utf8::cut(text, n));
}

Status setup_desktop(core::App& app, SetupOptions options) {
  auto path = desktop_settings_path(app);
  if (!path.ok()) return path.failure();
  LoadedSettings loaded = load_settings(*path);
  DesktopSettings settings = loaded.settings;

  // The flag turns the setting on and forces enabling, even when the file was unreadable.
  const bool flag = has_flag(options.args, kEnableAutostartFlag);
  if (flag) settings.autoStart = true;
  // A file that could not be read says nothing about the user's wish, so the
  // start-with-the-system entry is left alone unless the flag asks for it.
  if (flag || (settings.autoStart && !loaded.problem)) {
    platform::Autostart* service = app.services().autostart;
    if (service) {
      std::string error;
      if (!service->enable(&error)) {
        // A refusal that gives no message gets the generic text.
        return fail(error.empty() ? text(texts::kAutostartRefused) : std::move(error));
      }
    }
  }
  // An unreadable file is kept for whoever wants to look at it; it is replaced
  // only by a change the user makes.
  if (flag && !loaded.problem) {
    if (auto written = write_desktop_settings(app, settings); !written.ok()) return written;
  }

  // The neighbours double as the once-only guard: a second setup fails here, before RuntimeState
  // or any thread is created.
  if (!app.manage(std::make_shared<DesktopNeighbours>(std::move(options.neighbours)))) {
    return fail("the desktop runtime is already set up");
  }
  // `state` keeps referring to the object after ownership passes to the app.
  auto runtime = std::make_shared<RuntimeState>(settings);
  RuntimeState& state = *runtime;
  app.manage(std::move(runtime));
  // An ExitFlag that is already registered is kept.
  app.state_or_create<core::ExitFlag>([] { return std::make_shared<core::ExitFlag>(); });

  const auto& hooks = neighbours(app);
  if (hooks.deliver_new_mail_loop) {
    // Each thread gets copies of its loop and its own channel; the app is captured by reference.
    auto body = [&app, loop = hooks.deliver_new_mail_loop, wake = state.delivery_wake] {
      loop(app, wake);
    };
    if (auto started = start_thread(thread_names::kMailDelivery, body); !started.ok())
      return started;
  }
  if (hooks.create_tray_icon) {
    if (auto created = hooks.create_tray_icon(app); !created.ok()) return created;
  }
  auto& host = app.host();
  // Close requests are intercepted only when the main window exists at setup.
  if (host.has_window("main"))
    host.on_close_requested("main", [&app] { return on_main_window_close(app); });
  if (hooks.mail_check_loop) {
    auto body = [&app, loop = hooks.mail_check_loop, wake = state.check_wake] { loop(app, wake); };
    if (auto started = start_thread(std::nullopt, body); !started.ok()) return started;
  }

  // Kept by the shell until the main window's page listens.
  if (loaded.problem) host.emit_to("main", std::string(kDesktopErrorEvent), *loaded.problem);
  return {};
}

bool on_main_window_close(core::App& app) {
  auto* state = app.try_state<RuntimeState>();
  // During a final exit, or before setup, the close goes ahead (false).
  if (!state || state->quitting.load()) return false;
  bool close_to_tray = true;
  {
    auto settings = state->settings.lock();
    // When the settings lock is poisoned, the window closes to the tray.
    if (!settings.poisoned()) close_to_tray = settings->closeToTray;
  }
  if (close_to_tray) {
    // Hidden, the window comes back only through the icon: without a shown
    // icon it is minimised instead.
    auto& host = app.host();
    if (host.tray_icon_shown()) {
      host.hide_window("main");
    } else {
      host.minimize_window("main");
    }
  } else {
    (void)quit_velmra(app);
  }
  return true;
}

Status show_main_window(core::App& app) {
  // Refused both while an exit waits and once it is final.
  if (desktop_runtime::is_app_exiting(app)) return fail(text(texts::kSavingAndClosing));
  auto& host = app.host();
  if (!host.has_window("main")) return fail(text(texts::kMainUnavailable));
  const Failure cannot{text(texts::kCouldNotOpenMailbox)};
  // The steps must succeed in order, and any failure gives the same mailbox text. Only the focus
  // step may fail.
  if (!host.restore_window("main")) return cannot;
  if (!window_bounds::fit_window_to_monitors(app, "main", false).ok()) return cannot;
  if (!host.show_window("main")) return cannot;
  // Showing counts only when the window is then reported as visible.
  if (!host.is_window_visible("main")) return cannot;
  (void)host.focus_window("main");
  host.emit_to("main", std::string(kMainShownEvent), nullptr);
  return {};
}

void show_app_window(core::App& app) {
  const auto& hooks = neighbours(app);
  // The splash goes first while it takes the request; a failure of the main window is ignored
  // here.
  if (hooks.show_startup_window && hooks.show_startup_window(app)) return;
  (void)show_main_window(app);
}

void emit_desktop_error(core::App& app, std::string_view message) {
  // Reporting an error this way also ends any pending exit.
  cancel_exit(app);
  app.host().emit_all(std::string(kDesktopErrorEvent), first_characters(message));
}

// A failed send is ignored; this channel queues at most one wake-up.
void wake_delivery_thread(RuntimeState& state) { (void)state.delivery_wake->send(); }

void clear_pending_new_mail(RuntimeState& state) {
  {
    auto pending = state.pending_new_mail.lock();
    // The queue is left as it is when the lock is poisoned, but the delivery thread is woken in
    // either case.
    if (!pending.poisoned()) pending->clear();
  }
  wake_delivery_thread(state);
}

bool wait_while_quitting(RuntimeState& state, WakeChannel& channel) {
  // This loops because a wake-up can arrive while `quitting` is still set, for example from
  // finish_exit. Only a cleared flag or a closed channel ends the wait.
  while (state.quitting.load()) {
    if (channel.wait() == WakeChannel::Received::closed) return false;
  }
  return true;
}

}  // namespace velmora::desktop_runtime
