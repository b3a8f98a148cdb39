// The Linux quiet-state test against fake desktop services on a private
// session bus (a dbus-daemon of its own, services written in Python) and
// against window properties on a private X server (Xvfb, no window manager).

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/quiet.hpp"

// Passed to posix_spawnp so each child inherits the test's current environment. The services child
// is started after DBUS_SESSION_BUS_ADDRESS is set, so it joins the private bus.
extern char** environ;

namespace velmora {
namespace {

// A child process whose standard output the test reads line by line.
class Child {
 public:
  // The child's standard output becomes the write end of a pipe, and the child closes its copy of
  // the read end. The parent then closes the write end, so line() reaches end of file once the
  // child exits. If the spawn fails, pid_ is -1 and started() is false.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  // SIGTERM followed by waitpid reaps the child. A services child made inside the loop is
  // therefore gone before the next case starts its own.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The next line of output, or "" at its end.
  std::string line() {
    std::string text;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

const std::string kFakeServices =
    std::string(VELMORA_TESTS_DIR) + "/platform/fake_desktop_services.py";

TEST(DesktopQuiet, AsksTheNotificationServerThenTheScreenSaver) {
  if (!have("dbus-daemon") || !have("/usr/bin/python3"))
    GTEST_SKIP() << "needs dbus-daemon and python3-gi";
  // --print-address=1 writes the new bus's address to descriptor 1, which is the pipe, so the
  // first line read is that address.
  Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const std::string address = bus.line();
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
  platform::linux_desktop::DesktopQuiet quiet;
  // The same DesktopQuiet is queried before, during and after the services run. Its answer follows
  // whatever is on the bus at the moment of each call.
  EXPECT_FALSE(quiet.user_busy()) << "no service answers: not busy";

  struct Case {
    const char* inhibited;
    const char* screensaver;
    bool busy;
  };
  // The user counts as busy whenever either service reports true. "absent" means the script leaves
  // that service out.
  for (Case c :
       {Case{"true", "absent", true}, Case{"false", "false", false}, Case{"absent", "true", true},
        Case{"false", "true", true}, Case{"true", "false", true}}) {
    Child services({"/usr/bin/python3", kFakeServices, c.inhibited, c.screensaver});
    // Waiting for "ready" makes sure the services are on the bus before user_busy asks them.
    ASSERT_EQ(services.line(), "ready") << c.inhibited << " " << c.screensaver;
    EXPECT_EQ(quiet.user_busy(), c.busy) << c.inhibited << " " << c.screensaver;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
  EXPECT_FALSE(quiet.user_busy()) << "no bus: not busy";
}

TEST(DesktopQuiet, AFullScreenActiveWindowIsBusy) {
  if (!have("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
  ::unsetenv("DISPLAY");
  platform::linux_desktop::DesktopQuiet quiet;
  EXPECT_FALSE(quiet.user_busy()) << "no display: not busy";

  // -displayfd 1 makes Xvfb print its display number on the pipe once it accepts connections.
  Child xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
  const std::string number = xvfb.line();
  ASSERT_FALSE(number.empty());
  const std::string display_name = ":" + number;
  ::setenv("DISPLAY", display_name.c_str(), 1);
  Display* d = XOpenDisplay(display_name.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const Window window = XCreateSimpleWindow(d, root, 0, 0, 800, 600, 0, 0, 0);
  XMapWindow(d, window);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  // Replaces _NET_WM_STATE on the test window. Xlib takes format-32 data as an array of unsigned
  // long, hence the copy. XSync makes sure the server holds the property before DesktopQuiet reads
  // it over its own connection.
  auto set_state = [&](std::vector<Atom> atoms) {
    std::vector<unsigned long> values(atoms.begin(), atoms.end());
    XChangeProperty(d, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    XSync(d, False);
  };
  set_state({above, fullscreen});
  EXPECT_FALSE(quiet.user_busy()) << "not the active window yet";
  // With no window manager running, the test itself names the active window on the root.
  unsigned long id = window;
  XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&id), 1);
  XSync(d, False);
  EXPECT_TRUE(quiet.user_busy());
  // Fullscreen is dropped while ABOVE stays, so only the fullscreen state of the active window
  // makes it busy.
  set_state({above});
  EXPECT_FALSE(quiet.user_busy());
  XCloseDisplay(d);
}

}  // namespace
}  // namespace velmora
