/*
 * Builds the Linux desktop services and the GTK shell, puts pointers to them in the app's service
 * table, and runs the app through lib::run. Every service lives on this stack frame, so the
 * pointers in `services` stay valid only for the duration of this call.
 */
#include "platform/gtk/shell_main.hpp"

#include <string>
#include <vector>

#include "config/embedded_assets.hpp"
#include "lib/app.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/linux/linux_services.hpp"
#include "platform/linux/opener.hpp"

namespace velmora::platform::gtk {

int shell_main(int argc, char** argv, const lib::StartupSteps& steps) {
  // Only the exact argument "--automation" turns automation on, and it still stays in `args` for
  // the shell and lib::run.
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (const auto& arg : args) {
    if (arg == "--automation") automation = true;
  }

  linux_desktop::XdgFolders folders;
  linux_desktop::EnvSystemLanguages languages;
  linux_desktop::SecretServiceStore credentials;
  linux_desktop::GioOpener opener;
  // The shell gets the same folders object as the app, so both resolve the same paths.
  GtkShell shell(GtkShell::Options{args, automation, &folders});

  lib::AppServices services;
  services.host = &shell;
  services.folders = &folders;
  services.system_languages = &languages;
  services.credentials = &credentials;
  services.opener = &opener;
  // Declared after the shell: it stops its tasks before the shell goes.
  lib::App app(services);
  return lib::run(shell, app, config::embedded_assets(), args, steps);
}

}  // namespace velmora::platform::gtk
