/*
 * Builds the program's fixed configuration and joins it with the embedded asset set. `app_config`
 * fills an `AppConfig` with identity, bundle icons, one window record ("main"), the base
 * content-security policy and the updater settings. `window_grants` builds the table of which
 * window labels may call which "plugin:<plugin>|<command>" key. `build_app_context` puts the
 * config, the grants and a pointer to the asset set into one `AppContext`. For each HTML page,
 * `csp_for_page` then adds the page's script hashes to the base policy through
 * `add_script_sources`.
 */
#include "config/app_config.hpp"

namespace velmora::config {

namespace {

// Every window label the grant table knows. All seven get event listen/unlisten, but only "main"
// has a `WindowRecord` in `app_config`.
constexpr std::string_view kLabels[] = {"main",
                                        "compose",
                                        "splash",
                                        "app-update-progress",
                                        "tray-menu",
                                        "mail-notification",
                                        "update-notification"};

}  // namespace

// Builds a new value on each call; nothing is cached between calls.
AppConfig app_config() {
  AppConfig c;
  c.product_name = "Velmora";
  c.version = "0.1.45";
  c.identifier = "pl.quon.mail";
  c.package_name = "velmra-mail";
  c.description = "Spokojna przestrzeń dla Twojej poczty";
  c.authors = "Orrisfield";
  c.frontend_dist = "../dist";
#ifdef VELMORA_DEVELOPMENT_BUILD
  // Development builds take the pages from the web project's own server.
  c.dev_url = "http://localhost:1420/";
#endif
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.ico"};

  // Fields not set here keep the `WindowRecord` defaults: resizable, maximizable, minimizable,
  // closable, focused and not centered. The window starts hidden and without system decorations.
  WindowRecord main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Velmora";
  main.width = 1440;
  main.height = 960;
  main.min_width = 620;
  main.min_height = 540;
  // In 0xRRGGBBAA, the last byte FF makes the background opaque.
  main.background_rgba = 0xF7F7F9FF;
  main.visible = false;
  main.decorations = false;
  c.windows.push_back(main);

  // The intro page reads its video from its own origin and plays it from a
  // blob: URL: the web view's media player cannot load the custom scheme.
  c.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
      "media-src 'self' blob:; img-src 'self' data: blob:; "
      "connect-src 'self' ipc: http://ipc.localhost; frame-src 'self'; object-src 'none'; "
      "base-uri 'self'";

  // Self-update needs a release origin and a signing key that the maker
  // controls. Until a build sets its own, the origin is a reserved name that
  // never resolves, so no request ever leaves the machine.
  c.updater.endpoints = {"https://releases.velmora.invalid/releases/velmora/beta/latest.json"};
  c.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUQxOEY2M0QzNkRCMTk1RgpSV1JmR2RzMlBmWVly"
      "Y0RKMi9yRWJhSkZ6Tnd4UnoyRVBiQkRrbG5RZHZ4L3FJVlQ3UjFRU090ZQo=";
  // With this set, an update is accepted only if its signature checks against `pubkey`.
  c.updater.require_signed_version = true;
  c.updater.windows_install_mode = "passive";
  return c;
}

// Each key maps to the set of labels allowed to call it. Keys are set through `operator[]`, so a
// key that appears twice keeps only its last assignment. That includes the group loop below
// overwriting an earlier line.
Grants window_grants() {
  std::map<std::string, std::set<std::string>> table;
  const std::set<std::string> all(std::begin(kLabels), std::end(kLabels));
  table["plugin:event|listen"] = all;
  table["plugin:event|unlisten"] = all;
  table["plugin:event|emit"] = {"main", "compose", "splash"};
  table["plugin:event|emit_to"] = {"main", "compose", "splash"};
  table["plugin:window|start_dragging"] = {"main", "compose", "splash", "app-update-progress"};

  struct PluginKeys {
    std::string_view plugin;
    std::vector<std::string_view> commands;
  };
  const PluginKeys main_and_compose[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title",
        "toggle_maximize"}},
  };
  // Every command of every group is granted to "main" and "compose" only. For example, {"path",
  // "join"} becomes "plugin:path|join".
  for (const auto& group : main_and_compose) {
    for (auto command : group.commands) {
      table["plugin:" + std::string(group.plugin) + "|" + std::string(command)] = {"main",
                                                                                   "compose"};
    }
  }
  // `Grants` copies the table into a map with a transparent comparator, so `allows` can look up a
  // `string_view` key without building a string.
  return Grants(table);
}

// An unknown key gives false. The label is turned into a `std::string` because the label sets use
// the default comparator.
bool Grants::allows(std::string_view label, std::string_view key) const {
  auto it = by_key_.find(key);
  return it != by_key_.end() && it->second.count(std::string(label)) > 0;
}

// Keys come out in the map's sorted order.
std::vector<std::string> Grants::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, labels] : by_key_) out.push_back(key);
  return out;
}

// Scans every key, so the cost grows with the size of the table, not with what one label holds.
std::vector<std::string> Grants::keys_of(std::string_view label) const {
  std::vector<std::string> out;
  for (const auto& [key, labels] : by_key_) {
    if (labels.count(std::string(label))) out.push_back(key);
  }
  return out;
}

// Linear search over `config.windows`. The pointer stays valid while this context lives and its
// window list is unchanged. A label that has grants but no record, such as "compose", gives
// nullptr.
const WindowRecord* AppContext::window(std::string_view label) const {
  for (const auto& record : config.windows) {
    if (record.label == label) return &record;
  }
  return nullptr;
}

// Example: for "default-src 'self'; script-src 'self'; style-src 'self'" with sources
// {"'sha256-A'", "'sha256-B'"}, the result is "default-src 'self'; script-src 'self' 'sha256-A'
// 'sha256-B'; style-src 'self'".
std::string add_script_sources(std::string_view policy, const std::vector<std::string>& sources) {
  // No sources leaves the policy unchanged and adds no empty directive.
  if (sources.empty()) return std::string(policy);
  std::string extra;
  for (const auto& source : sources) extra += " " + source;
  const std::string_view directive = "script-src";
  std::size_t pos = 0;
  while ((pos = policy.find(directive, pos)) != std::string_view::npos) {
    // Both boundary checks make only the whole word count, so "script-src-elem" is skipped because
    // a '-' follows it.
    const bool starts = pos == 0 || policy[pos - 1] == ' ' || policy[pos - 1] == ';';
    const std::size_t after = pos + directive.size();
    const bool ends = after == policy.size() || policy[after] == ' ' || policy[after] == ';';
    if (starts && ends) {
      const std::size_t end = policy.find(';', after);
      // When script-src is the last directive and has no ';' after it, the sources go at the very
      // end.
      const std::size_t insert = end == std::string_view::npos ? policy.size() : end;
      std::string out(policy.substr(0, insert));
      out += extra;
      out += policy.substr(insert);
      return out;
    }
    pos = after;
  }
  // Without a script-src directive, a new one holds only the given sources, with no 'self'.
  std::string out(policy);
  out += "; script-src" + extra;
  return out;
}

// Without an asset set, the base policy is served unchanged. Inline hashes are found only when
// `path` matches the map's page-path key exactly.
std::string AppContext::csp_for_page(std::string_view path) const {
  std::vector<std::string> sources;
  if (assets) {
    sources = assets->script_hashes();
    auto it = assets->inline_script_hashes().find(std::string(path));
    if (it != assets->inline_script_hashes().end()) {
      sources.insert(sources.end(), it->second.begin(), it->second.end());
    }
  }
  return add_script_sources(config.csp, sources);
}

// Only the address of `assets` is kept, so the set must outlive the returned context.
AppContext build_app_context(const AssetSet& assets) {
  AppContext context;
  context.config = app_config();
  context.grants = window_grants();
  context.assets = &assets;
  return context;
}

}  // namespace velmora::config
