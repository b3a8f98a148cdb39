#pragma once
// The quick menu against the recording host: the desktop runtime set up, a
// TrayState on the manual clock, the icon created, a visible main window, and
// helpers for the mail database, clicks and the quick-menu thread.

#include <sqlite3.h>

#include <atomic>
#include <string>

#include "desktop_runtime/desktop_fixture.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_store/database.hpp"
#include "tray_menu/menu.hpp"
#include "tray_menu/state.hpp"

namespace velmora::testing {

class TrayTest : public DesktopTest {
 protected:
  TrayTest() {
    host.add_window("main", "velmora://localhost/index.html", true);
    tray_menu::TrayHooks hooks;
    hooks.request_mail_check = [this](core::App&) -> Status {
      ++checks_requested;
      return check_answer;
    };
    app.manage(std::make_shared<tray_menu::TrayState>(hooks, clock, clock));
    // The desktop runtime's hooks as the program fills them; the icon is made
    // for the state registered above.
    desktop_runtime::DesktopNeighbours neighbours;
    tray_menu::attach(neighbours, {});
    EXPECT_TRUE(setup({"velmora"}, std::move(neighbours)).ok());
  }

  tray_menu::TrayState& tray() { return *app.try_state<tray_menu::TrayState>(); }

  // A right click at an icon in the bottom-right corner of the 1920 x 1040
  // work area.
  void right_click() {
    platform::TrayEvent e;
    e.button = platform::TrayEvent::Button::right;
    e.x = 1810;
    e.y = 1060;
    e.rect = platform::Rect{1800, 1050, 24, 24};
    host.tray_event(e);
    settle();
  }

  // Waits until the quick-menu thread has handled everything sent so far.
  void settle() {
    std::shared_ptr<tray_menu::TrayRequestQueue> queue;
    {
      auto sender = tray().sender.lock();
      queue = *sender;
    }
    if (queue) {
      ASSERT_TRUE(queue->wait_idle(std::chrono::seconds(10)));
    }
  }

  std::string menu_call(const std::string& name, const std::string& args = "{}") {
    std::string answer = call(name, args, "tray-menu");
    settle();
    return answer;
  }

  // A database with `accounts` accounts and `unread` unread Inbox messages
  // (plus one unread message in the trash, which never counts).
  void make_database(int accounts, int unread) {
    auto db = mail_store::open_mail_store(folders.app_data_dir() / "mail.sqlite3");
    ASSERT_TRUE(db.ok());
    for (int i = 0; i < accounts; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(mail_store::execute(
          *db,
          ("INSERT INTO accounts VALUES('a" + n + "','a" + n + "@example.test','{}')").c_str()));
    }
    for (int i = 0; i <= unread; ++i) {
      const std::string folder = i == unread ? "trash" : "inbox";
      const std::string sql = "INSERT INTO messages VALUES('m" + std::to_string(i) +
                              "','a0','{\"unread\":true,\"folder\":\"" + folder + "\"}')";
      ASSERT_TRUE(mail_store::execute(*db, sql.c_str()));
    }
  }

  std::atomic<int> checks_requested{0};
  Status check_answer;
};

}  // namespace velmora::testing
