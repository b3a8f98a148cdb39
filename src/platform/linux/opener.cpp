/*
 * Opens URIs and local paths with GIO's default handler. Paths are turned into file URIs first,
 * and revealing a path opens its parent folder.
 */
#include "platform/linux/opener.hpp"

#include <gio/gio.h>

namespace velmora::platform::linux_desktop {

namespace {

bool launch(const char* uri, std::string* error) {
  GError* failure = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &failure)) return true;
  // GIO may fail without filling in a GError, hence the generic text.
  if (error != nullptr) *error = failure != nullptr ? failure->message : "cannot open";
  g_clear_error(&failure);
  return false;
}

bool launch_path(const std::filesystem::path& path, std::string* error) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  const bool ok = launch(uri, error);
  g_free(uri);
  g_object_unref(file);
  return ok;
}

}  // namespace

bool GioOpener::open_url(const std::string& url, std::string* error) {
  return launch(url.c_str(), error);
}

bool GioOpener::open_path(const std::filesystem::path& path, std::string* error) {
  return launch_path(path, error);
}

bool GioOpener::reveal_path(const std::filesystem::path& path, std::string* error) {
  // A bare name with no parent folder is opened itself, rather than an empty path.
  return launch_path(path.parent_path().empty() ? path : path.parent_path(), error);
}

}  // namespace velmora::platform::linux_desktop
