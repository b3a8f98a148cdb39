#pragma once
// The built-in application configuration: identity, the one configured window
// ("main"), the content-security policy of the embedded pages, the updater
// settings, the per-window grants of the shell's own commands, and the embedded
// asset set. Everything here is constant and compiled in.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"

namespace velmora::config {

struct WindowRecord {
  std::string label;
  std::string page;  // path on the local origin, without the leading "/"
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::uint32_t background_rgba = 0xFFFFFFFF;  // 0xRRGGBBAA
  bool visible = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool centered = false;
  bool drag_drop = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  bool require_signed_version = true;
  std::string windows_install_mode;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  std::string frontend_dist;           // relative to the configuration
  std::optional<std::string> dev_url;  // development builds only
  std::vector<std::string> bundle_icons;
  std::vector<WindowRecord> windows;
  std::string csp;
  UpdaterSettings updater;
};

// Which window label may call which of the shell's own commands
// ("plugin:<plugin>|<command>").
class Grants {
 public:
  Grants() = default;
  explicit Grants(const std::map<std::string, std::set<std::string>>& by_key)
      : by_key_(by_key.begin(), by_key.end()) {}
  bool allows(std::string_view label, std::string_view key) const;
  // Every key of the table.
  std::vector<std::string> keys() const;
  // The keys one label holds.
  std::vector<std::string> keys_of(std::string_view label) const;

 private:
  std::map<std::string, std::set<std::string>, std::less<>> by_key_;
};

struct AppContext {
  AppConfig config;
  Grants grants;
  const AssetSet* assets = nullptr;  // not owned; a constant of the program

  const WindowRecord* window(std::string_view label) const;
  // The policy an HTML page is served under: the base policy with the hashes of
  // every script file (and the page's inline scripts) added to script-src.
  std::string csp_for_page(std::string_view path) const;
};

// The fixed configuration of this program.
AppConfig app_config();
Grants window_grants();
// The application context for the embedded asset set.
AppContext build_app_context(const AssetSet& assets);

// Inserts `sources` (space-separated when several) into the script-src
// directive of `policy`.
std::string add_script_sources(std::string_view policy, const std::vector<std::string>& sources);

}  // namespace velmora::config
