/*
 * Start-up for the Linux desktop. It builds the platform services (folders, languages,
 * credentials, opener, sound, quiet mode, autostart) as locals, makes the GTK shell and a core App
 * over them, fills any start-up step the caller left empty with the desktop's own, and runs
 * lib::run. The services are declared before the shell and the App, so they outlive both.
 */
#include "shell/gtk/shell_main.hpp"

#include <string>
#include <vector>

#include "app_updates/commands.hpp"
#include "config/embedded_assets.hpp"
#include "desktop_runtime/mail_check.hpp"
#include "desktop_runtime/runtime.hpp"
#include "desktop_startup/splash.hpp"
#include "core/app.hpp"
#include "mail_popup/delivery.hpp"
#include "mail_popup/popup.hpp"
#include "tray_menu/menu.hpp"
#include "update_popup/popup.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/linux_services.hpp"
#include "platform/linux/opener.hpp"
#include "platform/linux/pulse_sound.hpp"
#include "platform/linux/quiet.hpp"

namespace velmora::shell::gtk {

int shell_main(int argc, char** argv, const lib::StartupSteps& steps) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  // The flag may stand anywhere in the arguments.
  for (const auto& arg : args) {
    if (arg == "--automation") automation = true;
  }

  linux_desktop::XdgFolders folders;
  linux_desktop::EnvSystemLanguages languages;
  linux_desktop::SecretServiceStore credentials;
  linux_desktop::GioOpener opener;
  linux_desktop::PulseSound sound;
  linux_desktop::DesktopQuiet quiet;
  // Start with the system: entry "Velmra", started quietly in the notification area.
  linux_desktop::XdgAutostart autostart("Velmra", {std::string(lib::kBackgroundFlag)});
  // The shell keeps a pointer to folders, which is declared above it and so outlives it.
  GtkShell shell(GtkShell::Options{args, automation, &folders});

  core::AppServices services;
  services.host = &shell;
  services.folders = &folders;
  services.system_languages = &languages;
  services.credentials = &credentials;
  services.opener = &opener;
  services.autostart = &autostart;
  services.sound = &sound;
  services.quiet = &quiet;
  // The only service taken from the caller's steps rather than built here.
  services.update_installer = steps.update_installer;
  // Declared after the shell: it stops its tasks before the shell goes.
  core::App app(services);

  // The desktop shell's own steps, unless the caller brought its own.
  lib::StartupSteps all = steps;
  // Each default applies only when the caller supplied no step of its own.
  if (!all.setup_desktop) {
    // Captures args by reference, which holds because lib::run runs these steps before this
    // function returns.
    all.setup_desktop = [&args](core::App& app) {
      desktop_runtime::SetupOptions options;
      options.args = args;
      desktop_startup::attach(options.neighbours);
      app_updates::attach(options.neighbours);
      options.neighbours.mail_check_loop = desktop_runtime::mail_check_loop;
      options.neighbours.deliver_new_mail_loop = mail_popup::deliver_new_mail_loop;
      options.neighbours.close_mail_popup = mail_popup::close_mail_popup;
      options.neighbours.close_update_popup = update_popup::close_update_popup;
      mail_popup::register_new_mail_delivery(app);
      tray_menu::TrayHooks tray;
      tray.request_mail_check = desktop_runtime::request_mail_check;
      tray_menu::attach(options.neighbours, std::move(tray));
      return desktop_runtime::setup_desktop(app, std::move(options));
    };
  }
  if (!all.open_startup_window) all.open_startup_window = desktop_startup::open_startup_window;
  if (!all.show_startup_window) all.show_startup_window = desktop_startup::show_startup_window;
  if (!all.show_main_window) all.show_main_window = desktop_runtime::show_main_window;
  // The process exit code is whatever lib::run returns once the event loop ends.
  return lib::run(shell, app, config::embedded_assets(), args, all);
}

}  // namespace velmora::shell::gtk
