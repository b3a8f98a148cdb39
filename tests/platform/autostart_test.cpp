// Start with the system through an XDG autostart entry: the Exec line's
// quoting, and enabling, querying and disabling in a folder of the test's own.

#include <gtest/gtest.h>

#include "platform/linux/autostart.hpp"
#include "testkit/planted_files.hpp"
#include "testkit/testkit.hpp"

namespace velmora {
namespace {

using platform::linux_desktop::desktop_exec_argument;
using platform::linux_desktop::XdgAutostart;

TEST(XdgAutostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  struct Case {
    std::string argument;
    std::optional<std::string> written;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/velmora", "/usr/bin/velmora"},
      {"--background", "--background"},
      {"/opt/My Apps/velmora", R"("/opt/My Apps/velmora")"},
      {R"(/opt/a"b)", R"("/opt/a\\"b")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},  // four backslashes for one
      {"/opt/100%/velmora", "/opt/100%%/velmora"},
      {"", R"("")"},
      {"/opt/new\nline", std::nullopt},
      {"/opt/\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(desktop_exec_argument(c.argument), c.written);
  }
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  testkit::TempDir dir;
  XdgAutostart autostart("Velmra", {"--background"}, "/opt/Velmora Mail/velmora",
                         dir.path() / "autostart");
  std::string error;
  EXPECT_FALSE(autostart.is_enabled(&error));
  EXPECT_EQ(error, "");
  ASSERT_TRUE(autostart.enable(&error)) << error;
  EXPECT_EQ(autostart.entry_path(), dir.path() / "autostart" / "Velmra.desktop");
  EXPECT_EQ(testkit::read_file(autostart.entry_path()),
            "[Desktop Entry]\nType=Application\nName=Velmra\nExec=\"/opt/Velmora Mail/velmora\" "
            "--background\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(autostart.is_enabled(&error));
  ASSERT_TRUE(autostart.disable(&error)) << error;
  EXPECT_FALSE(autostart.is_enabled(&error));
  EXPECT_TRUE(autostart.disable(&error)) << "disabling twice is no failure";
  EXPECT_EQ(error, "");

  // An entry the desktop hid counts as off; enabling writes it afresh.
  testkit::write_file(autostart.entry_path(), "[Desktop Entry]\nName=Velmra\nHidden=true\n");
  EXPECT_FALSE(autostart.is_enabled(&error));
  ASSERT_TRUE(autostart.enable(&error));
  EXPECT_TRUE(autostart.is_enabled(&error));
}

// The folder is shared: a link to an entry elsewhere is read through, anything
// else that is not a small regular file is an error at once.
TEST(XdgAutostart, AnEntryOfAnotherKindIsAnErrorAtOnce) {
  testkit::TempDir dir;
  XdgAutostart autostart("Velmra", {"--background"}, "/usr/bin/velmora", dir.path());
  const std::string entry = "[Desktop Entry]\nName=Velmra\n";
  struct Case {
    testkit::Planted kind;
    bool enabled;
    std::string error;  // its end
  };
  const std::vector<Case> cases = {
      {testkit::Planted::link, true, ""},
      {testkit::Planted::fifo, false, ": not a regular file"},
      {testkit::Planted::oversize, false, ": File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testkit::planted_name(c.kind));
    testkit::plant(autostart.entry_path(), c.kind, entry, 64 * 1024 + 1);
    std::string error;
    const auto enabled = testkit::returns_promptly([&] { return autostart.is_enabled(&error); },
                                                   autostart.entry_path());
    ASSERT_TRUE(enabled) << "the read waited";
    EXPECT_EQ(*enabled, c.enabled);
    EXPECT_TRUE(error.ends_with(c.error)) << error;
  }
}

TEST(XdgAutostart, AProgramPathThatCannotBeWrittenIsRefused) {
  testkit::TempDir dir;
  XdgAutostart autostart("Velmra", {"--background"}, "/opt/bad\npath", dir.path());
  std::string error;
  EXPECT_FALSE(autostart.enable(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
}

}  // namespace
}  // namespace velmora
