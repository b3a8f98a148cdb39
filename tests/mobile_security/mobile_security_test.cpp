// The app-lock commands answer on the desktop that the lock is unsupported,
// whatever they are asked.

#include <gtest/gtest.h>

#include "testkit/command_harness.hpp"

namespace velmora {
namespace {

TEST(MobileSecurity, EveryCommandAnswersTheUnsupportedRecord) {
  testing::CommandHarness h;
  // The single record every command must return: every switch false and availability
  // "unsupported", even right after a save that asked to turn both switches on.
  const std::string record =
      R"(ok {"supported":false,"available":false,"lockOnOpen":false,"confirmSend":false,"locked":false,"availability":"unsupported"})";
  EXPECT_EQ(h.call("read_mobile_security_settings"), record);
  EXPECT_EQ(h.call("save_mobile_security_settings", R"({"lockOnOpen":true,"confirmSend":true})"),
            record);
  EXPECT_EQ(h.call("lock_mobile_security"), record);
  EXPECT_EQ(h.call("unlock_mobile_security"), record) << "unlocking without a lock";
  // A third argument, here a compose label with a page address, leaves the answer unchanged.
  EXPECT_EQ(h.call("read_mobile_security_settings", "{}",
                   {"compose", "velmora://localhost/index.html?compose=1"}),
            record);
}

// Argument checks still run before the unsupported answer. A missing confirmSend or a string
// lockOnOpen yields an error naming that field. rfind with position 0 matches only at the start,
// so each check asserts that the reply begins with the error text.
TEST(MobileSecurity, SavingNeedsBothSwitchesAsBooleans) {
  testing::CommandHarness h;
  EXPECT_EQ(h.call("save_mobile_security_settings", R"({"lockOnOpen":true})")
                .rfind("error invalid args `confirmSend`", 0),
            0u);
  EXPECT_EQ(h.call("save_mobile_security_settings", R"({"lockOnOpen":"yes","confirmSend":false})")
                .rfind("error invalid args `lockOnOpen`", 0),
            0u);
}

}  // namespace
}  // namespace velmora
