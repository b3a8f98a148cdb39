#pragma once
// The program under test for one release origin: the real command table, its
// own update manager with shortened time limits and, unless told otherwise,
// the recording installer.

#include <set>
#include <string>

#include "app_updates/commands.hpp"
#include "app_updates/manager.hpp"
#include "desktop_runtime/exit.hpp"
#include "desktop_runtime/runtime.hpp"
#include "release_fixture.hpp"
#include "testkit/command_harness.hpp"

namespace velmora::testing {

struct UpdateProgram {
  explicit UpdateProgram(const ReleaseFixture& f, bool with_installer = true)
      : h({"en-US"}, with_installer) {
    app_updates::ClientLimits limits;
    limits.check_total = std::chrono::milliseconds(3000);
    limits.download_total = std::chrono::milliseconds(5000);
    limits.read_stall = std::chrono::seconds(2);
    app_updates::register_update_manager(
        h.app,
        {"0.1.45", f.origin + std::string(app_updates::kManifestPath),
         f.signer.public_key_setting(), true, "passive"},
        system_clock(), limits);
    app_updates::load_update_preferences(h.app);
    h.host.add_window("main", "velmora://localhost/index.html");
  }
  // The command's answer as JSON (a failed command fails the test).
  json::Json call(const std::string& name) {
    const std::string answer = h.call(name);
    EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
    return answer.size() > 3 ? json::Json::parse(answer.substr(3)) : json::Json();
  }
  // The desktop's save-before-quit exit, its timers on the returned clock.
  std::shared_ptr<ManualClock> with_desktop_exit() {
    auto clock = std::make_shared<ManualClock>();
    h.app.manage(
        std::make_shared<desktop_runtime::DesktopTimers>(desktop_runtime::DesktopTimers{clock}));
    h.app.manage(
        std::make_shared<desktop_runtime::RuntimeState>(desktop_runtime::DesktopSettings{}));
    auto hooks = std::make_shared<desktop_runtime::DesktopNeighbours>();
    app_updates::attach(*hooks);
    h.app.manage(hooks);
    return clock;
  }
  std::filesystem::path cache() { return h.folders.app_cache_dir() / "velmora-updates"; }
  std::set<std::string> cache_names() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache(), ec))
      out.insert(e.path().filename().string());
    return out;
  }
  CommandHarness h;
};

}  // namespace velmora::testing
