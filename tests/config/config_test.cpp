// The built-in configuration: identity, the main window record, the policy and
// the per-window grants.

#include <gtest/gtest.h>

#include <map>

#include "config/app_config.hpp"

namespace velmora::config {
namespace {

// Fixed identity and the single main window record of the built-in configuration.
TEST(AppConfig, IdentityAndMainWindow) {
  const AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Velmora");
  EXPECT_EQ(c.version, "0.1.45");
  EXPECT_EQ(c.identifier, "pl.quon.mail");
  EXPECT_EQ(c.package_name, "velmra-mail");
  EXPECT_FALSE(c.dev_url.has_value()) << "release builds never name the development server";
  // Exactly one window is configured, so index 0 is main.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowRecord& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Velmora");
  EXPECT_EQ(main.width, 1440);
  EXPECT_EQ(main.height, 960);
  EXPECT_EQ(main.min_width, 620);
  EXPECT_EQ(main.min_height, 540);
  EXPECT_EQ(main.background_rgba, 0xF7F7F9FFu);
  // The main window is built hidden and without decorations.
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  // Only the key's length is checked, not its content.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints[0],
            "https://releases.velmora.invalid/releases/velmora/beta/latest.json");
  EXPECT_TRUE(c.updater.require_signed_version);
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
}

// Exact comparison, so any change to the policy text, including spacing or directive order, fails
// this test.
TEST(AppConfig, PolicyWordForWord) {
  // Blob media and fetches of the own origin serve the intro video; nothing
  // else is allowed from outside the own origin.
  EXPECT_EQ(app_config().csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; media-src 'self' blob:; img-src 'self' data: blob:; "
            "connect-src 'self' ipc: http://ipc.localhost; frame-src 'self'; "
            "object-src 'none'; base-uri 'self'");
}

TEST(AppConfig, ScriptHashesJoinScriptSrc) {
  const std::string base = app_config().csp;
  // The hashes are added after 'self' in the order given, and the following style-src directive is
  // left in place.
  const std::string with = add_script_sources(base, {"'sha256-AAA='", "'sha256-BBB='"});
  EXPECT_NE(with.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src"),
            std::string::npos)
      << with;
  // An empty list returns the policy unchanged. A policy without script-src gets a new ";
  // script-src ..." directive appended.
  EXPECT_EQ(add_script_sources(base, {}), base);
  EXPECT_EQ(add_script_sources("default-src 'none'", {"'x'"}),
            "default-src 'none'; script-src 'x'");
}

TEST(Grants, NinetySixKeysAndTheirWindows) {
  const Grants grants = window_grants();
  EXPECT_EQ(grants.keys().size(), 96u);
  // main and compose hold all 96 keys; the other windows hold only a few each.
  const std::map<std::string, std::size_t> per_label = {{"main", 96},
                                                        {"compose", 96},
                                                        {"splash", 5},
                                                        {"app-update-progress", 3},
                                                        {"tray-menu", 2},
                                                        {"mail-notification", 2},
                                                        {"update-notification", 2}};
  for (const auto& [label, count] : per_label)
    EXPECT_EQ(grants.keys_of(label).size(), count) << label;
  EXPECT_TRUE(grants.allows("tray-menu", "plugin:event|listen"));
  EXPECT_FALSE(grants.allows("tray-menu", "plugin:event|emit"));
  EXPECT_FALSE(grants.allows("mail-notification", "plugin:window|close"));
  EXPECT_TRUE(grants.allows("splash", "plugin:window|start_dragging"));
  EXPECT_FALSE(grants.allows("splash", "plugin:window|minimize"));
  EXPECT_FALSE(grants.allows("app-update-progress", "plugin:event|emit"));
  EXPECT_TRUE(grants.allows("compose", "plugin:window|close"));
  // None of these windows may destroy or show windows, open URLs or check for updates.
  for (const char* label : {"main", "compose", "splash"}) {
    EXPECT_FALSE(grants.allows(label, "plugin:window|destroy"));
    EXPECT_FALSE(grants.allows(label, "plugin:window|show"));
    EXPECT_FALSE(grants.allows(label, "plugin:opener|open_url"));
    EXPECT_FALSE(grants.allows(label, "plugin:updater|check"));
  }
  // A label that is not in the table is allowed nothing.
  EXPECT_FALSE(grants.allows("other", "plugin:event|listen"));
}

// The type follows the extension, matched case-insensitively (".JS"); a path without a known
// extension gets application/octet-stream.
TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/index-abc.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/fonts/manrope-latin.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/brand/tornado-v3/media/tornado-v3.mp4"), "video/mp4");
  EXPECT_EQ(content_type_for("/brand/app-icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace velmora::config
