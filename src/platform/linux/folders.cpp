/*
 * Resolves the per-user XDG folders. Each one comes from its environment variable when that holds
 * an absolute path, and otherwise from a fixed path under the home folder. The app's own folders
 * add kAppIdentifier below the data or cache base.
 */
#include <cstdlib>

#include <glib.h>

#include "platform/linux/linux_services.hpp"

namespace velmora::platform::linux_desktop {

namespace {

// A non-empty HOME is used before GLib's lookup of the home folder.
std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  return g_get_home_dir();
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  return home_dir() / fallback_below_home;
}

}  // namespace

std::filesystem::path XdgFolders::app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / kAppIdentifier;
}

std::filesystem::path XdgFolders::app_cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache") / kAppIdentifier;
}

// The shared data base, without the app's own folder below it.
std::filesystem::path XdgFolders::local_data_root() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

// GLib's download folder is used only when it is absolute; otherwise the answer is ~/Downloads,
// whether or not that folder exists.
std::filesystem::path XdgFolders::downloads_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir == '/') return dir;
  return home_dir() / "Downloads";
}

}  // namespace velmora::platform::linux_desktop
