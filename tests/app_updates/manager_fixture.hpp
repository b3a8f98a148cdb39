#pragma once
// The update manager of the real command table, on a manual clock set to the
// test release's dates, with helpers to set its state directly.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app_updates/manager.hpp"
#include "app_updates/manifest.hpp"
#include "release_fixture.hpp"
#include "testkit/command_harness.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

inline std::string en(BiText t) { return std::string(t.en); }

class UpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    register_update_manager(h.app,
                            {"0.1.45", "https://localhost/releases/velmora/beta/latest.json",
                             f.signer.public_key_setting(), true, "passive"},
                            clock);
    manager = h.app.try_state<UpdateManager>();
  }

  // An offer of 0.1.46 that expires 30 days after the fixture's "now".
  UpdateOffer offer() {
    auto verified = validate_release_manifest(testing::ReleaseFixture::text(f.manifest()), {},
                                              f.instant(), f.origin);
    EXPECT_TRUE(verified);
    UpdateOffer o{*verified, verified->manifest.platforms.at("windows-x86_64"), f.version, {}};
    return o;
  }

  void set(std::function<void(UpdateState&)> change) {
    auto s = manager->state.lock();
    change(*s);
  }
  AppUpdateStatus status() { return *update_status_snapshot(*manager); }

  testing::ReleaseFixture f;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Clock::WallTime(std::chrono::seconds(f.now)));
  testing::CommandHarness h;
  UpdateManager* manager = nullptr;
};

}  // namespace velmora::app_updates
